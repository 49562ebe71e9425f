/*
 * Snaps a coordinate to street nodes. Grid cells around the point supply the nodes within 160 m by
 * great-circle distance, the long-edge index adds the ends of long edges passing nearby, and each
 * candidate's flagged edges are projected onto in a local planar frame. snap_coordinate keeps the
 * nearest grid node, restricted to allowed components within kFilteredNodeRadiusM when a
 * ComponentSet is given, and the best allowed projection. It answers the projection's two ends
 * with their costs when that projection is strictly closer, else the node. SnapScratch carries
 * buffers between calls; VisitedNodes, an open-addressed set, marks candidates whose edges were
 * already projected.
 */
#include "street/snapping.h"

#include <cmath>

namespace kesu::street {
namespace {

constexpr double kHalfWindowLatDegrees = 0.0014469947727313835;  // 160 m at 110.574 km per degree
constexpr double kAngularRadius160 = 2.511376220356186e-5;      // 0.16 / 6371.0088 radians
constexpr double kRadiusSquaredM2 = 40589753129677.44;          // R^2
constexpr double kPi = 3.14159265358979323846;
constexpr std::uint32_t kNoNode = 0xFFFFFFFF;  // never a node id: node counts are below 2^32

// Removes entries whose node equals the node of the entry before them.
void drop_repeated_nodes(std::vector<SnapCandidate>& candidates) {
  // Only neighbouring repeats are merged, keeping the first, so callers sort before calling it.
  candidates.erase(std::unique(candidates.begin(), candidates.end(),
                               [](const SnapCandidate& a, const SnapCandidate& b) { return a.node == b.node; }),
                   candidates.end());
}

// Grid rows (or columns) of [low, high] clamped to [0, count - 1]; empty when first > last.
void window_range(double low, double high, double origin, double cell, std::uint64_t count, std::int64_t& first,
                  std::int64_t& last) {
  // Floors both ends to cells and clamps: with count 10, a window past the top gives last 9; one
  // wholly below the grid gives last -1 and first 0, so it reads as empty.
  first = std::max<std::int64_t>(floor_to_i64((low - origin) / cell), 0);
  last = std::max<std::int64_t>(std::min<std::int64_t>(floor_to_i64((high - origin) / cell),
                                                       static_cast<std::int64_t>(count) - 1),
                                -1);
}

// Appends the grid nodes within 160 m of (lon, lat) with their great-circle distances, once
// `budget` (if any) has been charged the entries of the cells the window covers; false, with
// nothing appended, when that passes its limit.
bool gather_grid_nodes(const SnapshotHeader& h, std::span<const double> lats, std::span<const double> lons,
                       std::span<const std::uint32_t> spatial_offsets, double lon, double lat, double cos_lat,
                       SnapBudget* budget, std::vector<SnapCandidate>& out) {
  if (h.spatial_rows == 0 || h.spatial_columns == 0) {
    return true;  // no cells
  }
  const double phi = lat * kRadiansPerDegree;
  // Half-width in longitude is 0.16 km over the km per degree at this latitude, with that scale
  // floored at 1 so the window stays bounded near the poles.
  const double dlon = 0.16 / std::max(std::abs(cos_lat) * kKmPerDegreeLongitude, 1.0);
  const double dlat = kHalfWindowLatDegrees;
  std::int64_t first_row, last_row, first_column, last_column;
  window_range(lat - dlat, lat + dlat, h.spatial_min_lat, h.spatial_cell_degrees, h.spatial_rows, first_row, last_row);
  window_range(lon - dlon, lon + dlon, h.spatial_min_lon, h.spatial_cell_degrees, h.spatial_columns, first_column,
               last_column);
  if (first_row > last_row || first_column > last_column) {
    return true;
  }
  const auto columns = static_cast<std::int64_t>(h.spatial_columns);
  // The cells of one row hold consecutive node ids: one range per row.
  auto row_range = [&](std::int64_t row) {
    // Cells are row-major, so a row's window cells are contiguous and one offset pair bounds their
    // nodes; spatial_offsets needs rows * columns + 1 entries.
    return std::pair{spatial_offsets[static_cast<std::size_t>(row * columns + first_column)],
                     spatial_offsets[static_cast<std::size_t>(row * columns + last_column + 1)]};
  };
  if (budget != nullptr) {
    // The whole window is charged before any node is examined, so a refused call appends nothing.
    std::uint64_t entries = 0;
    for (std::int64_t row = first_row; row <= last_row; ++row) {
      const auto [begin, end] = row_range(row);
      entries += end - begin;
    }
    if (!budget->grid_entries.spend(entries)) return false;
  }
  // k is the cosine of the highest latitude within 160 m, capped at the pole and floored at 0; it
  // scales longitude in the cheap planar test, a coarse filter ahead of haversine_m.
  const double k = std::max(std::cos(std::min(std::abs(phi) + kAngularRadius160, kPi / 2)), 0.0);
  const double lat_low = lat - dlat, lat_high = lat + dlat, lon_low = lon - dlon, lon_high = lon + dlon;
  for (std::int64_t row = first_row; row <= last_row; ++row) {
    const auto [begin, end] = row_range(row);
    for (std::uint32_t n = begin; n < end; ++n) {
      const double node_lat = lats[n], node_lon = lons[n];
      // The window is a box; this drops nodes outside it. Negated comparisons also skip a NaN
      // coordinate.
      if (!(node_lat >= lat_low && node_lat <= lat_high && node_lon >= lon_low && node_lon <= lon_high)) {
        continue;
      }
      const double dphi = (node_lat - lat) * kRadiansPerDegree;
      double dlambda = std::abs(node_lon - lon) * kRadiansPerDegree;
      // A longitude difference past pi is taken the short way round.
      if (dlambda > kPi) dlambda = 2 * kPi - dlambda;
      const double kdlambda = k * dlambda;
      // 25600 is 160 m squared.
      if ((dphi * dphi + kdlambda * kdlambda) * kRadiusSquaredM2 > 25600.0) {
        continue;
      }
      const double d = haversine_m(lat, lon, cos_lat, node_lat, node_lon);
      if (d <= kNodeSearchRadiusM) {
        out.push_back({d, n});
      }
    }
  }
  return true;
}

}  // namespace

namespace {

// Insertion sort from position `sorted` on: cheap for short lists and for a sorted list with a
// few entries appended.
void insert_sorted_from(std::vector<SnapCandidate>& candidates, std::size_t sorted) {
  // Starts at 1 at least, since one entry is already sorted; each item shifts left past entries it
  // precedes.
  for (std::size_t i = std::max<std::size_t>(sorted, 1); i < candidates.size(); ++i) {
    const SnapCandidate item = candidates[i];
    std::size_t j = i;
    for (; j > 0 && snap_order_less(item, candidates[j - 1]); --j) candidates[j] = candidates[j - 1];
    candidates[j] = item;
  }
}

// Sorts a list whose first `sorted` entries are already in snap order.
void sort_appended(std::vector<SnapCandidate>& candidates, std::size_t sorted) {
  // Insertion sort when the list has at most 16 entries or at most 8 were appended; e.g. 40 grid
  // nodes plus 4 long-edge ends take insertion, 40 plus 20 a full sort.
  if (candidates.size() <= 16 || candidates.size() - sorted <= 8) {
    insert_sorted_from(candidates, sorted);
  } else {
    std::sort(candidates.begin(), candidates.end(),
              [](const SnapCandidate& a, const SnapCandidate& b) { return snap_order_less(a, b); });
  }
}

}  // namespace

void sort_snap_candidates(std::vector<SnapCandidate>& candidates) { sort_appended(candidates, 0); }

// ---- visited nodes -------------------------------------------------------------------

void VisitedNodes::reset(std::size_t expected) {
  // The table is a power of two, at least 16 and at least twice expected, keeping at least half
  // its slots empty; e.g. expected 20 gives 64. A large enough table is cleared, not reallocated.
  std::size_t size = 16;
  while (size < 2 * expected) size *= 2;
  if (slots_.size() < size) {
    slots_.assign(size, kEmpty);
  } else {
    std::fill(slots_.begin(), slots_.end(), kEmpty);
  }
  // 64 minus log2 of the table size, for slot_of; e.g. 64 slots give 58.
  shift_ = 64 - static_cast<unsigned>(std::countr_zero(slots_.size()));
  size_ = 0;
}

bool VisitedNodes::contains(std::uint32_t node) const {
  // Also guards an empty table, whose mask would wrap.
  if (size_ == 0) return false;
  const std::size_t mask = slots_.size() - 1;
  // Linear probing stops at the node or an empty slot; insert keeps at least half the slots empty,
  // so the loop ends.
  for (std::size_t s = slot_of(node);; s = (s + 1) & mask) {
    if (slots_[s] == node) return true;
    if (slots_[s] == kEmpty) return false;
  }
}

void VisitedNodes::insert(std::uint32_t node) {
  // Grows when one more node would pass half the slots, and on an empty table.
  if (slots_.empty() || 2 * (size_ + 1) > slots_.size()) {
    // More nodes than reserved for: rehash into a table twice as large.
    std::vector<std::uint32_t> old;
    old.swap(slots_);
    // reset(old size) gives at least twice the old size; an empty table becomes 16 slots.
    // Reinserting cannot trigger growth again.
    reset(std::max<std::size_t>(old.size(), 8));
    for (std::uint32_t n : old) {
      if (n != kEmpty) insert(n);
    }
  }
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t s = slot_of(node);; s = (s + 1) & mask) {
    // Inserting a node already present changes nothing.
    if (slots_[s] == node) return;
    if (slots_[s] == kEmpty) {
      slots_[s] = node;
      ++size_;
      return;
    }
  }
}

