// The module's JavaScript surface: six classes and sixteen functions, defined on the
// exports object of every environment that loads the addon.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "napi/bindings.h"
#include "napi/frame.h"
#include "napi/records.h"

namespace kesu::napi {
namespace {

// Instance methods and getters get the writable, enumerable and configurable bits; getters reuse
// the same constant.
constexpr auto kMethod = static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable);
// Static members carry only napi_static, without the writable, enumerable or configurable bits
// that kMethod sets.
constexpr auto kStatic = napi_static;

// A Constructor entry becomes the class callback, not a property. Each of the other three kinds
// becomes one property descriptor in define_classes.
enum class Kind { Constructor, Method, Static, Getter };

// One row of a class table: the MemberInfo whose address becomes the callback data, how the member
// is defined on the class, and its native callback.
struct MemberEntry {
  MemberInfo info;
  Kind kind;
  napi_callback callback;  // null: not available in this build
};

// A class and its members in blocks. define_classes appends the blocks in order, so every member
// of a later block follows all members of an earlier one.
struct ClassEntry {
  ClassId id;
  std::vector<std::vector<MemberEntry>> blocks;
};

// One exported function. js_name is both the export key and the callback data; native_name appears
// only in the error raised when creating the function fails.
struct FunctionEntry {
  const char* js_name;
  const char* native_name;
  napi_callback callback;  // null: not available in this build
};

constexpr BorrowMode E = BorrowMode::Exclusive;
constexpr BorrowMode S = BorrowMode::Shared;

// Constructors are always recorded as Exclusive under the name constructor, which is sorted among
// the methods like any other name.
MemberEntry ctor(ClassId c, napi_callback cb = nullptr) { return {{c, "constructor", E}, Kind::Constructor, cb}; }
MemberEntry method(ClassId c, const char* name, BorrowMode b, napi_callback cb = nullptr) {
  return {{c, name, b}, Kind::Method, cb};
}
// Getters are always recorded as Shared.
MemberEntry getter(ClassId c, const char* name, napi_callback cb = nullptr) { return {{c, name, S}, Kind::Getter, cb}; }

// Classes in registration order, each with its blocks of members. Every block is sorted
// by name (byte order) before it is defined.
const std::vector<ClassEntry>& class_table() {
  using C = ClassId;
  // Built on the first call and never changed afterwards, so the addresses of its MemberInfo
  // values, handed out as callback data, stay valid for the life of the process.
  static const std::vector<ClassEntry> table = [] {
    const C ck = C::CoordinateKernel, dk = C::DriveKernel, sg = C::ShapeGeometry, ss = C::ShapeGeometrySource,
            tk = C::TimetableKernel, fc = C::FareCatalog;
    std::vector<ClassEntry> t;
    // CoordinateKernel has two blocks: its two matrix routes end up after every member of the
    // first block. openPrepared is the only Static entry in the tables and is written out in full
    // because no helper makes one.
    t.push_back({ck,
                 {{method(ck, "buildStopTransferGraph", E, coordinate_kernel_build_stop_transfer_graph),
                   method(ck, "buildStreetCchIndex", S, coordinate_kernel_build_street_cch_index),
                   method(ck, "clearEndpointCaches", E, coordinate_kernel_clear_endpoint_caches),
                   method(ck, "configureTerminalAccess", E, coordinate_kernel_configure_terminal_access),
                   ctor(ck, coordinate_kernel_constructor),
                   method(ck, "diagnoseEndpointStreetAccess", S, coordinate_kernel_diagnose_endpoint_street_access),
                   method(ck, "diagnostics", S, coordinate_kernel_diagnostics),
                   method(ck, "hasAuthorizedEndpointAccess", S, coordinate_kernel_has_authorized_endpoint_access),
                   method(ck, "loadAccessProfileSnapshot", E, coordinate_kernel_load_access_profile_snapshot),
                   method(ck, "loadStreetCchIndex", E, coordinate_kernel_load_street_cch_index),
                   method(ck, "materializePath", E, coordinate_kernel_materialize_path),
                   method(ck, "memoryUsageJson", S, coordinate_kernel_memory_usage_json),
                   {{ck, "openPrepared", E}, Kind::Static, coordinate_kernel_open_prepared},
                   method(ck, "persistAccessProfileSnapshot", S, coordinate_kernel_persist_access_profile_snapshot),
                   method(ck, "probeStreetCch", E, coordinate_kernel_probe_street_cch),
                   method(ck, "profileDiagnostics", S, coordinate_kernel_profile_diagnostics),
                   method(ck, "publicAccessComponents", S, coordinate_kernel_public_access_components),
                   method(ck, "reserveEndpointWorkspaces", E, coordinate_kernel_reserve_endpoint_workspaces),
                   method(ck, "routeAccessMemberPath", E, coordinate_kernel_route_access_member_path),
                   method(ck, "routeEndpoint", E, coordinate_kernel_route_endpoint),
                   method(ck, "routeEndpointTimetableMany", E, coordinate_kernel_route_endpoint_timetable_many),
                   method(ck, "routeEndpoints", E, coordinate_kernel_route_endpoints),
                   method(ck, "routeEndpointsTimetableScalar", E, coordinate_kernel_route_endpoints_timetable_scalar),
                   method(ck, "routePath", E, coordinate_kernel_route_path),
                   method(ck, "routeStopTransferPath", E, coordinate_kernel_route_stop_transfer_path),
                   method(ck, "setAccessProfile", E, coordinate_kernel_set_access_profile),
                   method(ck, "streetCchLoadDiagnostics", S, coordinate_kernel_street_cch_load_diagnostics),
                   method(ck, "streetSurface", E, coordinate_kernel_street_surface),
                   method(ck, "timedConnectors", E, coordinate_kernel_timed_connectors)},
                  {method(ck, "routeEndpointsTimetableMatrix", E, coordinate_kernel_route_endpoints_timetable_matrix),
                   method(ck, "routeStreetMatrix", E, coordinate_kernel_route_street_matrix)}}});
    t.push_back({dk,
                 {{ctor(dk, drive_kernel_constructor), method(dk, "diagnostics", S, drive_kernel_diagnostics),
                   method(dk, "routeExact", E, drive_kernel_route_exact),
                   method(dk, "routeMatrix", E, drive_kernel_route_matrix)}}});
    // ShapeGeometry is the only class with getters: estimatedBytes and pointCount.
    t.push_back({sg,
                 {{method(sg, "alignStops", E, shape_geometry_align_stops), ctor(sg, shape_geometry_constructor),
                   getter(sg, "estimatedBytes", shape_geometry_estimated_bytes),
                   method(sg, "legPolyline", S, shape_geometry_leg_polyline),
                   getter(sg, "pointCount", shape_geometry_point_count)}}});
    t.push_back({ss,
                 {{method(ss, "close", E, shape_source_close), ctor(ss, shape_source_constructor),
                   method(ss, "readShape", S, shape_source_read_shape)}}});
    t.push_back({tk,
                 {{ctor(tk, timetable_kernel_constructor), method(tk, "diagnostics", S, timetable_diagnostics),
                   method(tk, "routeAlternativesCsa", E, timetable_route_alternatives_csa),
                   method(tk, "routeArriveByCsa", E, timetable_route_arrive_by_csa),
                   method(tk, "routeArriveByManyCsa", E, timetable_route_arrive_by_many_csa),
                   method(tk, "routeManyCsa", E, timetable_route_many_csa),
                   method(tk, "routeMatrixCsa", E, timetable_route_matrix_csa),
                   method(tk, "routeOverlayManyCsa", E, timetable_route_overlay_many_csa),
                   method(tk, "routeParetoRoundCsa", E, timetable_route_pareto_round_csa),
                   method(tk, "routeScalarCsa", E, timetable_route_scalar_csa)}}});
    t.push_back({fc,
                 {{ctor(fc, fare_catalog_constructor),
                   method(fc, "needsScheduledTime", E, fare_catalog_needs_scheduled_time),
                   method(fc, "quote", E, fare_catalog_quote), method(fc, "usable", S, fare_catalog_usable)}}});
    for (auto& c : t) {
      for (auto& block : c.blocks) {
        // strcmp compares bytes, so capitals sort before lower case. For example,
        // routeEndpointTimetableMany ('T', 0x54) goes before routeEndpoints ('s', 0x73).
        std::sort(block.begin(), block.end(),
                  [](const MemberEntry& a, const MemberEntry& b) { return std::strcmp(a.info.name, b.info.name) < 0; });
      }
    }
    return t;
  }();
  return table;
}

// Functions are exported in the order listed; unlike the class blocks, this table is not sorted.
const std::vector<FunctionEntry>& function_table() {
  static const std::vector<FunctionEntry> table = {
      {"renderPublicText", "render_public_text", render_public_text_function},
      {"formatPublicResult", "format_public_result", format_public_result_function},
      {"selectDetailedRouteChoices", "select_detailed_route_choices", select_detailed_route_choices_function},
      {"routeAlternativeRequest", "route_alternative_request", route_alternative_request_function},
      {"stableKeySuffix", "stable_key_suffix", stable_key_suffix_function},
      {"stopSequenceLine", "stop_sequence_line", stop_sequence_line_function},
      {"fareCurrencyScales", "fare_currency_scales", fare_currency_scales_function},
      {"nativeFareEventDay", "native_fare_event_day", native_fare_event_day_function},
      {"nativePublicFareUrl", "native_public_fare_url", native_public_fare_url_function},
      {"nativeParseFareAmount", "native_parse_fare_amount", native_parse_fare_amount_function},
      {"prepareTimetableIndexes", "prepare_timetable_indexes", prepare_timetable_indexes_function},
      {"compileStationPaths", "compile_station_paths", compile_station_paths_function},
      {"compileTransferPaths", "compile_transfer_paths", compile_transfer_paths_function},
      {"validateStationPaths", "validate_station_paths", validate_station_paths_function},
      {"readServiceTimetable", "read_service_timetable", read_service_timetable_function},
      {"compileRealtimeTimetable", "compile_realtime_timetable", compile_realtime_timetable_function},
  };
  return table;
}

// Constructor references, one set per environment, so native code can make instances.
struct EnvironmentData {
  // Indexed by ClassId. Entries start null and stay null for any class whose reference was not
  // made; free_environment_data and registered_constructor both check for that.
  napi_ref constructors[kClassCount] = {};
  // Owned here and released in free_environment_data.
  RecordBuilders* recordBuilders = nullptr;  // made by the first result written
};

// The finalizer given to napi_set_instance_data runs when the environment is torn down. It also
// covers a registration that failed partway, since only references actually created are non-null.
void free_environment_data(napi_env env, void* data, void*) {
  auto* d = static_cast<EnvironmentData*>(data);
  delete_record_builders(env, d->recordBuilders);
  for (napi_ref ref : d->constructors) {
    if (ref != nullptr) napi_delete_reference(env, ref);
  }
  delete d;
}

Result<void> define_functions(napi_env env, napi_value exports) {
  for (const FunctionEntry& f : function_table()) {
    napi_value fn;
    // A null callback still exports the name, bound to unavailable_function, so the set of exports
    // is the same in every build.
    napi_callback cb = f.callback ? f.callback : unavailable_function;
    // The JavaScript name goes in as callback data, so the callback, the shared fallback included,
    // receives the name it was exported under.
    napi_status status = napi_create_function(env, f.js_name, NAPI_AUTO_LENGTH, cb, const_cast<char*>(f.js_name), &fn);
    // The first failure ends the loop; exports already set stay on the exports object.
    if (status != napi_ok) return napi_error(status, format("Failed to register function `{}`", f.native_name));
    status = napi_set_named_property(env, exports, f.js_name, fn);
    if (status != napi_ok) return napi_error(status, format("Failed to register export `{}`", f.js_name));
  }
  return {};
}

Result<void> define_classes(napi_env env, napi_value exports, EnvironmentData& data) {
  for (const ClassEntry& c : class_table()) {
    const ClassInfo& info = class_info(c.id);
    // Stays unavailable_constructor unless a Constructor entry with a callback is found in the
    // blocks.
    napi_callback constructor = unavailable_constructor;
    std::vector<napi_property_descriptor> descriptors;
    for (const auto& block : c.blocks) {
      for (const MemberEntry& m : block) {
        // An address into the static table, handed to the member's callback as its data.
        void* member_data = const_cast<MemberInfo*>(&m.info);
        switch (m.kind) {
          case Kind::Constructor:
            if (m.callback) constructor = m.callback;
            break;
          case Kind::Method:
            descriptors.push_back({m.info.name, nullptr, m.callback ? m.callback : unavailable_method, nullptr,
                                   nullptr, nullptr, kMethod, member_data});
            break;
          case Kind::Static:
            descriptors.push_back({m.info.name, nullptr, m.callback ? m.callback : unavailable_static, nullptr,
                                   nullptr, nullptr, kStatic, member_data});
            break;
          case Kind::Getter:
            // A getter fills the getter slot and leaves the method slot empty; a missing getter
            // falls back to unavailable_method.
            descriptors.push_back({m.info.name, nullptr, nullptr, m.callback ? m.callback : unavailable_method,
                                   nullptr, nullptr, kMethod, member_data});
            break;
        }
      }
    }
    napi_value cls;
    // The ClassInfo is the constructor's callback data, and its js_name is also the export key.
    napi_status status = napi_define_class(env, info.js_name, NAPI_AUTO_LENGTH, constructor,
                                           const_cast<ClassInfo*>(&info), descriptors.size(), descriptors.data(), &cls);
    if (status != napi_ok) return napi_error(status, format("Failed to register class `{}`", info.js_name));
    // A reference with count 1 keeps the class alive for registered_constructor even if JavaScript
    // replaces the export. It is stored in the slot for this ClassId. If this step or the export
    // fails, the remaining classes are not defined.
    status = napi_create_reference(env, cls, 1, &data.constructors[static_cast<std::size_t>(c.id)]);
    if (status == napi_ok) status = napi_set_named_property(env, exports, info.js_name, cls);
    if (status != napi_ok) return napi_error(status, format("Failed to register class `{}`", info.js_name));
  }
  return {};
}

// Freed blocks go back to the system. glibc serves a block of 128 KiB or more by a mapping of
// its own, unmapped when the block is freed, but raises that threshold to the size of each such
// block freed (up to 32 MiB), and with it the free space it leaves at the top of an arena (to
// twice the threshold): a thread's arena then keeps what it freed. A reach picture makes and
// frees blocks of 4 to 16 MB (a surface's million minutes, their copies for JavaScript, the
// picture's pixels), and the arena of the worker thread that drew 30 of them kept 58 MB more
// than after journeys, for good. Setting the threshold turns the raising off, for the whole
// process, once: blocks of 8 MiB and more (a 1024 x 1024 surface's minutes) are unmapped when
// freed, and an arena keeps no more than 128 KiB free at its top. (At 4 MiB the blocks mapped
// anew for each surface made a picture take a third longer; at 32 MiB an arena kept from 5 to
// 63 MB after the same surfaces.) A threshold the environment sets (MALLOC_MMAP_THRESHOLD_, or
// glibc.malloc.mmap_threshold in GLIBC_TUNABLES) is left as it is.
void return_large_blocks() {
#if defined(__GLIBC__)
  // The flag is static, so the setting is made once per process, though register_module runs for
  // each environment that loads the addon.
  static std::once_flag once;
  std::call_once(once, [] {
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    // Any mention of mmap_threshold in GLIBC_TUNABLES counts as set; the variable's value is not
    // parsed.
    if (std::getenv("MALLOC_MMAP_THRESHOLD_") != nullptr ||
        (tunables != nullptr && std::strstr(tunables, "mmap_threshold") != nullptr)) {
      return;
    }
    // 8 << 20 is 8,388,608 bytes, that is 8 MiB.
    mallopt(M_MMAP_THRESHOLD, 8 << 20);
  });
#endif
}

napi_value register_module(napi_env env, napi_value exports) {
  // Runs on every registration; only the first call in the process has any effect.
  return_large_blocks();
  // With nothrow, a failed allocation becomes a JavaScript error instead of a C++ exception.
  auto* data = new (std::nothrow) EnvironmentData();
  if (data == nullptr) {
    throw_call_error(env, CallError::generic("Allocation failed: out of memory."));
    return nullptr;
  }
  // From here the environment owns data and frees it through free_environment_data, even if
  // defining the exports below fails. Only when attaching fails is data deleted here.
  if (napi_set_instance_data(env, data, free_environment_data, nullptr) != napi_ok) {
    delete data;
    throw_call_error(env, CallError::generic("Failed to register module data"));
    return nullptr;
  }
  // Functions are defined first; an error there returns before any class is defined.
  Result<void> done = guarded([&]() -> Result<void> {
    if (auto f = define_functions(env, exports); !f.ok()) return f;
    return define_classes(env, exports, *data);
  });
  // The error is thrown into JavaScript and nullptr is returned, so the pending exception is what
  // loading the addon reports.
  if (!done.ok()) {
    throw_call_error(env, done.error());
    return nullptr;
  }
  return exports;
}

}  // namespace

