// DriveKernel: the constructor borrows the graph's typed arrays for the kernel's lifetime and
// builds or maps its hierarchy; routeExact and routeMatrix take the kernel exclusively (they
// move its traffic state and reuse its search workspace), diagnostics only reads it.
#include "drive/drive_kernel.h"
#include "napi/bindings.h"
#include "napi/records.h"

namespace kesu::napi {

using drive::DriveDiagnosticsResult;
using drive::DriveExactResult;
using drive::DriveKernel;
using drive::DriveKernelInput;
using drive::DriveMatrixInput;
using drive::DriveMatrixResult;
using drive::DriveQueryInput;
using drive::DriveTrafficInput;
using drive::TrafficOutcome;

// The optional `traffic` record of both query records.
template <>
struct Reader<DriveTrafficInput> {
  // Reads the optional traffic record field by field; finish hands back either the filled record
  // or the failure the reader collected.
  static Result<DriveTrafficInput> read(napi_env env, napi_value object) {
    DriveTrafficInput in;
    RecordReader r(env, object, "DriveTrafficInput");
    r.field("snapshotKey", in.snapshotKey).field("edgeIndices", in.edgeIndices).field("edgeTimeUnits", in.edgeTimeUnits);
    return r.finish(std::move(in));
  }
};

namespace {

// Reads the graph columns and the three hierarchy paths into one DriveKernelInput. A getter read
// later in the record can still detach or shrink a typed array read earlier, which is why the
// failure below is checked.
Result<DriveKernelInput> read_drive_kernel_input(napi_env env, napi_value object) {
  DriveKernelInput in;
  RecordReader r(env, object, "DriveKernelInput");
  r.field("nodeCount", in.nodeCount)
      .field("nodeLats", in.nodeLats)
      .field("nodeLons", in.nodeLons)
      .field("edgeOffsets", in.edgeOffsets)
      .field("edgeTargets", in.edgeTargets)
      .field("edgeDistances", in.edgeDistances)
      .field("edgeTravelTimes", in.edgeTravelTimes)
      .field("edgeDistanceUnits", in.edgeDistanceUnits)
      .field("edgeTimeUnits", in.edgeTimeUnits)
      .field("cchStructurePath", in.cchStructurePath)
      .field("cchTimeMetricPath", in.cchTimeMetricPath)
      .field("cchDistanceMetricPath", in.cchDistanceMetricPath);
  auto out = r.finish(std::move(in));
  // A getter that detached a column read before it: say so in the drive kernel's words.
  if (!out.ok() && out.error().message == kColumnsDetachedMessage) {
    return CallError::generic(drive::kDetachedMessage);
  }
  return out;
}

// Reads one origin-target query. `traffic` goes through the Reader<DriveTrafficInput>
// specialization above.
Result<DriveQueryInput> read_drive_query_input(napi_env env, napi_value object) {
  DriveQueryInput in;
  RecordReader r(env, object, "DriveQueryInput");
  r.field("originNodes", in.originNodes)
      .field("originSnapMeters", in.originSnapMeters)
      .field("targetNodes", in.targetNodes)
      .field("targetSnapMeters", in.targetSnapMeters)
      .field("maximumDistanceMeters", in.maximumDistanceMeters)
      .field("traffic", in.traffic);
  return r.finish(std::move(in));
}

// Takes the exact query's fields plus originOffsets and targetOffsets. Unlike the kernel input, a
// detached column keeps the generic kColumnsDetachedMessage text here.
Result<DriveMatrixInput> read_drive_matrix_input(napi_env env, napi_value object) {
  DriveMatrixInput in;
  RecordReader r(env, object, "DriveMatrixInput");
  r.field("originOffsets", in.originOffsets)
      .field("originNodes", in.originNodes)
      .field("originSnapMeters", in.originSnapMeters)
      .field("targetOffsets", in.targetOffsets)
      .field("targetNodes", in.targetNodes)
      .field("targetSnapMeters", in.targetSnapMeters)
      .field("maximumDistanceMeters", in.maximumDistanceMeters)
      .field("traffic", in.traffic);
  return r.finish(std::move(in));
}

// The four traffic fields every drive result carries, in their order.
ObjectWriter& write_traffic(ObjectWriter& w, const TrafficOutcome& t) {
  // Returns the same writer so callers continue the chain. Both result writers call it right after
  // their leading required fields, so the four traffic keys always follow those fields.
  return w.required("trafficApplied", t.applied)
      .required("trafficUpdatedEdges", t.updatedEdges)
      .required("trafficCustomizationNs", t.customizationNs)
      .required("trafficMetricReused", t.reused);
}

// Every diagnostics field is required, so a successful write carries all ten keys in this order.
Result<napi_value> write_diagnostics(napi_env env, const DriveDiagnosticsResult& out) {
  return ObjectWriter(env)
      .required("sourceArrayBytes", out.sourceArrayBytes)
      .required("borrowedSourceBytes", out.borrowedSourceBytes)
      .required("zeroCopyArrays", out.zeroCopyArrays)
      .required("cchArcCount", out.cchArcCount)
      .required("nodeCount", out.nodeCount)
      .required("edgeCount", out.edgeCount)
      .required("cchAccelerated", out.cchAccelerated)
      .required("cchSource", out.cchSource)
      .required("timeUnitsPerSecond", out.timeUnitsPerSecond)
      .required("distanceUnitsPerMeter", out.distanceUnitsPerMeter)
      .finish();
}

// Writes the required counters and timings first, then the four traffic keys, then queryNs and
// algorithm. The fields passed to optional (reason, distance, duration, both snap distances and
// the traffic snapshot key) are left to ObjectWriter::optional, so their presence depends on their
// values.
Result<napi_value> write_exact_result(napi_env env, const DriveExactResult& out) {
  ObjectWriter w(env);
  w.required("supported", out.supported)
      .required("status", out.status)
      .required("nodeIndices", out.nodeIndices)
      .required("settledLabels", out.settledLabels)
      .required("relaxedEdges", out.relaxedEdges)
      .required("generatedLabels", out.generatedLabels)
      .required("dominatedLabels", out.dominatedLabels)
      .required("fastPathQueryNs", out.fastPathQueryNs)
      .required("distancePathQueryNs", out.distancePathQueryNs)
      .required("fallbackQueryNs", out.fallbackQueryNs)
      .required("fallbackUsed", out.fallbackUsed)
      .required("cchAccelerated", out.cchAccelerated)
      .required("cchCandidateQueries", out.cchCandidateQueries)
      .required("cchSource", out.cchSource);
  return write_traffic(w, out.traffic)
      .required("queryNs", out.queryNs)
      .required("algorithm", out.algorithm)
      .optional("reason", out.reason)
      .optional("distanceMeters", out.distanceMeters)
      .optional("durationSeconds", out.durationSeconds)
      .optional("originSnapMeters", out.originSnapMeters)
      .optional("targetSnapMeters", out.targetSnapMeters)
      .optional("trafficSnapshotKey", out.traffic.snapshotKey)
      .finish();
}

// The traffic snapshot key is this result's only optional field, and it is read from the traffic
// outcome.
Result<napi_value> write_matrix_result(napi_env env, const DriveMatrixResult& out) {
  ObjectWriter w(env);
  w.required("distancesM", out.distancesM)
      .required("durationsS", out.durationsS)
      .required("readyPairs", out.readyPairs)
      .required("cchCandidateQueries", out.cchCandidateQueries)
      .required("pathQueries", out.pathQueries)
      .required("queryNs", out.queryNs)
      .required("cchAccelerated", out.cchAccelerated);
  return write_traffic(w, out.traffic)
      .required("algorithm", out.algorithm)
      .optional("trafficSnapshotKey", out.traffic.snapshotKey)
      .finish();
}

// Empty record for diagnostics, which takes no arguments, so it still fits method_road's convert
// and body signatures.
struct NoArguments {};

}  // namespace

// Takes one argument, the graph record. constructor_road refuses calls without new and skips
// building when a factory is making the instance; otherwise it wraps the kernel built from the
// moved input.
napi_value drive_kernel_constructor(napi_env env, napi_callback_info info) {
  return constructor_road<DriveKernel>(
      env, info, ClassId::DriveKernel, 1,
      [](napi_env e, const std::vector<napi_value>& args) { return read_drive_kernel_input(e, args[0]); },
      [](DriveKernelInput& input) { return drive::new_drive_kernel(std::move(input)); });
}

// Takes a shared borrow: several diagnostics reads may overlap, but CallScope::borrow refuses one
// while a route call holds the kernel exclusively.
napi_value drive_kernel_diagnostics(napi_env env, napi_callback_info info) {
  return method_road<DriveKernel>(
      env, info, ClassId::DriveKernel, BorrowMode::Shared, 0,
      [](napi_env, const std::vector<napi_value>&) -> Result<NoArguments> { return NoArguments{}; },
      [](DriveKernel& kernel, NoArguments&) -> Result<DriveDiagnosticsResult> {
        return drive::drive_kernel_diagnostics(kernel);
      },
      [](napi_env e, DriveDiagnosticsResult& out) { return write_diagnostics(e, out); });
}

// While this exclusive borrow is held, any other borrow of the same kernel, shared or exclusive,
// fails with an invalid-argument error instead of running.
napi_value drive_kernel_route_exact(napi_env env, napi_callback_info info) {
  return method_road<DriveKernel>(
      env, info, ClassId::DriveKernel, BorrowMode::Exclusive, 1,
      [](napi_env e, const std::vector<napi_value>& args) { return read_drive_query_input(e, args[0]); },
      [](DriveKernel& kernel, DriveQueryInput& query) { return drive::route_exact(kernel, query); },
      [](napi_env e, DriveExactResult& out) { return write_exact_result(e, out); });
}

// Follows the same road as routeExact with the matrix record. After the body, run_road settles the
// kernel's reported memory, because a query can grow its workspace.
napi_value drive_kernel_route_matrix(napi_env env, napi_callback_info info) {
  return method_road<DriveKernel>(
      env, info, ClassId::DriveKernel, BorrowMode::Exclusive, 1,
      [](napi_env e, const std::vector<napi_value>& args) { return read_drive_matrix_input(e, args[0]); },
      [](DriveKernel& kernel, DriveMatrixInput& query) { return drive::route_matrix(kernel, query); },
      [](napi_env e, DriveMatrixResult& out) { return write_matrix_result(e, out); });
}

}  // namespace kesu::napi