// ---- components ----------------------------------------------------------------------

ComponentSet::ComponentSet(std::vector<std::int32_t> ids) : ids_(std::move(ids)) {
  // Sorted and deduplicated, so repeated ids collapse to one.
  std::sort(ids_.begin(), ids_.end());
  ids_.erase(std::unique(ids_.begin(), ids_.end()), ids_.end());
}

bool edge_in_allowed_components(const EdgeProjection& projection, const ComponentSet* allowed,
                                std::span<const std::int32_t> component_by_node) {
  // A null set allows every edge; otherwise both ends must map to allowed components.
  return allowed == nullptr || (allowed->contains(component_by_node[projection.source]) &&
                                allowed->contains(component_by_node[projection.target]));
}

// ---- projection ----------------------------------------------------------------------

Result<void> project_onto_candidate_edges(const StreetSnapshot& snapshot, std::span<const std::uint8_t> flags,
                                          std::span<const SnapCandidate> candidates, VisitedNodes& visited,
                                          std::vector<EdgeProjection>& projections, double lon, double lat) {
  auto graph = street_graph_view(snapshot);
  if (!graph.ok()) return std::move(graph).error();
  const auto &lats = graph->node_lats, &lons = graph->node_lons, &distances = graph->edge_distances;
  const auto &offsets = graph->edge_offsets, &targets = graph->edge_targets;
  projections.clear();
  // Local plane in km centred on the point, longitude scaled at the point's latitude; u's offset
  // is computed once per candidate.
  const double kx = std::cos(lat * kRadiansPerDegree) * kKmPerDegreeLongitude, ky = kKmPerDegreeLatitude;
  for (const SnapCandidate& candidate : candidates) {
    const std::uint32_t u = candidate.node;
    const double xu = kx * (lons[u] - lon), yu = ky * (lats[u] - lat);
    std::uint32_t previous = kNoNode;
    for (std::uint32_t e = offsets[u]; e < offsets[u + 1]; ++e) {
      const std::uint32_t v = targets[e];
      // A parallel edge right after its twin is skipped as the twin was, or projects exactly
      // as the twin did and loses the tie to it: a bundle of parallel edges costs one look each.
      if (flags[e] == 0 || v == previous) {
        continue;
      }
      previous = v;
      // v's own edges were already projected as a candidate, so this edge is not looked at again
      // from u.
      if (visited.contains(v)) {
        continue;
      }
      const double dx = kx * (lons[v] - lon) - xu, dy = ky * (lats[v] - lat) - yu;
      const double length2 = dx * dx + dy * dy;
      if (length2 <= 0) {
        continue;
      }
      // t places the foot of the perpendicular from the point along u to v; outside [0, 1] or NaN,
      // the foot misses the segment. E.g. xu = -1, yu = 1, dx = 2, dy = 0 give t = 0.5 and d =
      // 1000 m.
      const double t = -(xu * dx + yu * dy) / length2;
      if (!(t >= 0 && t <= 1)) {
        continue;
      }
      const double fx = xu + t * dx, fy = yu + t * dy;
      const double d = std::sqrt(fx * fx + fy * fy) * 1000;
      if (d > kProjectionRadiusM) {
        continue;
      }
      const double length = distances[e];
      // Each end's cost is the perpendicular distance plus its share of the stored edge length;
      // e.g. d 12, t 0.25, length 100 give 37 from the source and 87 from the target.
      projections.push_back({d + t * length, u, d + (1 - t) * length, v, d, e, t});
    }
    visited.insert(u);
  }
  return {};
}

