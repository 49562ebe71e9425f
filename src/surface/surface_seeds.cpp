/*
 * Turns a street surface request's seeds into flat parallel arrays of points, start durations in
 * minutes and start walks in metres, then writes them back into the request. With member indices,
 * each entry is either a coordinate seed attached to the street or an access member expanded into
 * its own anchors and the anchors of the stops its stop links to. Without them, every entry is a
 * coordinate seed. The request is overwritten only after every seed is prepared, so a failure
 * leaves it as given.
 */
#include "surface/surface_seeds.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <unordered_map>

#include "access/endpoint_attachment.h"
#include "common/work_budget.h"
#include "street/geometry.h"

namespace kesu::surface {
namespace {

// Seed i lives at coordinates[2i] and coordinates[2i+1], durations[i] and walks[i]. permissions
// gets one flag per pushed seed only once it has been emplaced, and stays empty otherwise.
struct PreparedSeeds {
  std::vector<double> coordinates;
  std::vector<double> durations;
  std::vector<double> walks;
  std::optional<std::vector<bool>> permissions;

  void push(double lon, double lat, double duration, double walk, bool permitted) {
    coordinates.push_back(lon);
    coordinates.push_back(lat);
    durations.push_back(duration);
    walks.push_back(walk);
    if (permissions) permissions->push_back(permitted);
  }
};

// Uses the context's attachment search when one is given, else the one terminal_access_search()
// returns.
const access::TerminalAccessSearch& search_of(const SurfaceSeedContext& context) {
  return context.terminal_search != nullptr ? *context.terminal_search : access::terminal_access_search();
}

// Requires seed_member_indices to be present, which the caller checks. Rejects a length mismatch,
// any non-finite coordinate, any negative or non-finite duration, and given walking distances,
// which member seeds do not take.
bool member_arrays_consistent(const StreetSurfaceInput& r) {
  const std::size_t n = r.seed_durations_minutes.size();
  if (r.seed_member_indices->size() != n || r.seed_coordinates.size() != 2 * n) return false;
  for (const double c : r.seed_coordinates) {
    if (!std::isfinite(c)) return false;
  }
  for (const double d : r.seed_durations_minutes) {
    if (!std::isfinite(d) || d < 0) return false;
  }
  return !r.seed_walk_distances_m.has_value();
}

// The anchors of every stop, members taken in ascending order.
std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> anchors_by_stop(
    const street_search::AccessProfile& profile) {
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> map;
  // Members past the shorter of the two member arrays are ignored; members sharing a stop append
  // their anchors to one list in member order.
  const std::size_t members = std::min(profile.member_lons.size(), profile.member_stop_keys.size());
  for (std::uint32_t k = 0; k < members; ++k) {
    const auto anchors = street_search::member_anchors(profile, k);
    std::vector<std::uint32_t>& list = map[profile.member_stop_keys[k]];
    list.insert(list.end(), anchors.begin(), anchors.end());
  }
  return map;
}

Result<void> prepare_member_seeds(StreetSurfaceInput& r, const SurfaceSeedContext& context, PreparedSeeds& out) {
  if (!member_arrays_consistent(r)) return CallError::generic(kMemberSeedsInconsistent);
  const street_search::AccessProfile* profile = context.profile;
  if (profile == nullptr) return CallError::generic(kMemberSeedsNeedProfile);
  const street_search::AccessProfile& p = *profile;
  const auto stop_anchors = anchors_by_stop(p);
  // A permission list exists only when an overlay is installed.
  if (context.terminal_graph != nullptr) out.permissions.emplace();
  // Minutes per metre: at 5 km/h, 60 / 5000 = 0.012, so a 250 m attachment adds 3 minutes.
  const double m = 60 / (r.walk_speed_kph * 1000);
  const auto member_count = static_cast<std::uint64_t>(p.member_lons.size());

  for (std::size_t i = 0; i < r.seed_durations_minutes.size(); ++i) {
    const double start = r.seed_durations_minutes[i];
    const std::uint32_t k = (*r.seed_member_indices)[i];
    if (k == kCoordinateSeed) {
      auto attached =
          access::attach_surface_seed(*context.snapshot, context.terminal_graph, profile, r.seed_coordinates[2 * i],
                                      r.seed_coordinates[2 * i + 1], r.maximum_walk_m, search_of(context),
                                      context.snap_budget);
      if (!attached.ok()) return std::move(attached).error();
      // The limit is checked before each push, so the prepared seeds never exceed
      // kSurfaceSeedLimit.
      if (out.durations.size() >= kSurfaceSeedLimit) return more_than_error(kSurfaceCall, kSurfaceSeedLimit, "seeds");
      // Only the request's first seed may enter through the overlay, and only when it is a
      // coordinate seed.
      out.push(attached->lon, attached->lat, start + attached->distance_m * m, attached->distance_m, i == 0);
      continue;
    }
    // The signed cast rejects indices with the top bit set, before the bound check against the
    // member count.
    if (static_cast<std::int32_t>(k) < 0 || k >= member_count) return CallError::generic(kInvalidSurfaceMember);
    // False once the seeds are full.
    auto push_anchor = [&](std::uint32_t anchor, double seconds, double walk) {
      // Anchors beyond the walk limit (with 1e-6 m slack) or outside the anchor arrays are skipped
      // without failing. Seconds become minutes: a 90 s link from a 3 min start gives 4.5 min.
      if (walk > r.maximum_walk_m + 1e-6 || anchor >= p.anchor_lons.size()) return true;
      if (out.durations.size() >= kSurfaceSeedLimit) return false;
      out.push(p.anchor_lons[anchor], p.anchor_lats[anchor], start + seconds / 60, walk, false);
      return true;
    };
    // The member's own anchors start at its duration with no walk.
    for (const std::uint32_t anchor : street_search::member_anchors(p, k)) {
      if (!push_anchor(anchor, 0, 0)) return more_than_error(kSurfaceCall, kSurfaceSeedLimit, "seeds");
    }

    if (k >= p.member_stop_keys.size()) continue;
    const std::uint32_t stop = p.member_stop_keys[k];
    // A stop's links are the range from offsets[stop] up to offsets[stop + 1]; the 64-bit sum
    // keeps a stop of UINT32_MAX from wrapping.
    if (std::uint64_t{stop} + 1 >= p.linked_access_offsets.size()) continue;
    for (std::uint32_t e = p.linked_access_offsets[stop]; e < p.linked_access_offsets[stop + 1]; ++e) {
      if (e >= p.linked_access_edges.size()) break;
      const street_search::LinkedAccessEdge& edge = p.linked_access_edges[e];
      double walk = edge.path_distance_m;
      // A negative or NaN path distance falls back to the great-circle distance between the two
      // stops, using the cosine of the first stop's latitude.
      if (!(walk >= 0)) {
        if (stop >= p.stop_lats.size() || edge.to_stop >= p.stop_lats.size()) continue;
        const double lat = p.stop_lats[stop];
        walk = street::haversine_m(lat, p.stop_lons[stop], std::cos(lat * street::kRadiansPerDegree),
                                   p.stop_lats[edge.to_stop], p.stop_lons[edge.to_stop]);
      }
      const auto target = stop_anchors.find(edge.to_stop);
      // A linked stop with no anchors adds nothing.
      if (target == stop_anchors.end()) continue;
      for (const std::uint32_t anchor : target->second) {
        if (!push_anchor(anchor, edge.min_duration_seconds, walk)) return more_than_error(kSurfaceCall, kSurfaceSeedLimit, "seeds");
      }
    }
  }
  return {};
}

Result<void> prepare_coordinate_seeds(StreetSurfaceInput& r, const SurfaceSeedContext& context, PreparedSeeds& out) {
  const std::size_t n = r.seed_durations_minutes.size();
  // Each coordinate seed yields exactly one prepared seed, so the count is checked once, before
  // any attachment.
  if (n > kSurfaceSeedLimit) return more_than_error(kSurfaceCall, kSurfaceSeedLimit, "seeds");
  const double m = 60 / (r.walk_speed_kph * 1000);
  for (std::size_t i = 0; i < n; ++i) {
    const double start = r.seed_durations_minutes[i];
    // A given walk is carried and the attachment's distance added: 200 m given plus 40 m snapped
    // is 240 m.
    const double walk = r.seed_walk_distances_m ? (*r.seed_walk_distances_m)[i] : 0.0;
    auto attached = access::attach_surface_seed(*context.snapshot, context.terminal_graph, context.profile,
                                                r.seed_coordinates[2 * i], r.seed_coordinates[2 * i + 1],
                                                r.maximum_walk_m, search_of(context), context.snap_budget);
    if (!attached.ok()) return std::move(attached).error();
    // Coordinate seeds never get permission flags; the list is never emplaced on this path.
    out.push(attached->lon, attached->lat, start + attached->distance_m * m, walk + attached->distance_m, false);
  }
  return {};
}

}  // namespace

Result<std::optional<std::vector<bool>>> prepare_surface_seeds(StreetSurfaceInput& request,
                                                               const SurfaceSeedContext& context) {
  PreparedSeeds prepared;
  if (request.seed_member_indices) {
    if (auto done = prepare_member_seeds(request, context, prepared); !done.ok()) return std::move(done).error();
  } else {
    const std::size_t n = request.seed_durations_minutes.size();
    // Mismatched arrays are left for the request checks to report.
    if (request.seed_coordinates.size() != 2 * n) return std::optional<std::vector<bool>>{};
    if (request.seed_walk_distances_m && request.seed_walk_distances_m->size() != n) {
      return CallError::generic(kSurfaceWalksInconsistent);
    }
    if (auto done = prepare_coordinate_seeds(request, context, prepared); !done.ok()) return std::move(done).error();
  }
  // Reached only when preparation succeeded; afterwards the walks are always present.
  request.seed_coordinates = std::move(prepared.coordinates);
  request.seed_durations_minutes = std::move(prepared.durations);
  request.seed_walk_distances_m = std::move(prepared.walks);
  // Empty unless member seeds met an installed overlay.
  return std::move(prepared.permissions);
}

}  // namespace kesu::surface
