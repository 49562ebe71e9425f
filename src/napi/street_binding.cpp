// CoordinateKernel: the constructor opens (or shares) a street accelerator snapshot and builds
// the kernel state around it; openPrepared also attaches a street contraction-hierarchy index;
// loadStreetCchIndex attaches one to an existing kernel; diagnostics, memoryUsageJson and
// streetCchLoadDiagnostics report on a kernel.
#include "coordinate/coordinate_kernel.h"
#include "coordinate/kernel_diagnostics.h"
#include "coordinate/prepared_opening.h"
#include "coordinate/street_cch_index.h"
#include "napi/bindings.h"
#include "napi/records.h"

namespace kesu::napi {

using coordinate::CoordinateKernel;

namespace {

// An empty argument record for the three reporting methods, which take a count of 0.
struct NoArguments {};
auto no_arguments = [](napi_env, const std::vector<napi_value>&) -> Result<NoArguments> { return NoArguments{}; };

// The `openPrepared` arguments: the snapshot path first, then the load-input record.
struct OpenPreparedArguments {
  std::string path;
  street_search::StreetCchLoadInput input;
};

// Both fields are required. A missing one gives "Missing field `structurePath`" (or `metricPath`),
// and a failed read has " on StreetCchLoadInput.<field>" appended. Once the first field fails, the
// second is skipped. `finish` then retests any typed array the record borrowed.
Result<street_search::StreetCchLoadInput> read_street_cch_load_input(napi_env env, napi_value object) {
  street_search::StreetCchLoadInput input;
  RecordReader r(env, object, "StreetCchLoadInput");
  r.field("structurePath", input.structure_path).field("metricPath", input.metric_path);
  return r.finish(std::move(input));
}

// The path is read before the record, so a bad path is reported without the object's getters being
// run.
Result<OpenPreparedArguments> read_open_prepared(napi_env env, const std::vector<napi_value>& args) {
  auto path = read_string(env, args[0]);
  if (!path.ok()) return std::move(path).error();
  auto record = read_street_cch_load_input(env, args[1]);
  if (!record.ok()) return std::move(record).error();
  return OpenPreparedArguments{std::move(path).value(), std::move(record).value()};
}

// Every field is required, so the object's fields are all defined when it is made. Field names,
// kinds and order make up the record's shape, and the packed numbers follow that same order.
Result<napi_value> write_diagnostics(napi_env env, const coordinate::CoordinateKernelDiagnostics& d) {
  return ObjectWriter(env)
      .required("sharedStreetOwners", d.shared_street_owners)
      .required("snapshotVersion", d.snapshot_version)
      .required("snapshotBytes", d.snapshot_bytes)
      .required("nodeCount", d.node_count)
      .required("edgeCount", d.edge_count)
      .required("reverseEdgeCount", d.reverse_edge_count)
      .required("reverseGraphBytes", d.reverse_graph_bytes)
      .required("workspaceBytes", d.workspace_bytes)
      .required("accessProfileBytes", d.access_profile_bytes)
      .required("nativeResidentBytes", d.native_resident_bytes)
      .finish();
}

// The same all-required form as the diagnostics writer, used both by `loadStreetCchIndex` and by
// the last-load report.
Result<napi_value> write_street_cch_load_result(napi_env env, const street_search::StreetCchLoadResult& result) {
  return ObjectWriter(env)
      .required("nodeCount", result.node_count)
      .required("cchArcCount", result.cch_arc_count)
      .required("distanceUnitsPerMeter", result.distance_units_per_meter)
      .required("workspaceBytes", result.workspace_bytes)
      .required("loadNs", result.load_ns)
      .finish();
}

// The last street CCH load result, or null while no index was attached.
Result<napi_value> write_last_street_cch_load_result(napi_env env,
                                                     const std::optional<street_search::StreetCchLoadResult>& result) {
  // Null stands for "no index attached yet". Otherwise the stored result is written exactly as
  // `loadStreetCchIndex` writes its own.
  if (!result) {
    napi_value null;
    napi_status status = napi_get_null(env, &null);
    if (status != napi_ok) return napi_error(status, "Failed to create null");
    return null;
  }
  return write_street_cch_load_result(env, *result);
}

}  // namespace

// One string argument, the snapshot path, passed to `new_coordinate_kernel`.
napi_value coordinate_kernel_constructor(napi_env env, napi_callback_info info) {
  return constructor_road<CoordinateKernel>(
      env, info, ClassId::CoordinateKernel, 1,
      [](napi_env e, const std::vector<napi_value>& args) { return read_string(e, args[0]); },
      [](std::string& path) { return coordinate::new_coordinate_kernel(path); });
}

// Runs as a plain function, not a constructor. The kernel it opens is moved into a new
// CoordinateKernel instance through `create_factory_instance`, with `openPrepared` as the name
// given for it.
napi_value coordinate_kernel_open_prepared(napi_env env, napi_callback_info info) {
  return function_road(
      env, info, 2, read_open_prepared,
      [](OpenPreparedArguments& args) { return coordinate::open_prepared(args.path, args.input); },
      [](napi_env e, CoordinateKernel& kernel) {
        return create_factory_instance(e, ClassId::CoordinateKernel, "openPrepared", std::move(kernel));
      });
}

// A Shared borrow that takes no arguments; the diagnostics record crosses through
// `write_diagnostics`.
napi_value coordinate_kernel_diagnostics(napi_env env, napi_callback_info info) {
  return method_road<CoordinateKernel>(
      env, info, ClassId::CoordinateKernel, BorrowMode::Shared, 0, no_arguments,
      [](CoordinateKernel& kernel, NoArguments&) -> Result<coordinate::CoordinateKernelDiagnostics> {
        return coordinate::coordinate_kernel_diagnostics(kernel);
      },
      [](napi_env e, coordinate::CoordinateKernelDiagnostics& d) { return write_diagnostics(e, d); });
}

// The memory report arrives already formatted as a JSON string and is written as a plain string.
napi_value coordinate_kernel_memory_usage_json(napi_env env, napi_callback_info info) {
  return method_road<CoordinateKernel>(
      env, info, ClassId::CoordinateKernel, BorrowMode::Shared, 0, no_arguments,
      [](CoordinateKernel& kernel, NoArguments&) -> Result<std::string> {
        return coordinate::memory_usage_json(kernel);
      },
      [](napi_env e, std::string& text) { return write_value(e, text); });
}

// Reports the `street_cch_load_result` held on the kernel, which becomes null when it is absent.
napi_value coordinate_kernel_street_cch_load_diagnostics(napi_env env, napi_callback_info info) {
  return method_road<CoordinateKernel>(
      env, info, ClassId::CoordinateKernel, BorrowMode::Shared, 0, no_arguments,
      [](CoordinateKernel& kernel, NoArguments&) -> Result<std::optional<street_search::StreetCchLoadResult>> {
        return kernel.street_cch_load_result;
      },
      [](napi_env e, std::optional<street_search::StreetCchLoadResult>& result) {
        return write_last_street_cch_load_result(e, result);
      });
}

// Attaches an index to an existing kernel under an Exclusive borrow, while the three reporting
// methods take Shared. The input record is read with the same reader `openPrepared` uses.
napi_value coordinate_kernel_load_street_cch_index(napi_env env, napi_callback_info info) {
  return method_road<CoordinateKernel>(
      env, info, ClassId::CoordinateKernel, BorrowMode::Exclusive, 1,
      [](napi_env e, const std::vector<napi_value>& args) { return read_street_cch_load_input(e, args[0]); },
      [](CoordinateKernel& kernel, street_search::StreetCchLoadInput& input) {
        return coordinate::load_street_cch_index(kernel, input);
      },
      [](napi_env e, street_search::StreetCchLoadResult& result) { return write_street_cch_load_result(e, result); });
}

}  // namespace kesu::napi
