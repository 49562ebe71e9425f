// CoordinateKernel's coordinate-to-coordinate queries: the street matrix, and the transit
// queries that take a TimetableKernel as their first argument (read, without a borrow, before
// the input record, the CoordinateKernel unwrapped last). Nested timetable and access
// results are written by their own writers.
#include "coordinate/coordinate_kernel.h"
#include "coordinate/coordinate_matrix.h"
#include "coordinate/coordinate_timetable.h"
#include "napi/access_writers.h"
#include "napi/bindings.h"
#include "napi/records.h"
#include "napi/street_path_writers.h"
#include "napi/timetable_writers.h"
#include "timetable/kernel.h"

namespace kesu::napi {

using coordinate::CoordinateKernel;
using timetable::TimetableKernel;

namespace {

// ---- the road with a TimetableKernel argument -----------------------------------------

// An argument's messages name the kernel by its native type, unlike receiver messages.
constexpr const char* kTimetableKernelNativeName = "kesu_routing_kernel::timetable::TimetableKernel";

// The kernel behind the argument, neither borrowed nor referenced: the argument keeps its
// object alive for the call, and no JavaScript runs between the end of the conversion and the
// end of the body, so a getter of the record may use the same kernel (even exclusively) and is
// done with it before the body starts. The receiver is of another class, so it is never the
// same native object.
Result<TimetableKernel*> unwrap_timetable_kernel_ref(napi_env env, napi_value value) {
  // napi_unwrap fails for an object that holds no wrapped native pointer, such as a plain object
  // passed in place of the kernel. The error then names the native type rather than the JavaScript
  // class.
  void* raw = nullptr;
  if (napi_status status = napi_unwrap(env, value, &raw); status != napi_ok) {
    return napi_error(status, format("Unwrap value [{}] from class failed", kTimetableKernelNativeName));
  }
  // The tag check runs only after the unwrap succeeds. It rejects a wrapped object of another
  // class, so the cast below never treats some other box as a TimetableKernel.
  if (auto tag = check_class_tag(env, value, ClassId::TimetableKernel, kTimetableKernelNativeName); !tag.ok()) {
    return std::move(tag).error();
  }
  // The wrapped pointer is a BoxBase, and object() gives the kernel. A null raw pointer and a box
  // that yields null both end in the same invalid-argument error.
  void* native = raw == nullptr ? nullptr : static_cast<BoxBase*>(raw)->object();
  if (native == nullptr) return CallError::invalid_arg("Cannot borrow a null native value");
  // This static cast is valid only because the tag check above matched ClassId::TimetableKernel.
  return static_cast<TimetableKernel*>(native);
}

//   convert(env, napi_value) -> Result<Record>
//   body(CoordinateKernel&, TimetableKernel&, Record&) -> Result<Output>
template <class Convert, class Body, class Write>
napi_value timetable_method(napi_env env, napi_callback_info info, Convert convert, Body body, Write write) {
  // The road is asked for two arguments: args[0] is the TimetableKernel and args[1] is the input
  // record.
  return run_road(env, info, 2, [&](CallInfo& call, CallScope& scope) -> Result<napi_value> {
    // The kernel argument is checked first, so a wrong first argument fails before any getter of
    // the record runs.
    auto timetable = unwrap_timetable_kernel_ref(env, call.args[0]);
    if (!timetable.ok()) return std::move(timetable).error();
    // converted hands the whole argument vector to its converter. This adapter passes only args[1]
    // on, so the record readers take a single napi_value, just as they do under method_road.
    auto record_only = [&](napi_env e, const std::vector<napi_value>& args) { return convert(e, args[1]); };
    auto record = converted(env, call, scope, record_only);
    if (!record.ok()) return std::move(record).error();
    // The receiver is unwrapped and borrowed only after conversion, so the exclusive borrow is not
    // held while the record's getters run.
    auto receiver = unwrap_receiver(env, call.this_arg, ClassId::CoordinateKernel, scope);
    if (!receiver.ok()) return std::move(receiver).error();
    // If the exclusive borrow fails, the body never runs and the borrow error is returned.
    if (auto b = scope.borrow(receiver.value(), BorrowMode::Exclusive); !b.ok()) return std::move(b).error();
    // The body gets the borrowed receiver, the unborrowed timetable kernel and the converted
    // record. The record is passed by non-const reference, so the body may change it.
    auto output = body(*static_cast<CoordinateKernel*>(receiver.value()), *timetable.value(), record.value());
    // This runs before the output is checked, so the timetable kernel argument is settled whether
    // the body succeeded or failed.
    settle_argument(env, call.args[0]);  // the scans may have grown the timetable kernel's workspaces
    if (!output.ok()) return std::move(output).error();
    // The writer runs only when the body succeeded, and its Result is what the road returns.
    return write(env, output.value());
  });
}

// The three optional timing fields that follow maximumWalkM in every coordinate timetable record.
template <class Input>
void read_timing_overrides(RecordReader& r, Input& in) {
  // Every coordinate timetable reader calls this right after maximumWalkM. The scalar reader
  // passes in.endpoints, where its walking fields live.
  r.field("walkingSpeedKph", in.walking_speed_kph)
      .field("accessPaddingFactor", in.access_padding_factor)
      .field("accessOverheadSeconds", in.access_overhead_seconds);
}

// ---- street matrix ----------------------------------------------------------------------

Result<coordinate::StreetMatrixInput> read_street_matrix_input(napi_env env, napi_value object) {
  // This reader receives args[0] of route_street_matrix. Unlike the transit inputs, it has no
  // timing overrides and no timetable fields.
  coordinate::StreetMatrixInput in;
  RecordReader r(env, object, "StreetMatrixInput");
  r.field("originCoordinates", in.origin_coordinates)
      .field("destinationCoordinates", in.destination_coordinates)
      .field("maximumDistanceM", in.maximum_distance_m)
      .field("disableCache", in.disable_cache);
  return r.finish(std::move(in));
}

Result<napi_value> write_street_matrix_result(napi_env env, const coordinate::StreetMatrixResult& out) {
  // All eight keys are required. The timetable matrix writer reuses this writer for its optional
  // directWalk part.
  return ObjectWriter(env)
      .required("reusedEndpointSnaps", out.reused_endpoint_snaps)
      .required("distancesM", out.distances_m)
      .required("readyPairs", out.ready_pairs)
      .required("sourceCandidates", out.source_candidates)
      .required("destinationCandidates", out.destination_candidates)
      .required("queryNs", out.query_ns)
      .required("cchAccelerated", out.cch_accelerated)
      .required("algorithm", out.algorithm)
      .finish();
}

// ---- transit matrix ---------------------------------------------------------------------

Result<coordinate::CoordinateTimetableMatrixInput> read_coordinate_timetable_matrix_input(napi_env env,
                                                                                          napi_value object) {
  coordinate::CoordinateTimetableMatrixInput in;
  RecordReader r(env, object, "CoordinateTimetableMatrixInput");
  // The matrix takes coordinate lists on both sides and a single arriveBy flag, whereas the scalar
  // input has separate earliest and deadline times.
  r.field("originCoordinates", in.origin_coordinates)
      .field("destinationCoordinates", in.destination_coordinates)
      .field("maximumWalkM", in.maximum_walk_m);
  read_timing_overrides(r, in);
  // The timetable keys follow the timing overrides. Only maximumBoardings goes through whole_count
  // instead of field.
  r.field("memberTimetableStops", in.member_timetable_stops)
      .field("departure", in.departure)
      .field("horizon", in.horizon)
      .field("arriveBy", in.arrive_by)
      .whole_count("maximumBoardings", in.maximum_boardings)
      .field("includeJourneys", in.include_journeys)
      .field("disableCache", in.disable_cache)
      .field("directWalkMaximumM", in.direct_walk_maximum_m);
  return r.finish(std::move(in));
}

Result<napi_value> write_coordinate_timetable_matrix_result(napi_env env,
                                                            const coordinate::CoordinateTimetableMatrixResult& out) {
  // The nested timetable result is written first. An error from it returns at once, before the
  // outer object is started.
  auto timetable = write_timetable_matrix_query_result(env, out.timetable);
  if (!timetable.ok()) return timetable;
  // directWalk stays empty when the result holds no direct walk, and optional then receives that
  // empty value.
  std::optional<napi_value> direct_walk;
  if (out.direct_walk) {
    // A present direct walk is written by the street matrix writer, so it has the same keys as
    // route_street_matrix's result.
    auto written = write_street_matrix_result(env, *out.direct_walk);
    if (!written.ok()) return written;
    direct_walk = written.value();
  }
  return ObjectWriter(env)
      .required("originCacheHits", out.origin_cache_hits)
      .required("destinationCacheHits", out.destination_cache_hits)
      .required("cacheDisabled", out.cache_disabled)
      .required("timetable", timetable.value())
      .required("accessNs", out.access_ns)
      .required("queryNs", out.query_ns)
      .optional("directWalk", direct_walk)
      .finish();
}

// ---- one-to-many --------------------------------------------------------------------------

Result<coordinate::CoordinateTimetableManyInput> read_coordinate_timetable_many_input(napi_env env, napi_value object) {
  coordinate::CoordinateTimetableManyInput in;
  RecordReader r(env, object, "CoordinateTimetableManyInput");
  // There is a single origin, given as separate lon and lat fields, and the targets are timetable
  // stops rather than coordinates.
  r.field("originLon", in.origin_lon)
      .field("originLat", in.origin_lat)
      .field("maximumWalkM", in.maximum_walk_m);
  read_timing_overrides(r, in);
  r.field("memberTimetableStops", in.member_timetable_stops)
      .field("targetTimetableStops", in.target_timetable_stops)
      .field("excludedTrips", in.excluded_trips)
      .field("departure", in.departure)
      .field("horizon", in.horizon)
      .field("allowPreRideTransfers", in.allow_pre_ride_transfers)
      .field("allowPostRideTransfers", in.allow_post_ride_transfers)
      .field("disableCache", in.disable_cache)
      .whole_count("maximumBoardings", in.maximum_boardings);
  return r.finish(std::move(in));
}

Result<napi_value> write_coordinate_timetable_many_result(napi_env env,
                                                          const coordinate::CoordinateTimetableManyResult& out) {
  // Access is written before the timetable part. The first failing writer's error is returned, and
  // no outer object is built.
  auto access = write_endpoint_access_result(env, out.access);
  if (!access.ok()) return access;
  auto timetable = write_timetable_many_query_result(env, out.timetable);
  if (!timetable.ok()) return timetable;
  return ObjectWriter(env)
      .required("access", access.value())
      .required("timetable", timetable.value())
      .required("originCandidateCount", out.origin_candidate_count)
      .required("projectedOriginCount", out.projected_origin_count)
      .required("targetCount", out.target_count)
      .required("queryNs", out.query_ns)
      .required("accessNs", out.access_ns)
      .required("timetableNs", out.timetable_ns)
      .finish();
}

// ---- scalar -------------------------------------------------------------------------------

Result<coordinate::CoordinateTimetableInput> read_coordinate_timetable_input(napi_env env, napi_value object) {
  coordinate::CoordinateTimetableInput in;
  RecordReader r(env, object, "CoordinateTimetableInput");
  // Origin, destination, walk limit, timing overrides and disableCache all go into in.endpoints,
  // while the timetable options sit on the outer input.
  r.field("originLon", in.endpoints.origin_lon)
      .field("originLat", in.endpoints.origin_lat)
      .field("destinationLon", in.endpoints.destination_lon)
      .field("destinationLat", in.endpoints.destination_lat)
      .field("maximumWalkM", in.endpoints.maximum_walk_m);
  read_timing_overrides(r, in.endpoints);
  r.field("memberTimetableStops", in.member_timetable_stops)
      .field("departure", in.departure)
      .field("horizon", in.horizon)
      .field("arriveByEarliest", in.arrive_by_earliest)
      .field("arriveByDeadline", in.arrive_by_deadline)
      .field("allowPreRideTransfers", in.allow_pre_ride_transfers)
      .field("retainFullFrontier", in.retain_full_frontier)
      .field("enableDirectWalkDominance", in.enable_direct_walk_dominance)
      .field("disableCache", in.endpoints.disable_cache)
      .whole_count("maximumBoardings", in.maximum_boardings);
  return r.finish(std::move(in));
}

// A flat writer, called through nested() for the optional compactEndpoints part. Every key in it
// is required.
Result<napi_value> write_coordinate_endpoints_detail(napi_env env, const coordinate::CoordinateEndpointsDetail& d) {
  return ObjectWriter(env)
      .required("queryToken", d.query_token)
      .required("cacheHit", d.cache_hit)
      .required("originCacheHit", d.origin_cache_hit)
      .required("destinationCacheHit", d.destination_cache_hit)
      .required("originValues", d.origin_values)
      .required("destinationValues", d.destination_values)
      .required("originPathCoordinates", d.origin_path_coordinates)
      .required("destinationPathCoordinates", d.destination_path_coordinates)
      .required("originAccessReductionNs", d.origin_access_reduction_ns)
      .required("destinationAccessReductionNs", d.destination_access_reduction_ns)
      .required("queryNs", d.query_ns)
      .required("accessReductionNs", d.access_reduction_ns)
      .required("snapNs", d.snap_ns)
      .required("originSearchNs", d.origin_search_ns)
      .required("destinationSearchNs", d.destination_search_ns)
      .required("originSettledNodes", d.origin_settled_nodes)
      .required("destinationSettledNodes", d.destination_settled_nodes)
      .required("originRelaxedEdges", d.origin_relaxed_edges)
      .required("destinationRelaxedEdges", d.destination_relaxed_edges)
      .required("originRawCandidates", d.origin_raw_candidates)
      .required("destinationRawCandidates", d.destination_raw_candidates)
      .required("originLinkedStations", d.origin_linked_stations)
      .required("destinationLinkedStations", d.destination_linked_stations)
      .required("originCchAccelerated", d.origin_cch_accelerated)
      .required("destinationCchAccelerated", d.destination_cch_accelerated)
      .finish();
}

// A nested record written by `write` when present.
template <class T, class Write>
Result<std::optional<napi_value>> nested(napi_env env, const std::optional<T>& value, Write write) {
  // An absent value counts as success with an empty optional, so the caller can pass the result
  // straight to ObjectWriter::optional.
  if (!value) return std::optional<napi_value>();
  auto written = write(env, *value);
  // A writer error is passed on unchanged.
  if (!written.ok()) return std::move(written).error();
  return std::optional<napi_value>(written.value());
}

Result<napi_value> write_coordinate_timetable_result(napi_env env, const coordinate::CoordinateTimetableResult& out) {
  // The five nested parts are written in turn, and the first error stops the write. For example, a
  // failed timetable write returns before arriveBy or directWalkPath is written.
  auto endpoints = nested(env, out.endpoints, write_endpoints_access_result);
  if (!endpoints.ok()) return std::move(endpoints).error();
  auto compact = nested(env, out.compact_endpoints, write_coordinate_endpoints_detail);
  if (!compact.ok()) return std::move(compact).error();
  auto timetable = nested(env, out.timetable, write_timetable_query_result);
  if (!timetable.ok()) return std::move(timetable).error();
  auto arrive_by = nested(env, out.arrive_by, write_timetable_arrive_by_query_result);
  if (!arrive_by.ok()) return std::move(arrive_by).error();
  auto path = nested(env, out.direct_walk_path, write_street_path_result);
  if (!path.ok()) return std::move(path).error();
  // Dereferencing the nested Results below is valid because each was checked ok above. Parts that
  // were absent reach optional as empty values.
  return ObjectWriter(env)
      .required("directWalkCchChecked", out.direct_walk_cch_checked)
      .required("directWalkQueryNs", out.direct_walk_query_ns)
      .required("directWalkPathChecked", out.direct_walk_path_checked)
      .required("directWalkPathQueryNs", out.direct_walk_path_query_ns)
      .required("directWalkAccessDominates", out.direct_walk_access_dominates)
      .required("compactFrontier", out.compact_frontier)
      .required("originCandidateCount", out.origin_candidate_count)
      .required("destinationCandidateCount", out.destination_candidate_count)
      .required("queryNs", out.query_ns)
      .required("accessNs", out.access_ns)
      .required("timetableNs", out.timetable_ns)
      .required("arriveByNs", out.arrive_by_ns)
      .required("forwardTimetableNs", out.forward_timetable_ns)
      .optional("endpoints", *endpoints)
      .optional("compactEndpoints", *compact)
      .optional("timetable", *timetable)
      .optional("arriveBy", *arrive_by)
      .optional("directWalkDistanceM", out.direct_walk_distance_m)
      .optional("directWalkPath", *path)
      .optional("minimumOriginAccessSeconds", out.minimum_origin_access_seconds)
      .optional("minimumDestinationAccessSeconds", out.minimum_destination_access_seconds)
      .finish();
}

}  // namespace

napi_value coordinate_kernel_route_street_matrix(napi_env env, napi_callback_info info) {
  // This method needs no TimetableKernel, so it uses the plain method road: one argument, an
  // exclusive borrow of the CoordinateKernel receiver, and args[0] read as the StreetMatrixInput.
  return method_road<CoordinateKernel>(
      env, info, ClassId::CoordinateKernel, BorrowMode::Exclusive, 1,
      [](napi_env e, const std::vector<napi_value>& args) { return read_street_matrix_input(e, args[0]); },
      [](CoordinateKernel& k, coordinate::StreetMatrixInput& in) { return coordinate::route_street_matrix(k, in); },
      write_street_matrix_result);
}

napi_value coordinate_kernel_route_endpoints_timetable_matrix(napi_env env, napi_callback_info info) {
  // The three transit methods differ only in their reader, coordinate routine and writer. The
  // argument order, unwrap order and borrow all come from timetable_method.
  return timetable_method(
      env, info, read_coordinate_timetable_matrix_input,
      [](CoordinateKernel& k, TimetableKernel& t, coordinate::CoordinateTimetableMatrixInput& in) {
        return coordinate::route_endpoints_timetable_matrix(k, t, in);
      },
      write_coordinate_timetable_matrix_result);
}

napi_value coordinate_kernel_route_endpoint_timetable_many(napi_env env, napi_callback_info info) {
  // This query reads a single-origin record and writes the access result before the timetable
  // result.
  return timetable_method(
      env, info, read_coordinate_timetable_many_input,
      [](CoordinateKernel& k, TimetableKernel& t, coordinate::CoordinateTimetableManyInput& in) {
        return coordinate::route_endpoint_timetable_many(k, t, in);
      },
      write_coordinate_timetable_many_result);
}

napi_value coordinate_kernel_route_endpoints_timetable_scalar(napi_env env, napi_callback_info info) {
  // The scalar result carries its endpoint, compact endpoint, timetable, arrive-by and direct-walk
  // path parts as optional nested records.
  return timetable_method(
      env, info, read_coordinate_timetable_input,
      [](CoordinateKernel& k, TimetableKernel& t, coordinate::CoordinateTimetableInput& in) {
        return coordinate::route_endpoints_timetable_scalar(k, t, in);
      },
      write_coordinate_timetable_result);
}

}  // namespace kesu::napi
