// CoordinateKernel endpoint access: setAccessProfile, routeEndpoint and routeEndpoints with
// their caches (clearEndpointCaches) and workspaces (reserveEndpointWorkspaces), the stop
// transfer graph, the three diagnostics, and access-profile snapshots (persist and load). Every numeric column crosses as a plain Array.
#include <array>
#include <cmath>

#include "coordinate/access_profile.h"
#include "coordinate/coordinate_kernel.h"
#include "coordinate/endpoint_access.h"
#include "napi/access_writers.h"
#include "napi/bindings.h"
#include "napi/records.h"

namespace kesu::napi {

using coordinate::CoordinateKernel;

namespace {

// Empty argument type for bindings that read no JavaScript arguments. no_arguments ignores args
// and always succeeds.
struct NoArguments {};
auto no_arguments = [](napi_env, const std::vector<napi_value>&) -> Result<NoArguments> { return NoArguments{}; };

// ---- reading -------------------------------------------------------------------------

Result<access::AccessProfileInput> read_access_profile_input(napi_env env, const std::vector<napi_value>& args) {
  access::AccessProfileInput in;
  // One RecordReader walks the object in args[0]. Each field call reads one camelCase property
  // into the matching snake_case member of AccessProfileInput, so renaming either side changes the
  // JavaScript contract.
  RecordReader r(env, args[0], "AccessProfileInput");
  r.field("profileKey", in.profile_key)
      .field("anchorLons", in.anchor_lons)
      .field("anchorLats", in.anchor_lats)
      .field("anchorMemberOffsets", in.anchor_member_offsets)
      .field("anchorMemberIndices", in.anchor_member_indices)
      .field("memberLons", in.member_lons)
      .field("memberLats", in.member_lats)
      .field("memberOriginEligible", in.member_origin_eligible)
      .field("memberDestinationEligible", in.member_destination_eligible)
      .field("memberOriginExpansionEligible", in.member_origin_expansion_eligible)
      .field("memberDestinationExpansionEligible", in.member_destination_expansion_eligible)
      .field("memberStopKeys", in.member_stop_keys)
      .field("memberStationKeys", in.member_station_keys)
      .field("stopLons", in.stop_lons)
      .field("stopLats", in.stop_lats)
      .field("transferFromStopKeys", in.transfer_from_stop_keys)
      .field("transferToStopKeys", in.transfer_to_stop_keys)
      .field("transferToStationKeys", in.transfer_to_station_keys)
      .field("transferMinDurations", in.transfer_min_durations)
      .field("transferOsmCertified", in.transfer_osm_certified)
      .field("transferPathDistancesM", in.transfer_path_distances_m)
      .field("walkingSpeedKph", in.walking_speed_kph)
      .field("accessPaddingFactor", in.access_padding_factor)
      .field("accessOverheadSeconds", in.access_overhead_seconds)
      .field("prepareCchBuckets", in.prepare_cch_buckets);
  // in is moved into finish, so it must not be touched after this line. The returned Result
  // carries either the filled input or the reader's error.
  return r.finish(std::move(in));
}

Result<coordinate::EndpointRoleInput> read_endpoint_role_input(napi_env env, const std::vector<napi_value>& args) {
  coordinate::EndpointRoleInput in;
  // Reads one endpoint. role and disableCache are read like the other fields and reach
  // route_endpoint unchanged.
  RecordReader r(env, args[0], "EndpointRoleInput");
  r.field("longitude", in.longitude)
      .field("latitude", in.latitude)
      .field("maximumWalkM", in.maximum_walk_m)
      .field("walkingSpeedKph", in.walking_speed_kph)
      .field("accessPaddingFactor", in.access_padding_factor)
      .field("accessOverheadSeconds", in.access_overhead_seconds)
      .field("role", in.role)
      .field("disableCache", in.disable_cache);
  return r.finish(std::move(in));
}

Result<coordinate::EndpointRouteInput> read_endpoint_route_input(napi_env env, const std::vector<napi_value>& args) {
  coordinate::EndpointRouteInput in;
  RecordReader r(env, args[0], "EndpointRouteInput");
  // Both endpoints come in one record with a single walk limit, walking speed, padding factor and
  // overhead, shared by the origin and destination sides.
  r.field("originLon", in.origin_lon)
      .field("originLat", in.origin_lat)
      .field("destinationLon", in.destination_lon)
      .field("destinationLat", in.destination_lat)
      .field("maximumWalkM", in.maximum_walk_m)
      .field("walkingSpeedKph", in.walking_speed_kph)
      .field("accessPaddingFactor", in.access_padding_factor)
      .field("accessOverheadSeconds", in.access_overhead_seconds)
      .field("disableCache", in.disable_cache);
  return r.finish(std::move(in));
}

Result<street_search::StopTransferGraphInput> read_stop_transfer_graph_input(napi_env env,
                                                                             const std::vector<napi_value>& args) {
  street_search::StopTransferGraphInput in;
  RecordReader r(env, args[0], "StopTransferGraphInput");
  // Only the walk limit and the neighbour count are read for the transfer graph.
  r.field("maximumWalkM", in.maximum_walk_m).field("maximumNeighbors", in.maximum_neighbors);
  return r.finish(std::move(in));
}

// Arguments of the street-access diagnosis, which arrive as three positional values rather than
// one record.
struct DiagnosisArguments {
  double longitude = 0;
  double latitude = 0;
  std::vector<double> bounds;
};

// Reads args[0], args[1] and args[2] in order. The first failing read returns its error at once
// and the later ones are not attempted. The caller declares argc 3 to match.
Result<DiagnosisArguments> read_diagnosis_arguments(napi_env env, const std::vector<napi_value>& args) {
  auto longitude = read_f64(env, args[0]);
  if (!longitude.ok()) return std::move(longitude).error();
  auto latitude = read_f64(env, args[1]);
  if (!latitude.ok()) return std::move(latitude).error();
  auto bounds = Reader<std::vector<double>>::read(env, args[2]);
  if (!bounds.ok()) return std::move(bounds).error();
  return DiagnosisArguments{*longitude, *latitude, std::move(bounds).value()};
}

// ---- writing -------------------------------------------------------------------------

Result<napi_value> write_access_profile_diagnostics(napi_env env, const access::AccessProfileDiagnostics& d) {
  return ObjectWriter(env)
      .required("configured", d.configured)
      .required("anchorCount", d.anchor_count)
      .required("memberCount", d.member_count)
      .required("snappedMemberCount", d.snapped_member_count)
      .required("snapCount", d.snap_count)
      .required("snapReferenceCount", d.snap_reference_count)
      .required("snapStorageDeduplicationRatio", d.snap_storage_deduplication_ratio)
      .required("gridCellCount", d.grid_cell_count)
      .required("stationGroupCount", d.station_group_count)
      .required("linkedAccessEdgeCount", d.linked_access_edge_count)
      .required("cchTargetNodeCount", d.cch_target_node_count)
      .required("cchBucketEntries", d.cch_bucket_entries)
      .required("cchBucketBytes", d.cch_bucket_bytes)
      .required("cchBucketBuildNs", d.cch_bucket_build_ns)
      .required("estimatedBytes", d.estimated_bytes)
      .required("endpointCacheEntries", d.endpoint_cache_entries)
      .required("endpointCacheEstimatedBytes", d.endpoint_cache_estimated_bytes)
      .required("endpointCacheMaximumEntriesPerRole", d.endpoint_cache_maximum_entries_per_role)
      .required("endpointCacheMaximumBytesPerRole", d.endpoint_cache_maximum_bytes_per_role)
      .optional("profileKey", d.profile_key)
      .finish();
}

// The ten access columns, under their plain names or with a role's prefix.
using ColumnNames = std::array<const char*, 10>;
// Each array's slots must stay in the order that write_access_columns reads EndpointAccess fields.
// For example, slot 2 is the distances column in all three: "distancesM", "originDistancesM",
// "destinationDistancesM".
constexpr ColumnNames kPlainColumns = {"memberIndices",    "pathMemberIndices",  "distancesM",     "accessSeconds",
                                       "candidateKinds",   "linkFromStopKeys",   "linkToStopKeys", "linkDurations",
                                       "linkPathDistancesM", "linkStreetVerified"};
constexpr ColumnNames kOriginColumns = {
    "originMemberIndices",  "originPathMemberIndices", "originDistancesM",       "originAccessSeconds",
    "originCandidateKinds", "originLinkFromStopKeys",  "originLinkToStopKeys",   "originLinkDurations",
    "originLinkPathDistancesM", "originLinkStreetVerified"};
constexpr ColumnNames kDestinationColumns = {
    "destinationMemberIndices",      "destinationPathMemberIndices", "destinationDistancesM",
    "destinationAccessSeconds",      "destinationCandidateKinds",    "destinationLinkFromStopKeys",
    "destinationLinkToStopKeys",     "destinationLinkDurations",     "destinationLinkPathDistancesM",
    "destinationLinkStreetVerified"};

// Appends ten columns to the caller's writer in slot order and returns that writer, so the caller
// can keep chaining. It does not call finish itself.
ObjectWriter& write_access_columns(ObjectWriter& w, const ColumnNames& n, const access::EndpointAccess& a) {
  return w.required(n[0], a.member_indices)
      .required(n[1], a.path_member_indices)
      .required(n[2], a.distances_m)
      .required(n[3], a.access_seconds)
      .required(n[4], a.candidate_kinds)
      .required(n[5], a.link_from_stop_keys)
      .required(n[6], a.link_to_stop_keys)
      .required(n[7], a.link_durations)
      .required(n[8], a.link_path_distances_m)
      .required(n[9], a.link_street_verified);
}

}  // namespace

// Single-role result under the plain column names. cacheHit, snap and search times and the
// counters come from the role, while accessReductionNs and linkedStations come from its access
// record.
Result<napi_value> write_endpoint_access_result(napi_env env, const coordinate::EndpointAccessResult& result) {
  const coordinate::RoleAccess& r = result.role;
  ObjectWriter w(env);
  w.required("queryToken", result.query_token).required("cacheHit", r.cache_hit);
  write_access_columns(w, kPlainColumns, r.access);
  return w.required("queryNs", result.query_ns)
      .required("accessReductionNs", r.access.access_reduction_ns)
      .required("snapNs", r.snap_ns)
      .required("searchNs", r.search_ns)
      .required("settledNodes", r.settled_nodes)
      .required("relaxedEdges", r.relaxed_edges)
      .required("rawCandidates", r.raw_candidates)
      .required("linkedStations", r.access.linked_stations)
      .required("cchAccelerated", r.cch_accelerated)
      .finish();
}

// Two-role result. cacheHit is true only when both roles hit: an origin hit with a destination
// miss writes cacheHit false, originCacheHit true and destinationCacheHit false.
Result<napi_value> write_endpoints_access_result(napi_env env, const coordinate::EndpointsAccessResult& result) {
  const coordinate::RoleAccess &o = result.origin, &d = result.destination;
  ObjectWriter w(env);
  w.required("queryToken", result.query_token)
      .required("cacheHit", o.cache_hit && d.cache_hit)
      .required("originCacheHit", o.cache_hit)
      .required("destinationCacheHit", d.cache_hit);
  // Writing order becomes property order on the JavaScript object: origin columns, the origin
  // reduction time, then destination columns, then the remaining fields.
  write_access_columns(w, kOriginColumns, o.access);
  w.required("originAccessReductionNs", o.access.access_reduction_ns);
  write_access_columns(w, kDestinationColumns, d.access);
  // The larger reduction time; a NaN one is ignored.
  const double reduction_ns = std::fmax(o.access.access_reduction_ns, d.access.access_reduction_ns);
  return w.required("destinationAccessReductionNs", d.access.access_reduction_ns)
      .required("queryNs", result.query_ns)
      .required("accessReductionNs", reduction_ns)
      .required("snapNs", o.snap_ns + d.snap_ns)
      .required("originSearchNs", o.search_ns)
      .required("destinationSearchNs", d.search_ns)
      .required("originSettledNodes", o.settled_nodes)
      .required("destinationSettledNodes", d.settled_nodes)
      .required("originRelaxedEdges", o.relaxed_edges)
      .required("destinationRelaxedEdges", d.relaxed_edges)
      .required("originRawCandidates", o.raw_candidates)
      .required("destinationRawCandidates", d.raw_candidates)
      .required("originLinkedStations", o.access.linked_stations)
      .required("destinationLinkedStations", d.access.linked_stations)
      .required("originCchAccelerated", o.cch_accelerated)
      .required("destinationCchAccelerated", d.cch_accelerated)
      .finish();
}

namespace {

// Reports what reserve_endpoint_workspaces returned: the walk distance, the local node count and
// the workspace size in bytes.
Result<napi_value> write_workspace_reservation(napi_env env, const coordinate::EndpointWorkspaceReservation& r) {
  return ObjectWriter(env)
      .required("maximumWalkM", r.maximum_walk_m)
      .required("localNodes", r.local_nodes)
      .required("workspaceBytes", r.workspace_bytes)
      .finish();
}

// Writes the transfer graph as parallel columns (from, to, distance per pair), followed by the
// build counters and time.
Result<napi_value> write_stop_transfer_graph(napi_env env, const street_search::StopTransferGraph& g) {
  return ObjectWriter(env)
      .required("fromMemberIndices", g.from_member_indices)
      .required("toMemberIndices", g.to_member_indices)
      .required("distancesM", g.distances_m)
      .required("sourceSearches", g.source_searches)
      .required("candidatePairs", g.candidate_pairs)
      .required("settledNodes", g.settled_nodes)
      .required("relaxedEdges", g.relaxed_edges)
      .required("buildNs", g.build_ns)
      .finish();
}

// Fixes the class id to CoordinateKernel for every binding below. Each binding supplies its own
// borrow mode, declared argument count, reader, body and writer, and method_road runs them
// together.
template <class Convert, class Body, class Write>
napi_value kernel_method(napi_env env, napi_callback_info info, BorrowMode mode, std::size_t argc, Convert convert,
                         Body body, Write write) {
  return method_road<CoordinateKernel>(env, info, ClassId::CoordinateKernel, mode, argc, convert, body, write);
}

}  // namespace

// Exclusive borrow with one argument. The body passes the read input to set_access_profile with
// std::move, and the returned diagnostics use the same writer as profileDiagnostics.
napi_value coordinate_kernel_set_access_profile(napi_env env, napi_callback_info info) {
  return kernel_method(
      env, info, BorrowMode::Exclusive, 1, read_access_profile_input,
      [](CoordinateKernel& k, access::AccessProfileInput& in) {
        return coordinate::set_access_profile(k, std::move(in));
      },
      write_access_profile_diagnostics);
}

// Reads no arguments. The body only calls clear_endpoint_caches and returns the empty NoArguments,
// which the writer turns into undefined.
napi_value coordinate_kernel_clear_endpoint_caches(napi_env env, napi_callback_info info) {
  return kernel_method(
      env, info, BorrowMode::Exclusive, 0, no_arguments,
      [](CoordinateKernel& k, NoArguments& none) -> Result<NoArguments> {
        coordinate::clear_endpoint_caches(k);
        return none;
      },
      [](napi_env e, NoArguments&) { return write_undefined(e); });
}

// The single argument is read as a plain number and passed as the walk distance to
// reserve_endpoint_workspaces.
napi_value coordinate_kernel_reserve_endpoint_workspaces(napi_env env, napi_callback_info info) {
  return kernel_method(
      env, info, BorrowMode::Exclusive, 1,
      [](napi_env e, const std::vector<napi_value>& args) { return read_f64(e, args[0]); },
      [](CoordinateKernel& k, double& walk) { return coordinate::reserve_endpoint_workspaces(k, walk); },
      write_workspace_reservation);
}

// Exclusive borrow with one record argument. The single-role writer shapes the result under the
// plain column names.
napi_value coordinate_kernel_route_endpoint(napi_env env, napi_callback_info info) {
  return kernel_method(
      env, info, BorrowMode::Exclusive, 1, read_endpoint_role_input,
      [](CoordinateKernel& k, coordinate::EndpointRoleInput& in) { return coordinate::route_endpoint(k, in); },
      write_endpoint_access_result);
}

// Same shape as routeEndpoint, but the record describes both endpoints and the result uses the
// origin- and destination-prefixed column names.
napi_value coordinate_kernel_route_endpoints(napi_env env, napi_callback_info info) {
  return kernel_method(
      env, info, BorrowMode::Exclusive, 1, read_endpoint_route_input,
      [](CoordinateKernel& k, coordinate::EndpointRouteInput& in) { return coordinate::route_endpoints(k, in); },
      write_endpoints_access_result);
}

// Exclusive borrow with one record argument. The transfer graph comes back as parallel columns
// plus build counters.
napi_value coordinate_kernel_build_stop_transfer_graph(napi_env env, napi_callback_info info) {
  return kernel_method(
      env, info, BorrowMode::Exclusive, 1, read_stop_transfer_graph_input,
      [](CoordinateKernel& k, street_search::StopTransferGraphInput& in) {
        return coordinate::build_stop_transfer_graph(k, in);
      },
      write_stop_transfer_graph);
}

// Shared borrow with no arguments. The writer is shared with setAccessProfile, so both methods
// return the same object shape.
napi_value coordinate_kernel_profile_diagnostics(napi_env env, napi_callback_info info) {
  return kernel_method(
      env, info, BorrowMode::Shared, 0, no_arguments,
      [](CoordinateKernel& k, NoArguments&) -> Result<access::AccessProfileDiagnostics> {
        return coordinate::profile_diagnostics(k);
      },
      write_access_profile_diagnostics);
}

// Shared borrow with no arguments. The uint32 id vector from public_access_components is written
// by write_value.
napi_value coordinate_kernel_public_access_components(napi_env env, napi_callback_info info) {
  return kernel_method(
      env, info, BorrowMode::Shared, 0, no_arguments,
      [](CoordinateKernel& k, NoArguments&) { return coordinate::public_access_components(k); },
      [](napi_env e, std::vector<std::uint32_t>& ids) { return write_value(e, ids); });
}

// Shared borrow with argc 3, matching the three positional reads. The result is a single string
// written by write_value.
napi_value coordinate_kernel_diagnose_endpoint_street_access(napi_env env, napi_callback_info info) {
  return kernel_method(
      env, info, BorrowMode::Shared, 3, read_diagnosis_arguments,
      [](CoordinateKernel& k, DiagnosisArguments& a) {
        return coordinate::diagnose_endpoint_street_access(k, a.longitude, a.latitude, a.bounds);
      },
      [](napi_env e, std::string& word) { return write_value(e, word); });
}

namespace {

// key stays empty when no second argument is read.
struct SnapshotArguments {
  std::string path;
  std::string key;
};

// The path is always read from args[0]. args[1] is read as the key only when args holds more than
// one value, so one reader serves both persist and load.
Result<SnapshotArguments> read_snapshot_arguments(napi_env env, const std::vector<napi_value>& args) {
  SnapshotArguments out;
  auto path = read_string(env, args[0]);
  if (!path.ok()) return std::move(path).error();
  out.path = std::move(path).value();
  if (args.size() > 1) {
    auto key = read_string(env, args[1]);
    if (!key.ok()) return std::move(key).error();
    out.key = std::move(key).value();
  }
  return out;
}

// The same object shape is written for both persist and load: profile key, snapshot size in bytes
// and elapsed time.
Result<napi_value> write_snapshot_result(napi_env env, access::AccessProfileSnapshotResult& r) {
  return ObjectWriter(env)
      .required("profileKey", r.profile_key)
      .required("snapshotBytes", r.snapshot_bytes)
      .required("elapsedNs", r.elapsed_ns)
      .finish();
}

}  // namespace

// Shared borrow with argc 1. Only a.path is passed to persist_access_profile_snapshot.
napi_value coordinate_kernel_persist_access_profile_snapshot(napi_env env, napi_callback_info info) {
  return kernel_method(
      env, info, BorrowMode::Shared, 1, read_snapshot_arguments,
      [](CoordinateKernel& k, SnapshotArguments& a) { return coordinate::persist_access_profile_snapshot(k, a.path); },
      write_snapshot_result);
}

// Exclusive borrow with argc 2. Both the path and the key are passed to
// load_access_profile_snapshot, and the result uses the same writer as persist.
napi_value coordinate_kernel_load_access_profile_snapshot(napi_env env, napi_callback_info info) {
  return kernel_method(
      env, info, BorrowMode::Exclusive, 2, read_snapshot_arguments,
      [](CoordinateKernel& k, SnapshotArguments& a) {
        return coordinate::load_access_profile_snapshot(k, a.path, a.key);
      },
      write_snapshot_result);
}

}  // namespace kesu::napi
