// CoordinateKernel's street contraction-hierarchy members: the index build, which only reads
// the kernel and writes the structure and metric files, and the probe of an attached index.
#include "coordinate/coordinate_kernel.h"
#include "coordinate/street_cch_index.h"
#include "napi/bindings.h"
#include "napi/records.h"

namespace kesu::napi {

using street_search::StreetCchBuildInput;
using street_search::StreetCchBuildResult;
using street_search::StreetCchProbeInput;
using street_search::StreetCchProbeResult;

namespace {

// Reads the build record into in. Each field call stores into the matching member, and the outcome
// of all three reads comes back only from finish, together with the moved record, so no single
// read is checked on its own.
Result<StreetCchBuildInput> read_street_cch_build_input(napi_env env, napi_value object) {
  StreetCchBuildInput in;
  RecordReader r(env, object, "StreetCchBuildInput");
  r.field("structurePath", in.structurePath).field("metricPath", in.metricPath).field("orderStrategy", in.orderStrategy);
  return r.finish(std::move(in));
}

// Every value goes through required, so the object always carries all eleven keys: the counts, the
// distance unit scale, the five phase timings and the two byte counts.
Result<napi_value> write_street_cch_build_result(napi_env env, const StreetCchBuildResult& out) {
  return ObjectWriter(env)
      .required("nodeCount", out.nodeCount)
      .required("edgeCount", out.edgeCount)
      .required("cchArcCount", out.cchArcCount)
      .required("distanceUnitsPerMeter", out.distanceUnitsPerMeter)
      .required("orderNs", out.orderNs)
      .required("structureNs", out.structureNs)
      .required("customizationNs", out.customizationNs)
      .required("persistenceNs", out.persistenceNs)
      .required("totalNs", out.totalNs)
      .required("structureBytes", out.structureBytes)
      .required("metricBytes", out.metricBytes)
      .finish();
}

// Pairs sourceNodes with sourceDistancesM and adds targetNodes and the reverse flag. As in the
// build reader, a failed read shows up only through finish.
Result<StreetCchProbeInput> read_street_cch_probe_input(napi_env env, napi_value object) {
  StreetCchProbeInput in;
  RecordReader r(env, object, "StreetCchProbeInput");
  r.field("sourceNodes", in.sourceNodes)
      .field("sourceDistancesM", in.sourceDistancesM)
      .field("targetNodes", in.targetNodes)
      .field("reverse", in.reverse);
  return r.finish(std::move(in));
}

Result<napi_value> write_street_cch_probe_result(napi_env env, const StreetCchProbeResult& out) {
  return ObjectWriter(env)
      .required("distancesM", out.distancesM)
      .required("queryNs", out.queryNs)
      .required("sourceCount", out.sourceCount)
      .required("targetCount", out.targetCount)
      .finish();
}

}  // namespace

// Borrows the kernel in Shared mode with one argument, which fits a build that only reads the
// kernel. The index itself goes to the paths named in the record, and JavaScript gets back only
// counts, timings and sizes.
napi_value coordinate_kernel_build_street_cch_index(napi_env env, napi_callback_info info) {
  return method_road<coordinate::CoordinateKernel>(
      env, info, ClassId::CoordinateKernel, BorrowMode::Shared, 1,
      [](napi_env e, const std::vector<napi_value>& args) { return read_street_cch_build_input(e, args[0]); },
      [](coordinate::CoordinateKernel& kernel, StreetCchBuildInput& input) {
        return coordinate::build_street_cch_index(kernel, input);
      },
      [](napi_env e, StreetCchBuildResult& out) { return write_street_cch_build_result(e, out); });
}

// Unlike the build, the probe takes the kernel with BorrowMode::Exclusive. It reads one probe
// record and answers with the distances plus the source and target counts.
napi_value coordinate_kernel_probe_street_cch(napi_env env, napi_callback_info info) {
  return method_road<coordinate::CoordinateKernel>(
      env, info, ClassId::CoordinateKernel, BorrowMode::Exclusive, 1,
      [](napi_env e, const std::vector<napi_value>& args) { return read_street_cch_probe_input(e, args[0]); },
      [](coordinate::CoordinateKernel& kernel, StreetCchProbeInput& input) {
        return coordinate::probe_street_cch(kernel, input);
      },
      [](napi_env e, StreetCchProbeResult& out) { return write_street_cch_probe_result(e, out); });
}

}  // namespace kesu::napi