std::optional<EdgeProjection> best_edge_projection(std::span<const EdgeProjection> projections,
                                                   const ComponentSet* allowed,
                                                   std::span<const std::int32_t> component_by_node) {
  std::optional<EdgeProjection> best;
  for (const EdgeProjection& p : projections) {
    if (!edge_in_allowed_components(p, allowed, component_by_node)) {
      continue;
    }
    if (!best) {
      best = p;
      continue;
    }
    // Distances compare through total_order_key; equal keys fall back to the lower end id, then
    // the higher, and an exact tie keeps the earlier projection.
    const std::int64_t kp = total_order_key(p.distance), kb = total_order_key(best->distance);
    const std::uint32_t p_low = std::min(p.source, p.target), b_low = std::min(best->source, best->target);
    const std::uint32_t p_high = std::max(p.source, p.target), b_high = std::max(best->source, best->target);
    if (kp < kb || (kp == kb && (p_low < b_low || (p_low == b_low && p_high < b_high)))) {
      best = p;
    }
  }
  return best;
}

// ---- snapping ------------------------------------------------------------------------

Result<SnapResult> snap_coordinate(const StreetSnapshot& snapshot, std::span<const std::uint8_t> flags,
                                   SnapScratch& scratch, const ComponentSet* allowed, double lon, double lat,
                                   SnapBudget* budget) {
  if (!std::isfinite(lon) || !std::isfinite(lat)) {
    return CallError::generic("Coordinate longitude and latitude must be finite.");
  }
  std::vector<SnapCandidate>& candidates = scratch.candidates;
  candidates.clear();
  auto lats = float64_array_view(snapshot, "nodeLats");
  if (!lats.ok()) return std::move(lats).error();
  auto lons = float64_array_view(snapshot, "nodeLons");
  if (!lons.ok()) return std::move(lons).error();
  auto spatial_offsets = uint32_array_view(snapshot, "spatialOffsets");
  if (!spatial_offsets.ok()) return std::move(spatial_offsets).error();

  const double cos_lat = std::cos(lat * kRadiansPerDegree);
  if (!gather_grid_nodes(snapshot.header(), *lats, *lons, *spatial_offsets, lon, lat, cos_lat, budget, candidates)) {
    // budget is non-null here: gather_grid_nodes returns false only after charging it.
    return more_than_error(budget->call, budget->grid_entries.limit, kSnapGridEntries);
  }
  sort_snap_candidates(candidates);

  auto components = component_by_node_view(snapshot);
  if (!components.ok()) return std::move(components).error();

  std::optional<SnapCandidate> chosen;
  // Relies on the sort above: without a filter the first candidate is nearest; with one, the first
  // allowed node within kFilteredNodeRadiusM.
  if (allowed == nullptr) {
    if (!candidates.empty()) chosen = candidates.front();
  } else {
    for (const SnapCandidate& c : candidates) {
      if (c.distance <= kFilteredNodeRadiusM && allowed->contains((*components)[c.node])) {
        chosen = c;
        break;
      }
    }
  }

  // The ends of long edges near the point, at their great-circle distances however far.
  const std::size_t grid_count = candidates.size();
  const SnapshotHeader& h = snapshot.header();
  // chosen is already fixed from grid nodes; the long-edge ends added here only serve as sources
  // for projection.
  snapshot.long_edge_index().query(
      {h.spatial_min_lat, h.spatial_min_lon, h.spatial_cell_degrees}, lon, lat, [&](std::uint64_t packed) {
        for (const std::uint32_t n : {static_cast<std::uint32_t>(packed), static_cast<std::uint32_t>(packed >> 32)}) {
          candidates.push_back({haversine_m(lat, lon, cos_lat, (*lats)[n], (*lons)[n]), n});
        }
      });
  sort_appended(candidates, grid_count);
  // A node found both by the grid and as a long-edge end is removed when its copies end up
  // adjacent.
  drop_repeated_nodes(candidates);

  // Sized for every candidate, so inserting them all never rehashes.
  scratch.visited.reset(candidates.size());
  if (auto projected = project_onto_candidate_edges(snapshot, flags, candidates, scratch.visited,
                                                    scratch.projections, lon, lat);
      !projected.ok()) {
    return std::move(projected).error();
  }
  const std::optional<EdgeProjection> best = best_edge_projection(scratch.projections, allowed, *components);

  SnapResult result;
  // The projection wins only when strictly closer than the chosen node; with neither, the result
  // stays empty.
  if (best && (!chosen || best->distance < chosen->distance)) {
    result.candidates = {{best->source_cost, best->source}, {best->target_cost, best->target}};
    result.projection = best;
  } else if (chosen) {
    result.candidates = {*chosen};
  }
  // Orders the two projection ends and drops one when both name the same node.
  sort_snap_candidates(result.candidates);
  drop_repeated_nodes(result.candidates);
  return result;
}

Result<std::vector<SnapCandidate>> snap_point(const StreetSnapshot& snapshot, std::span<const std::uint8_t> flags,
                                              double lon, double lat, SnapBudget* budget) {
  // A fresh scratch per call, with no component filter; only the candidates are returned.
  SnapScratch scratch;
  auto snapped = snap_coordinate(snapshot, flags, scratch, nullptr, lon, lat, budget);
  if (!snapped.ok()) return std::move(snapped).error();
  return std::move(snapped.value().candidates);
}

}  // namespace kesu::street
