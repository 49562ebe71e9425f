/*
 * Computes walking-distance matrices over the street CCH and transit-time matrices over a
 * timetable kernel. route_street_matrix validates the pairs, attaches each coordinate (from
 * prepared attachments, the endpoint caches or a fresh snap), runs one CCH target query per
 * coordinate of the smaller side and then improves each cell with terminal-overlay meetings,
 * same-edge distances and identical coordinates. route_endpoints_timetable_matrix runs one
 * endpoint access search per distinct coordinate, destinations first, under one shared work
 * budget. It then hands the stop groups to route_matrix_csa and can add a direct-walk street
 * matrix that reuses the attachments those searches left behind.
 */
#include "coordinate/coordinate_matrix.h"

#include <bit>
#include <cmath>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "access/endpoint_attachment.h"
#include "common/hash_seed.h"
#include "common/work_budget.h"
#include "coordinate/coordinate_timetable.h"
#include "coordinate/endpoint_access.h"
#include "street/edge_attachment.h"
#include "street_search/contracted_path.h"
#include "street_search/street_cch_buckets.h"
#include "street_search/street_cch_query.h"
#include "street_search/street_cch_units.h"
#include "timetable/matrix.h"

namespace kesu::coordinate {

using access::attach_endpoint;
using access::endpoint_cache_key;
using access::EndpointCache;
using access::find_endpoint_frontier;
using street_search::AccessRole;
using street_search::kProfileNotConfigured;

namespace {

using Clock = timetable::QueryClock;
using timetable::elapsed_ns;

using street::SnapCandidate;
using street_search::StreetCchDirection;

// Error texts returned through CallError::generic; the limits they name match the checks in the
// two entry points.
constexpr const char* kPairsMessage = "Street matrix coordinates must contain non-empty longitude/latitude pairs.";
constexpr const char* kPairLimitMessage = "Street matrices are limited to 100,000 pairs.";
constexpr const char* kStreetInputMessage = "Street matrix coordinates or distance bound are inconsistent.";
constexpr const char* kPreparedMessage = "Prepared Matrix street attachments are inconsistent.";
constexpr const char* kNoCchMessage = "Ondu street matrix routing requires a loaded current CCH index.";
constexpr const char* kDirectWalkLimitMessage = "Matrix direct-walk limit must be positive and finite.";
constexpr const char* kShapeMessage =
    "Coordinate Matrix requires valid coordinates, a matching stop projection, and at most 100,000 pairs.";
constexpr const char* kCapacityMessage = "Coordinate Matrix endpoint frontier exceeds native index capacity.";

// What the access phase of one matrix may cost. Each coordinate's group lists the stops its walk
// reaches, and a repeated coordinate copies its group, so the groups grow with coordinates x
// stops in reach: one destination given 100,000 times (1.6 MB) with a walk across RNV would list
// 200 million stops. A walk longer than the street CCH serves is a search of the streets around
// each coordinate: 13,000 relaxed edges for 5 km on RNV, 240,000 for one across it. On RNV the
// largest matrices, 1 x 100,000 and 316 x 316, list 2.2 million and 14,000 stops with walks of
// 1 km, 21 million and 134,000 with walks of 5 km (the first in 6 s and 270 MB); with walks just
// over 5 km the second relaxes 8.3 million edges.
constexpr std::uint64_t kMatrixStopEntryLimit = std::uint64_t{1} << 25;
// 2^24 = 16,777,216 edges; only access searches that miss the endpoint cache add to this count.
constexpr std::uint64_t kMatrixRelaxedEdgeLimit = std::uint64_t{1} << 24;
constexpr std::string_view kMatrixCall = "Coordinate Matrix";

// Buckets repay their build from this many source queries and target nodes on.
constexpr std::size_t kBucketMinimumSources = 32;
// Both minimums must hold, so a matrix with 31 sources, or with fewer than 8 target nodes, queries
// without buckets.
constexpr std::size_t kBucketMinimumTargets = 8;

// NaN and both infinities fail; an empty vector passes.
bool all_finite(const std::vector<double>& values) {
  for (double v : values) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

// Clamps counts that exceed 32 bits, e.g. 2^32 becomes 4,294,967,295, rather than wrapping them.
std::uint32_t saturated_u32(std::uint64_t value) {
  return value > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(value);
}

// The attachment of one coordinate: from the role's cache when a hit has something to start
// from, else snapped and attached afresh.
Result<MatrixAttachment> attach_matrix_coordinate(CoordinateKernel& kernel, const EndpointCache& cache,
                                                  AccessRole role, double lon, double lat, double limit_m,
                                                  bool disable_cache) {
  // The lookup is skipped when the caller disables the cache or the role's cache is empty; this
  // function only reads the cache and never inserts.
  if (!disable_cache && !cache.entries.empty()) {
    if (auto hit = find_endpoint_frontier(cache, endpoint_cache_key(lon, lat, limit_m))) {
      // A hit with neither seeds nor an overlay attachment gives nothing to start from, so it
      // falls through to a fresh snap.
      if (!hit->seeds.empty() || hit->attachment) return MatrixAttachment{hit->seeds, hit->attachment};
    }
  }
  const street::StreetSnapshot& snapshot = *kernel.snapshot;
  auto candidates = street::snap_point(snapshot, street::reciprocal_edge_flags(snapshot), lon, lat);
  if (!candidates.ok()) return std::move(candidates).error();
  // The role is passed as its numeric value together with the installed profile and terminal
  // access graph; either pointer may be null here.
  auto attached = attach_endpoint(snapshot, kernel.terminal_access_graph.get(), kernel.access_profile.get(),
                                  std::move(candidates).value(), static_cast<std::uint8_t>(role), lon, lat, limit_m);
  if (!attached.ok()) return std::move(attached).error();
  return MatrixAttachment{std::move(attached->candidates), std::move(attached->attachment)};
}

Result<std::vector<MatrixAttachment>> attach_matrix_side(CoordinateKernel& kernel, const std::vector<double>& pairs,
                                                         AccessRole role, double limit_m, bool disable_cache) {
  const EndpointCache& cache = role == AccessRole::Origin ? kernel.origin_cache : kernel.destination_cache;
  std::vector<MatrixAttachment> out;
  out.reserve(pairs.size() / 2);
  // Walks the flat lon, lat list two at a time, so out[i] belongs to pairs[2i] and pairs[2i+1].
  for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
    auto one = attach_matrix_coordinate(kernel, cache, role, pairs[i], pairs[i + 1], limit_m, disable_cache);
    if (!one.ok()) return std::move(one).error();
    out.push_back(std::move(one).value());
  }
  return out;
}

// The edge attachment of every coordinate without an overlay attachment.
Result<std::vector<std::optional<street::EdgeAttachment>>> edge_attachments(
    const street::StreetSnapshot& snapshot, const std::vector<MatrixAttachment>& side,
    const std::vector<double>& pairs) {
  // Entries stay empty for coordinates attached through the overlay, and matrix_same_edge_distance
  // later receives them empty.
  std::vector<std::optional<street::EdgeAttachment>> out(side.size());
  for (std::size_t i = 0; i < side.size(); ++i) {
    if (side[i].attachment) continue;
    auto edge = street::attach_to_candidate_edge(snapshot, side[i].seeds, pairs[2 * i], pairs[2 * i + 1]);
    if (!edge.ok()) return std::move(edge).error();
    out[i] = *edge;
  }
  return out;
}

// Total seed count over one side, reported as the result's candidate counts.
std::uint32_t seed_count(const std::vector<MatrixAttachment>& side) {
  std::uint64_t total = 0;
  for (const MatrixAttachment& a : side) total += a.seeds.size();
  return saturated_u32(total);
}

// One group per coordinate of the target side, its seeds as the group's targets.
street_search::StreetCchTargetGroups build_matrix_target_groups(const std::vector<double>& pairs,
                                                                const std::vector<MatrixAttachment>& side,
                                                                std::uint32_t node_count) {
  street_search::StreetCchTargetGroups groups;
  groups.group_count = static_cast<std::uint32_t>(side.size());
  // group_offsets[g]..group_offsets[g+1] indexes the targets of coordinate g; it starts at 0 and
  // gains one entry per coordinate, so a coordinate with no usable seeds gets an empty range.
  groups.coordinates = pairs;
  groups.group_offsets.reserve(side.size() + 1);
  groups.group_offsets.push_back(0);
  for (const MatrixAttachment& a : side) {
    bool any = false;
    for (const SnapCandidate& seed : a.seeds) {
      // Seeds are street nodes; a node the index does not know cannot be reached.
      if (seed.node >= node_count) continue;
      groups.target_nodes.push_back(seed.node);
      // Parallel to target_nodes: each entry is that seed's snap distance converted to street
      // distance units.
      groups.target_offsets.push_back(street_search::street_distance_units(seed.distance));
      any = true;
    }
    if (any) ++groups.groups_with_targets;
    groups.group_offsets.push_back(static_cast<std::uint32_t>(groups.target_nodes.size()));
  }
  return groups;
}

// Target buckets over the groups' target nodes when the matrix is large enough to repay them.
Result<std::optional<street_search::StreetCchTargetBuckets>> street_matrix_sweeps(
    const street_search::StreetCch& cch, std::span<const std::uint32_t> targets, std::size_t source_count,
    StreetCchDirection direction, double limit_m) {
  // An empty optional makes the caller pass a null bucket index, so the queries run without
  // buckets.
  if (source_count < kBucketMinimumSources || targets.size() < kBucketMinimumTargets) {
    return std::optional<street_search::StreetCchTargetBuckets>();
  }
  const cch::CchMetricView metric = cch.metric->view();
  // A forward query's buckets are built over the backward weights and a reverse query's over the
  // forward ones, swapping the two.
  const auto weights = direction == StreetCchDirection::Forward ? metric.backward : metric.forward;
  auto built = street_search::build_street_cch_target_buckets(cch.structure->view(), weights, targets,
                                                              street_search::street_distance_units(limit_m));
  if (!built.ok()) return std::move(built).error();
  return std::optional<street_search::StreetCchTargetBuckets>(std::move(built).value());
}

}  // namespace

Result<StreetMatrixResult> route_street_matrix(CoordinateKernel& kernel, const StreetMatrixInput& input,
                                               const PreparedMatrixAttachments* prepared) {
  const std::vector<double>& origins = input.origin_coordinates;
  const std::vector<double>& destinations = input.destination_coordinates;
  // Odd lengths and empty sides are rejected before any division by the destination count.
  if (origins.empty() || destinations.empty() || origins.size() % 2 != 0 || destinations.size() % 2 != 0) {
    return CallError::generic(kPairsMessage);
  }
  const std::uint64_t origin_count = origins.size() / 2, destination_count = destinations.size() / 2;
  // Integer division keeps the product from overflowing: with 3 destinations the bound is 33,333
  // origins, and 33,334 x 3 = 100,002 pairs is refused.
  if (origin_count > kMaximumMatrixPairs / destination_count) return CallError::generic(kPairLimitMessage);
  const double limit = input.maximum_distance_m;
  // Written as !(limit > 0) so a NaN limit fails too.
  if (!all_finite(origins) || !all_finite(destinations) || !(limit > 0) || !std::isfinite(limit)) {
    return CallError::generic(kStreetInputMessage);
  }
  const auto start = Clock::now();

  StreetMatrixResult result;
  std::vector<MatrixAttachment> origin_side, destination_side;
  if (prepared != nullptr) {
    if (prepared->origins.size() != origin_count || prepared->destinations.size() != destination_count) {
      return CallError::generic(kPreparedMessage);
    }
    origin_side = prepared->origins;
    destination_side = prepared->destinations;
    // Every coordinate of both sides counts as a reused snap, e.g. 2 origins and 5 destinations
    // give 7.
    result.reused_endpoint_snaps = saturated_u32(origin_count + destination_count);
  } else {
    const bool disable = input.disable_cache.value_or(false);
    auto o = attach_matrix_side(kernel, origins, AccessRole::Origin, limit, disable);
    if (!o.ok()) return std::move(o).error();
    auto d = attach_matrix_side(kernel, destinations, AccessRole::Destination, limit, disable);
    if (!d.ok()) return std::move(d).error();
    origin_side = std::move(o).value();
    destination_side = std::move(d).value();
  }
  const street::StreetSnapshot& snapshot = *kernel.snapshot;
  auto origin_edges = edge_attachments(snapshot, origin_side, origins);
  if (!origin_edges.ok()) return std::move(origin_edges).error();
  auto destination_edges = edge_attachments(snapshot, destination_side, destinations);
  if (!destination_edges.ok()) return std::move(destination_edges).error();

  // The smaller side searches; the matrix stays origin-major either way.
  const bool reversed = origin_count > destination_count;
  const StreetCchDirection direction = reversed ? StreetCchDirection::Reverse : StreetCchDirection::Forward;
  const std::vector<MatrixAttachment>& sources = reversed ? destination_side : origin_side;
  const std::vector<MatrixAttachment>& targets = reversed ? origin_side : destination_side;
  const std::uint32_t node_count = snapshot.header().node_count;
  const street_search::StreetCchTargetGroups groups =
      build_matrix_target_groups(reversed ? origins : destinations, targets, node_count);

  // At most 100,000 cells after the pair check; every cell starts at +infinity, meaning none
  // within the bound.
  const std::size_t cells = static_cast<std::size_t>(origin_count * destination_count);
  result.distances_m.assign(cells, std::numeric_limits<double>::infinity());
  result.source_candidates = seed_count(origin_side);
  result.destination_candidates = seed_count(destination_side);

  // Checked after attachment and grouping, so a kernel without an index still fails here before
  // any query runs.
  if (!kernel.street_cch) return CallError::generic(kNoCchMessage);
  street_search::StreetCch& cch = *kernel.street_cch;
  auto buckets = street_matrix_sweeps(cch, groups.target_nodes, sources.size(), direction, limit);
  if (!buckets.ok()) return std::move(buckets).error();
  // Null when street_matrix_sweeps declined to build buckets.
  const street_search::StreetCchTargetBuckets* bucket_index = *buckets ? &**buckets : nullptr;

  std::vector<street_search::StreetCchSource> query_sources;
  std::uint64_t ready = 0;
  for (std::size_t s = 0; s < sources.size(); ++s) {
    // Reused across sources; seeds on nodes outside the snapshot's node range are dropped, as for
    // the targets.
    query_sources.clear();
    for (const SnapCandidate& seed : sources[s].seeds) {
      if (seed.node < node_count) {
        query_sources.push_back({seed.node, street_search::street_distance_units(seed.distance)});
      }
    }
    const std::vector<double> found =
        street_search::query_street_cch_targets(cch, query_sources, groups, bucket_index, direction, limit);
    for (std::size_t g = 0; g < targets.size(); ++g) {
      // Maps the query's (source, group) pair back to origin and destination indices so the matrix
      // stays origin-major.
      const std::size_t o = reversed ? g : s, d = reversed ? s : g;
      double v = found[g];
      const MatrixAttachment &from = origin_side[o], &to = destination_side[d];
      // When both ends came through the terminal overlay, a meeting node within the limit may give
      // a shorter distance than the CCH.
      if (from.attachment && to.attachment) {
        if (auto meeting = street_search::best_meeting_node(*from.attachment, to.attachment->seeds);
            meeting && meeting->first <= limit) {
          v = std::min(v, meeting->first);
        }
      }
      auto same_edge = street::matrix_same_edge_distance(snapshot, (*origin_edges)[o], (*destination_edges)[d]);
      if (!same_edge.ok()) return std::move(same_edge).error();
      // Two points on the same street edge may be nearer along that edge than through any node.
      if (*same_edge && **same_edge <= limit) v = std::min(v, **same_edge);
      double& cell = result.distances_m[o * destination_count + d];
      // Compared as values, so 0.0 and -0.0 count as the same point; such a cell is 0 even when no
      // route was found.
      if (origins[2 * o] == destinations[2 * d] && origins[2 * o + 1] == destinations[2 * d + 1]) {
        cell = 0;
        ++ready;
      } else if (std::isfinite(v)) {
        cell = v;
        // ready counts every cell set to a finite value, including the identical-coordinate cells.
        ++ready;
      }
    }
  }
  result.ready_pairs = saturated_u32(ready);
  result.query_ns = elapsed_ns(start);
  return result;
}

namespace {

// The access phase's cost so far, over both roles.
struct MatrixAccessWork {
  // Summed over both roles because the same struct is passed to both calls of
  // matrix_endpoint_access.
  std::uint64_t stop_entries = 0;
  std::uint64_t relaxed_edges = 0;
};

// One role's stop groups: one group per coordinate, in input order.
struct MatrixEndpointAccess {
  // Starts with 0 so group i spans offsets[i]..offsets[i+1] in stops and walk_seconds.
  std::vector<std::uint32_t> offsets{0};
  std::vector<std::uint32_t> stops;
  std::vector<double> walk_seconds;
  std::vector<MatrixAttachment> attachments;  // only when the direct walk reuses them
  // Counts distinct coordinates only; repeats are copied locally and never reach the cache.
  std::uint32_t cache_hits = 0;
};

struct CoordinateBits {
  std::uint64_t lon = 0, lat = 0;
  bool operator==(const CoordinateBits&) const = default;
};

struct CoordinateBitsHash {
  // Seeded from random_hash_seed per call, so bucket order differs from run to run.
  std::uint64_t seed = 0;
  std::size_t operator()(const CoordinateBits& c) const { return mix_hash(mix_hash(seed, c.lon), c.lat); }
};

// True when some pair is not a coordinate: not finite, |latitude| > 90 or |longitude| > 180.
bool coordinates_in_range(const std::vector<double>& origins, const std::vector<double>& destinations) {
  // Checks both sides with one loop; range limits apply to latitude ±90 and longitude ±180
  // inclusive.
  for (const std::vector<double>* pairs : {&origins, &destinations}) {
    for (std::size_t i = 0; i + 1 < pairs->size(); i += 2) {
      const double lon = (*pairs)[i], lat = (*pairs)[i + 1];
      if (!std::isfinite(lon) || !std::isfinite(lat) || std::fabs(lat) > 90 || std::fabs(lon) > 180) return true;
    }
  }
  return false;
}

// One access search per distinct coordinate (by bit pattern: 0.0 and -0.0 differ); a repeat
// copies the group (and attachment) of its first occurrence.
Result<MatrixEndpointAccess> matrix_endpoint_access(CoordinateKernel& kernel,
                                                    const CoordinateTimetableMatrixInput& input,
                                                    const std::vector<double>& pairs, AccessRole role,
                                                    bool reuse_attachments, MatrixAccessWork& work) {
  MatrixEndpointAccess out;
  std::unordered_map<CoordinateBits, std::size_t, CoordinateBitsHash> first_index(
      0, CoordinateBitsHash{random_hash_seed()});
  // Empty when the input gives no member stop column.
  const std::span<const std::uint32_t> member_stops =
      input.member_timetable_stops ? input.member_timetable_stops->span() : std::span<const std::uint32_t>();
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < pairs.size() / 2; ++i) {
    const double lon = pairs[2 * i], lat = pairs[2 * i + 1];
    const CoordinateBits key{std::bit_cast<std::uint64_t>(lon), std::bit_cast<std::uint64_t>(lat)};
    const auto [seen, inserted] = first_index.try_emplace(key, i);
    if (!inserted) {
      const std::size_t j = seen->second;
      // The copy is charged before it is made: if the first occurrence listed 400 stops, the
      // 83,886th repeat takes the total past 2^25 and fails.
      work.stop_entries += out.offsets[j + 1] - out.offsets[j];
      if (work.stop_entries > kMatrixStopEntryLimit) return more_than_error(kMatrixCall, kMatrixStopEntryLimit, "stops in its access groups");
      for (std::uint32_t k = out.offsets[j]; k < out.offsets[j + 1]; ++k) {
        out.stops.push_back(out.stops[k]);
        out.walk_seconds.push_back(out.walk_seconds[k]);
      }
      total += out.offsets[j + 1] - out.offsets[j];
      // attachments has one entry per coordinate when reuse is on, so index j is its first
      // occurrence.
      if (reuse_attachments) out.attachments.push_back(out.attachments[j]);
    } else {
      EndpointRoleInput request;
      request.longitude = lon;
      request.latitude = lat;
      request.maximum_walk_m = input.maximum_walk_m;
      request.walking_speed_kph = input.walking_speed_kph;
      request.access_padding_factor = input.access_padding_factor;
      request.access_overhead_seconds = input.access_overhead_seconds;
      // route_endpoint takes the role as a string.
      request.role = role == AccessRole::Origin ? "origin" : "destination";
      request.disable_cache = input.disable_cache;
      auto access = route_endpoint(kernel, request);
      if (!access.ok()) return std::move(access).error();
      // A cache hit did no street search, so only misses add relaxed edges to the budget.
      if (access->role.cache_hit) {
        ++out.cache_hits;
      } else {
        work.relaxed_edges += access->role.relaxed_edges;
        if (work.relaxed_edges > kMatrixRelaxedEdgeLimit) return more_than_error(kMatrixCall, kMatrixRelaxedEdgeLimit, "relaxed street edges");
      }
      if (reuse_attachments) {
        // Reads the frontier the role kept after route_endpoint returned; a null frontier gives an
        // empty attachment with no seeds.
        const auto& frontier = role == AccessRole::Origin ? kernel.origin_frontier : kernel.destination_frontier;
        out.attachments.push_back(frontier ? MatrixAttachment{frontier->seeds, frontier->attachment}
                                           : MatrixAttachment{});
      }
      const std::size_t before = out.stops.size();
      // The number of stops appended is measured by the size change, since the call appends to the
      // shared vectors.
      append_projected_candidates(access->role.access, member_stops, out.stops, out.walk_seconds, nullptr);
      total += out.stops.size() - before;
      work.stop_entries += out.stops.size() - before;
      if (work.stop_entries > kMatrixStopEntryLimit) return more_than_error(kMatrixCall, kMatrixStopEntryLimit, "stops in its access groups");
    }
    // Offsets are 32-bit, so a running total past 4,294,967,295 stops ends the call instead of
    // wrapping.
    if (total > 0xFFFFFFFFull) return CallError::generic(kCapacityMessage);
    out.offsets.push_back(static_cast<std::uint32_t>(total));
  }
  return out;
}

// The scan adds the walk from the last stop to the destination point after its horizon check,
// so a cell may arrive past the horizon: none by the horizon, and no journey.
void drop_arrivals_past_horizon(timetable::TimetableMatrixQueryResult& matrix, double horizon) {
  for (std::size_t cell = 0; cell < matrix.times.size(); ++cell) {
    // A time equal to the horizon is kept; later cells become +infinity and lose their journey.
    if (matrix.times[cell] <= horizon) continue;
    matrix.times[cell] = std::numeric_limits<double>::infinity();
    if (matrix.journeys) (*matrix.journeys)[cell].reset();
  }
}

}  // namespace

