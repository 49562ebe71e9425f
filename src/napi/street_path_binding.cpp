// CoordinateKernel walking paths: routePath, routeStopTransferPath and routeAccessMemberPath
// return a StreetPathResult; materializePath returns the coordinates of one member's walk of
// the last endpoint query. Coordinates cross as plain arrays of numbers.
#include "coordinate/coordinate_kernel.h"
#include "coordinate/street_paths.h"
#include "napi/bindings.h"
#include "napi/records.h"
#include "napi/street_path_writers.h"

namespace kesu::napi {

using coordinate::CoordinateKernel;
using street_search::StreetPathResult;

// Defined outside the anonymous namespace because street_path_writers.h declares it for other
// results to embed. Every field is required, so a result with found false still carries its
// distance, coordinates and all counters.
Result<napi_value> write_street_path_result(napi_env env, const StreetPathResult& out) {
  return ObjectWriter(env)
      .required("found", out.found)
      .required("distanceM", out.distance_m)
      .required("originSnapDistanceM", out.origin_snap_distance_m)
      .required("destinationSnapDistanceM", out.destination_snap_distance_m)
      .required("coordinates", out.coordinates)
      .required("queryNs", out.query_ns)
      .required("settledNodes", out.settled_nodes)
      .required("relaxedEdges", out.relaxed_edges)
      .required("chainSkippedNodes", out.chain_skipped_nodes)
      .required("contractedArcRelaxations", out.contracted_arc_relaxations)
      .required("cchAccelerated", out.cch_accelerated)
      .finish();
}

namespace {

// Like every reader in this file, it takes the whole argument vector and reads args[0]. That gives
// it the function-pointer shape street_path_method expects. routePath and routeStopTransferPath
// share this coordinate record.
Result<street_search::StreetPathInput> read_street_path_input(napi_env env, const std::vector<napi_value>& args) {
  street_search::StreetPathInput in;
  RecordReader r(env, args[0], "StreetPathInput");
  r.field("originLon", in.origin_lon)
      .field("originLat", in.origin_lat)
      .field("destinationLon", in.destination_lon)
      .field("destinationLat", in.destination_lat)
      .field("maximumDistanceM", in.maximum_distance_m)
      .field("maximumPoints", in.maximum_points);
  return r.finish(std::move(in));
}

// Names the two endpoints by member index instead of by longitude and latitude, with the same
// distance and point limits as the coordinate record.
Result<street_search::AccessMemberPathInput> read_access_member_path_input(napi_env env,
                                                                           const std::vector<napi_value>& args) {
  street_search::AccessMemberPathInput in;
  RecordReader r(env, args[0], "AccessMemberPathInput");
  r.field("originMemberIndex", in.origin_member_index)
      .field("destinationMemberIndex", in.destination_member_index)
      .field("maximumDistanceM", in.maximum_distance_m)
      .field("maximumPoints", in.maximum_points);
  return r.finish(std::move(in));
}

// queryToken, role and memberIndex pick one member's walk of an earlier endpoint query, and all
// four values pass unchanged to materialize_path.
Result<street_search::MaterializePathInput> read_materialize_path_input(napi_env env,
                                                                        const std::vector<napi_value>& args) {
  street_search::MaterializePathInput in;
  RecordReader r(env, args[0], "MaterializePathInput");
  r.field("queryToken", in.query_token)
      .field("role", in.role)
      .field("memberIndex", in.member_index)
      .field("maximumPoints", in.maximum_points);
  return r.finish(std::move(in));
}

// Shared plumbing of the three path members: one argument, an exclusive borrow of the kernel, the
// given reader, and write_street_path_result for the answer. body is captured by value, so a plain
// function such as coordinate::route_path serves as Body.
template <class Input, class Body>
napi_value street_path_method(napi_env env, napi_callback_info info,
                              Result<Input> (*read)(napi_env, const std::vector<napi_value>&), Body body) {
  return method_road<CoordinateKernel>(
      env, info, ClassId::CoordinateKernel, BorrowMode::Exclusive, 1, read,
      [body](CoordinateKernel& kernel, Input& input) { return body(kernel, input); },
      [](napi_env e, StreetPathResult& out) { return write_street_path_result(e, out); });
}

}  // namespace

napi_value coordinate_kernel_route_path(napi_env env, napi_callback_info info) {
  return street_path_method(env, info, read_street_path_input, coordinate::route_path);
}

napi_value coordinate_kernel_route_stop_transfer_path(napi_env env, napi_callback_info info) {
  return street_path_method(env, info, read_street_path_input, coordinate::route_stop_transfer_path);
}

// Differs from the two coordinate routes only in its reader, so the same StreetPathResult writer
// serves all three.
napi_value coordinate_kernel_route_access_member_path(napi_env env, napi_callback_info info) {
  return street_path_method(env, info, read_access_member_path_input, coordinate::route_access_member_path);
}

// Does not use street_path_method because materialize_path yields a bare vector of doubles, which
// is wrapped here as an object with a single coordinates key.
napi_value coordinate_kernel_materialize_path(napi_env env, napi_callback_info info) {
  return method_road<CoordinateKernel>(
      env, info, ClassId::CoordinateKernel, BorrowMode::Exclusive, 1, read_materialize_path_input,
      [](CoordinateKernel& kernel, street_search::MaterializePathInput& input) {
        return coordinate::materialize_path(kernel, input);
      },
      [](napi_env e, std::vector<double>& coordinates) {
        return ObjectWriter(e).required("coordinates", coordinates).finish();
      });
}

}  // namespace kesu::napi
