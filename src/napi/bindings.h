// The callbacks that each subsystem's binding file provides to the export table.
#pragma once

#include <node_api.h>

#include "napi/frame.h"

namespace kesu::napi {

// What a table entry tells its callback (passed as the callback's data).
struct MemberInfo {
  // The class this member belongs to; the coordinate methods use the same ClassId values when they
  // unwrap a receiver, as with ClassId::CoordinateKernel.
  ClassId class_id;
  // The member's name as a C string; the unavailable callbacks put it between the backticks of
  // their failure message.
  const char* name;
  // How the callback borrows its receiver. It uses the same BorrowMode that the coordinate methods
  // pass as Exclusive when they need sole use of the kernel.
  BorrowMode borrow;
};

// Members whose work is not part of this build: they run the call road for their
// receiver and then fail with "`<name>` is not available in this build.".
napi_value unavailable_method(napi_env env, napi_callback_info info);
// The static, free-function and constructor forms of the same failure, so each kind of table entry
// has a failing callback. Each form reads its MemberInfo from the callback data, like every table
// entry.
napi_value unavailable_static(napi_env env, napi_callback_info info);
napi_value unavailable_function(napi_env env, napi_callback_info info);
napi_value unavailable_constructor(napi_env env, napi_callback_info info);

// TimetableKernel.
napi_value timetable_kernel_constructor(napi_env env, napi_callback_info info);
// Routing callbacks on a TimetableKernel receiver. The coordinate transit queries also accept such
// a kernel as their first argument and reach it without a borrow.
napi_value timetable_route_scalar_csa(napi_env env, napi_callback_info info);
napi_value timetable_route_many_csa(napi_env env, napi_callback_info info);
napi_value timetable_route_pareto_round_csa(napi_env env, napi_callback_info info);
napi_value timetable_route_alternatives_csa(napi_env env, napi_callback_info info);
napi_value timetable_route_overlay_many_csa(napi_env env, napi_callback_info info);
napi_value timetable_diagnostics(napi_env env, napi_callback_info info);
napi_value timetable_route_arrive_by_csa(napi_env env, napi_callback_info info);
napi_value timetable_route_arrive_by_many_csa(napi_env env, napi_callback_info info);
napi_value timetable_route_matrix_csa(napi_env env, napi_callback_info info);

// DriveKernel.
napi_value drive_kernel_constructor(napi_env env, napi_callback_info info);
// DriveKernel callbacks. Like the other receivers, they get their MemberInfo from the callback
// data.
napi_value drive_kernel_diagnostics(napi_env env, napi_callback_info info);
napi_value drive_kernel_route_exact(napi_env env, napi_callback_info info);
napi_value drive_kernel_route_matrix(napi_env env, napi_callback_info info);

// CoordinateKernel.
napi_value coordinate_kernel_constructor(napi_env env, napi_callback_info info);
// CoordinateKernel callbacks for index building, loading, configuration, diagnostics and routing.
// The street matrix and the three endpoint timetable queries below are defined in the coordinate
// binding file.
napi_value coordinate_kernel_build_street_cch_index(napi_env env, napi_callback_info info);
napi_value coordinate_kernel_probe_street_cch(napi_env env, napi_callback_info info);
napi_value coordinate_kernel_open_prepared(napi_env env, napi_callback_info info);
napi_value coordinate_kernel_diagnostics(napi_env env, napi_callback_info info);
napi_value coordinate_kernel_memory_usage_json(napi_env env, napi_callback_info info);
napi_value coordinate_kernel_street_cch_load_diagnostics(napi_env env, napi_callback_info info);
napi_value coordinate_kernel_configure_terminal_access(napi_env env, napi_callback_info info);
napi_value coordinate_kernel_has_authorized_endpoint_access(napi_env env, napi_callback_info info);
napi_value coordinate_kernel_set_access_profile(napi_env env, napi_callback_info info);
napi_value coordinate_kernel_clear_endpoint_caches(napi_env env, napi_callback_info info);
napi_value coordinate_kernel_reserve_endpoint_workspaces(napi_env env, napi_callback_info info);
napi_value coordinate_kernel_route_endpoint(napi_env env, napi_callback_info info);
napi_value coordinate_kernel_route_endpoints(napi_env env, napi_callback_info info);
napi_value coordinate_kernel_build_stop_transfer_graph(napi_env env, napi_callback_info info);
napi_value coordinate_kernel_profile_diagnostics(napi_env env, napi_callback_info info);
napi_value coordinate_kernel_public_access_components(napi_env env, napi_callback_info info);
napi_value coordinate_kernel_diagnose_endpoint_street_access(napi_env env, napi_callback_info info);
// Defined over coordinate::route_street_matrix. It takes one StreetMatrixInput argument and
// borrows the receiver exclusively.
napi_value coordinate_kernel_route_street_matrix(napi_env env, napi_callback_info info);
// These three take a TimetableKernel and then an input record. The record is converted before the
// CoordinateKernel is unwrapped and borrowed exclusively.
napi_value coordinate_kernel_route_endpoints_timetable_matrix(napi_env env, napi_callback_info info);
napi_value coordinate_kernel_route_endpoint_timetable_many(napi_env env, napi_callback_info info);
napi_value coordinate_kernel_route_endpoints_timetable_scalar(napi_env env, napi_callback_info info);
napi_value coordinate_kernel_load_street_cch_index(napi_env env, napi_callback_info info);
napi_value coordinate_kernel_persist_access_profile_snapshot(napi_env env, napi_callback_info info);
napi_value coordinate_kernel_load_access_profile_snapshot(napi_env env, napi_callback_info info);
napi_value coordinate_kernel_street_surface(napi_env env, napi_callback_info info);
napi_value coordinate_kernel_timed_connectors(napi_env env, napi_callback_info info);
napi_value coordinate_kernel_route_path(napi_env env, napi_callback_info info);
napi_value coordinate_kernel_route_stop_transfer_path(napi_env env, napi_callback_info info);
napi_value coordinate_kernel_route_access_member_path(napi_env env, napi_callback_info info);
napi_value coordinate_kernel_materialize_path(napi_env env, napi_callback_info info);

// Timetable preparation functions.
napi_value read_service_timetable_function(napi_env env, napi_callback_info info);
// Timetable preparation callbacks. Their names end in _function rather than naming a kernel
// receiver.
napi_value prepare_timetable_indexes_function(napi_env env, napi_callback_info info);
napi_value compile_realtime_timetable_function(napi_env env, napi_callback_info info);
napi_value compile_station_paths_function(napi_env env, napi_callback_info info);
napi_value validate_station_paths_function(napi_env env, napi_callback_info info);
napi_value compile_transfer_paths_function(napi_env env, napi_callback_info info);

// Route output: stable keys, stop sequence lines, ShapeGeometry and ShapeGeometrySource.
napi_value stable_key_suffix_function(napi_env env, napi_callback_info info);
napi_value stop_sequence_line_function(napi_env env, napi_callback_info info);
// ShapeGeometry's constructor and methods come first, followed by ShapeGeometrySource's
// constructor, reader and close.
napi_value shape_geometry_constructor(napi_env env, napi_callback_info info);
napi_value shape_geometry_align_stops(napi_env env, napi_callback_info info);
napi_value shape_geometry_leg_polyline(napi_env env, napi_callback_info info);
napi_value shape_geometry_estimated_bytes(napi_env env, napi_callback_info info);
napi_value shape_geometry_point_count(napi_env env, napi_callback_info info);
napi_value shape_source_constructor(napi_env env, napi_callback_info info);
napi_value shape_source_read_shape(napi_env env, napi_callback_info info);
napi_value shape_source_close(napi_env env, napi_callback_info info);
// Route output functions over JSON text.
napi_value route_alternative_request_function(napi_env env, napi_callback_info info);
// These callbacks take and produce JSON text rather than kernel objects, as the heading says.
napi_value select_detailed_route_choices_function(napi_env env, napi_callback_info info);
napi_value format_public_result_function(napi_env env, napi_callback_info info);
napi_value render_public_text_function(napi_env env, napi_callback_info info);

// FareCatalog and the fare helper functions.
napi_value fare_catalog_constructor(napi_env env, napi_callback_info info);
// FareCatalog's receiver callbacks come first, followed by the fare helpers, whose names end in
// _function.
napi_value fare_catalog_needs_scheduled_time(napi_env env, napi_callback_info info);
napi_value fare_catalog_quote(napi_env env, napi_callback_info info);
napi_value fare_catalog_usable(napi_env env, napi_callback_info info);
napi_value fare_currency_scales_function(napi_env env, napi_callback_info info);
napi_value native_fare_event_day_function(napi_env env, napi_callback_info info);
napi_value native_public_fare_url_function(napi_env env, napi_callback_info info);
napi_value native_parse_fare_amount_function(napi_env env, napi_callback_info info);

}  // namespace kesu::napi