Result<CoordinateTimetableMatrixResult> route_endpoints_timetable_matrix(CoordinateKernel& kernel,
                                                                         timetable::TimetableKernel& timetable,
                                                                         const CoordinateTimetableMatrixInput& input) {
  const auto start = Clock::now();
  const std::optional<double>& direct_limit = input.direct_walk_maximum_m;
  // Only checked when a direct-walk limit is given; zero, negatives, NaN and infinity are refused.
  if (direct_limit && !(*direct_limit > 0 && std::isfinite(*direct_limit))) {
    return CallError::generic(kDirectWalkLimitMessage);
  }
  if (!kernel.access_profile) return CallError::generic(kProfileNotConfigured);
  const std::vector<double>& origins = input.origin_coordinates;
  const std::vector<double>& destinations = input.destination_coordinates;
  const std::uint64_t origin_count = origins.size() / 2, destination_count = destinations.size() / 2;
  // The member stop column must have one entry per member of the installed profile; no column
  // counts as zero entries.
  const std::size_t member_stops = input.member_timetable_stops ? input.member_timetable_stops->size() : 0;
  // D is tested before it divides.
  if (origin_count < 1 || destination_count < 1 || origins.size() % 2 != 0 || destinations.size() % 2 != 0 ||
      origin_count > kMaximumMatrixPairs / destination_count ||
      member_stops != kernel.access_profile->member_lons.size() || coordinates_in_range(origins, destinations)) {
    return CallError::generic(kShapeMessage);
  }
  // Reuse needs a direct-walk limit plus either a limit no longer than the access walk or no
  // terminal access graph; then the access searches' seeds replace snapping in the street matrix.
  const bool reuse = direct_limit && (*direct_limit <= input.maximum_walk_m || !kernel.terminal_access_graph);

  MatrixAccessWork work;
  // Destinations are searched first; both calls share `work`, so the budgets cap the whole matrix
  // rather than each side.
  auto destination_access = matrix_endpoint_access(kernel, input, destinations, AccessRole::Destination, reuse, work);
  if (!destination_access.ok()) return std::move(destination_access).error();
  auto origin_access = matrix_endpoint_access(kernel, input, origins, AccessRole::Origin, reuse, work);
  if (!origin_access.ok()) return std::move(origin_access).error();

  CoordinateTimetableMatrixResult result;
  // Covers validation and both access phases only; query_ns, taken at the end, covers the whole
  // call.
  result.access_ns = elapsed_ns(start);
  timetable::TimetableMatrixQueryInput query;
  query.originOffsets = std::move(origin_access->offsets);
  query.originStops = std::move(origin_access->stops);
  query.originWalkSeconds = std::move(origin_access->walk_seconds);
  // One flag per origin and, below, one per destination, all false.
  query.allowPreRideTransfers.assign(origin_count, false);
  query.destinationOffsets = std::move(destination_access->offsets);
  query.destinationStops = std::move(destination_access->stops);
  query.destinationWalkSeconds = std::move(destination_access->walk_seconds);
  query.allowPostRideTransfers = std::vector<bool>(destination_count, false);
  query.departure = input.departure;
  query.horizon = input.horizon;
  query.arriveBy = input.arrive_by;
  query.maximumBoardings = input.maximum_boardings;
  query.includeJourneys = input.include_journeys;
  auto matrix = timetable::route_matrix_csa(timetable, query);
  if (!matrix.ok()) return std::move(matrix).error();
  result.timetable = std::move(matrix).value();
  // Only depart-at queries get horizon trimming; arrive-by results are kept as route_matrix_csa
  // returns them.
  if (!input.arrive_by) drop_arrivals_past_horizon(result.timetable, input.horizon);

  if (direct_limit) {
    // The direct walk uses its own limit as the distance bound and the same cache setting as the
    // access phase.
    StreetMatrixInput walk{origins, destinations, *direct_limit, input.disable_cache};
    std::optional<PreparedMatrixAttachments> prepared;
    // The attachment vectors are moved out, leaving the access groups unusable after this point.
    if (reuse) prepared = PreparedMatrixAttachments{std::move(origin_access->attachments),
                                                    std::move(destination_access->attachments)};
    auto direct = route_street_matrix(kernel, walk, prepared ? &*prepared : nullptr);
    if (!direct.ok()) return std::move(direct).error();
    result.direct_walk = std::move(direct).value();
  }
  result.origin_cache_hits = origin_access->cache_hits;
  result.destination_cache_hits = destination_access->cache_hits;
  // An absent setting counts as caching enabled.
  result.cache_disabled = input.disable_cache.value_or(false);
  result.query_ns = elapsed_ns(start);
  return result;
}

}  // namespace kesu::coordinate