// Made lazily on the first call for an environment and owned by its EnvironmentData. Returns
// nullptr when the environment has no instance data.
RecordBuilders* record_builders(napi_env env) {
  void* raw = nullptr;
  if (napi_get_instance_data(env, &raw) != napi_ok || raw == nullptr) return nullptr;
  auto* data = static_cast<EnvironmentData*>(raw);
  if (data->recordBuilders == nullptr) data->recordBuilders = new_record_builders();
  return data->recordBuilders;
}

// Every failure ends in one napi_error naming native_name. Missing instance data, a class whose
// reference was never made, or a reference that yields no value each become napi_invalid_arg.
Result<napi_value> registered_constructor(napi_env env, ClassId id, const char* native_name) {
  void* raw = nullptr;
  napi_status status = napi_get_instance_data(env, &raw);
  napi_ref ref = raw ? static_cast<EnvironmentData*>(raw)->constructors[static_cast<std::size_t>(id)] : nullptr;
  if (status == napi_ok && ref == nullptr) status = napi_invalid_arg;
  napi_value constructor = nullptr;
  if (status == napi_ok) status = napi_get_reference_value(env, ref, &constructor);
  if (status == napi_ok && constructor == nullptr) status = napi_invalid_arg;
  if (status != napi_ok) return napi_error(status, format("Failed to get constructor reference of class `{}`", native_name));
  return constructor;
}

}  // namespace kesu::napi

// The entry point Node-API calls each time the addon is loaded into an environment.
extern "C" NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  return kesu::napi::register_module(env, exports);
}
