#include "street_search/local_search.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "street/geometry.h"

namespace kesu::street_search {
namespace {

constexpr std::uint32_t kNone = 0xFFFFFFFF;
constexpr double kInfinity = std::numeric_limits<double>::infinity();

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  const std::uint64_t sum = std::uint64_t{a} + b;
  return sum > kNone ? kNone : static_cast<std::uint32_t>(sum);
}

// Advances a generation; on wrap-around the stamps are zeroed and counting restarts at 1, so a
// stale stamp never equals a live generation.
std::uint32_t advance_generation(std::uint32_t generation, std::vector<std::uint32_t>& stamps) {
  if (generation == kNone) {
    std::fill(stamps.begin(), stamps.end(), 0u);
    return 1;
  }
  return generation + 1;
}

// floor(value) as an unsigned 64-bit number, saturating (NaN and negatives give 0).
std::uint64_t floor_to_u64(double value) {
  const double f = std::floor(value);
  if (!(f > 0)) return 0;
  if (f >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(f);
}

// The first grid row (or column) of the window: the cell of `low`, at least 0, then one more.
std::uint64_t window_first(double low, double origin, double cell) {
  const std::uint64_t first = floor_to_u64(std::fmax(std::floor((low - origin) / cell), 0.0));
  return first == 0 ? 0 : first - 1;
}

// The last grid row (or column) of the window: the cell of `high` clamped to -1 .. count - 1,
// then one more, at most count - 1 (so -1 when the grid has no rows).
std::int64_t window_last(double high, double origin, double cell, std::uint64_t count) {
  const double top = count == 0 ? 0.0 : static_cast<double>(count - 1);
  const double f = std::floor((high - origin) / cell);
  const double clamped = f != f ? f : std::clamp(f, -1.0, top);
  const std::int64_t last = street::floor_to_i64(clamped) + 1;
  return std::min(last, static_cast<std::int64_t>(count) - 1);
}

// The requested members a search may still improve, with their bounds: a member with a best walk
// is final once best <= t + floor (its least snap distance), so it waits in a heap keyed by
// best - floor. Closing the final members and finding the least bound of the others cost a
// logarithm each instead of a pass over every member still open, which with thousands of
// members in reach made a search quadratic in them.
class PendingMembers {
 public:
  PendingMembers(const MemberTargets& targets, const std::vector<double>& best)
      : floors_(targets.snap_floors_m), best_(best), open_(targets.members.size(), 0) {
    for (const std::uint32_t j : targets.pending) {
      open_[j] = 1;
      ++count_;
      widest_floor_ = std::fmax(widest_floor_, std::abs(floors_[j]));
    }
  }

  bool empty() const { return count_ == 0; }

  // Position j has a new best.
  void improved(std::uint32_t j) {
    if (open_[j] != 0) push({best_[j] - floors_[j], best_[j], j});
  }

  // Closes every open position with a finite best <= t + floor. best - floor is that condition
  // moved across, where rounding may differ by a few units in the last place: entries up to a
  // margin above t are tested exactly, and those still open go back.
  void close_final(double t) {
    const double margin = 1e-9 * (std::abs(t) + widest_floor_ + 1);
    held_.clear();
    while (!heap_.empty() && heap_.front().key <= t + margin) {
      std::pop_heap(heap_.begin(), heap_.end(), later);
      const Entry e = heap_.back();
      heap_.pop_back();
      if (!current(e)) continue;
      if (e.best <= t + floors_[e.position]) {
        open_[e.position] = 0;
        --count_;
      } else {
        held_.push_back(e);
      }
    }
    for (const Entry& e : held_) push(e);
  }

  // The least best - floor among the open positions with a best, +infinity when there is none.
  double least_bound() {
    while (!heap_.empty() && !current(heap_.front())) {
      std::pop_heap(heap_.begin(), heap_.end(), later);
      heap_.pop_back();
    }
    return heap_.empty() ? kInfinity : heap_.front().key;
  }

 private:
  struct Entry {
    double key;   // best - floor
    double best;  // the best it was made from; an entry whose best has moved on is stale
    std::uint32_t position;
  };
  static bool later(const Entry& a, const Entry& b) { return a.key > b.key; }
  bool current(const Entry& e) const { return open_[e.position] != 0 && e.best == best_[e.position]; }
  void push(const Entry& e) {
    heap_.push_back(e);
    std::push_heap(heap_.begin(), heap_.end(), later);
  }

  const std::vector<double>& floors_;
  const std::vector<double>& best_;
  std::vector<std::uint8_t> open_;
  std::size_t count_ = 0;
  double widest_floor_ = 0;
  std::vector<Entry> heap_;
  std::vector<Entry> held_;
};

template <bool kForward>
std::optional<ChainSegment> relax_chain(const SearchGraph& g, const LocalSearchWorkspace& w, std::uint32_t node,
                                        std::uint32_t e, double t, double maximum_walk_m) {
  // Forward walks out-edges; backward walks in-edges (the same chain rule holds both ways).
  const auto& offsets = kForward ? g.edge_offsets : g.reverse_offsets;
  const auto& heads = kForward ? g.edge_targets : g.reverse_sources;
  auto length = [&](std::uint32_t position) {
    return g.edge_distances[kForward ? position : g.reverse_edge_indices[position]];
  };
  double d = t + length(e);
  if (d > maximum_walk_m) return std::nullopt;
  std::uint32_t current = heads[e], previous = node;
  std::uint32_t edge_count = 1, interior_count = 0;
  const std::uint64_t edge_limit = g.edge_targets.size();
  for (;;) {
    const std::uint64_t slot = window_slot(w, current);
    if (slot == kOutsideWindow || w.target_stamps[slot] == w.target_generation) break;
    // A chain node: two out-edges to two different nodes, and in-edges from exactly those two.
    const std::uint32_t out = g.edge_offsets[current], in = g.reverse_offsets[current];
    if (g.edge_offsets[current + 1] - out != 2 || g.reverse_offsets[current + 1] - in != 2) break;
    const std::uint32_t a = g.edge_targets[out], b = g.edge_targets[out + 1];
    const std::uint32_t p = g.reverse_sources[in], q = g.reverse_sources[in + 1];
    if (a == b || !((p == a && q == b) || (p == b && q == a))) break;
    const std::uint32_t first = offsets[current];
    const std::uint32_t next = heads[first] != previous ? first : first + 1;
    d += length(next);
    if (d > maximum_walk_m) return std::nullopt;
    edge_count = saturating_add(edge_count, 1);
    interior_count = saturating_add(interior_count, 1);
    if (edge_count > edge_limit) return std::nullopt;  // a ring of chain nodes
    previous = current;
    current = heads[next];
  }
  // The node that follows the segment's first node in walking direction.
  const std::uint32_t via = kForward ? g.edge_targets[e] : previous;
  return ChainSegment{d, current, via, edge_count, interior_count};
}

void set_target(LocalSearchWorkspace& w, std::uint32_t node) {
  const std::uint64_t slot = window_slot(w, node);
  if (slot != kOutsideWindow) w.target_stamps[slot] = w.target_generation;
}

bool hit_less(double da, std::uint32_t ma, double db, std::uint32_t mb) {
  const std::int64_t ka = street::total_order_key(da), kb = street::total_order_key(db);
  return ka != kb ? ka < kb : ma < mb;
}

}  // namespace

bool search_label_less(const SearchLabel& a, const SearchLabel& b) {
  const std::int64_t pa = street::total_order_key(a.priority), pb = street::total_order_key(b.priority);
  if (pa != pb) return pa < pb;
  const std::int64_t da = street::total_order_key(a.distance), db = street::total_order_key(b.distance);
  if (da != db) return da < db;
  return a.node < b.node;
}

void push_street_label(std::vector<SearchLabel>& heap, const SearchLabel& label) {
  heap.push_back(label);
  std::size_t i = heap.size() - 1;
  while (i > 0) {
    const std::size_t parent = (i - 1) / 2;
    if (!search_label_less(label, heap[parent])) break;
    heap[i] = heap[parent];
    i = parent;
  }
  heap[i] = label;
}

std::optional<SearchLabel> pop_street_label(std::vector<SearchLabel>& heap) {
  if (heap.empty()) return std::nullopt;
  const SearchLabel top = heap.front();
  const SearchLabel last = heap.back();
  heap.pop_back();
  const std::size_t n = heap.size();
  if (n > 0) {
    std::size_t i = 0;
    for (;;) {
      std::size_t child = 2 * i + 1;
      if (child >= n) break;
      if (child + 1 < n && search_label_less(heap[child + 1], heap[child])) ++child;
      if (!search_label_less(heap[child], last)) break;
      heap[i] = heap[child];
      i = child;
    }
    heap[i] = last;
  }
  return top;
}

void reserve_local_search_workspace(LocalSearchWorkspace& w, std::uint64_t slots) {
  if (w.distances.size() >= slots) return;
  w.distances.resize(slots, 0.0);
  w.seed_offsets.resize(slots, 0.0);
  w.search_stamps.resize(slots, 0);
  w.predecessors.resize(slots, kNone);
  w.vias.resize(slots, kNone);
  w.target_stamps.resize(slots, 0);
}

Result<std::uint32_t> open_local_search_window(LocalSearchWorkspace& w, const street::StreetSnapshot& snapshot,
                                               double lon, double lat, double maximum_walk_m) {
  auto spatial = street::uint32_array_view(snapshot, "spatialOffsets");
  if (!spatial.ok()) return std::move(spatial).error();
  const street::SnapshotHeader& h = snapshot.header();
  const double radius_km = (maximum_walk_m + kWindowMarginM) / 1000;
  const double km_per_degree_lon =
      std::fmax(std::abs(std::cos(lat * street::kRadiansPerDegree)) * street::kKmPerDegreeLongitude, 1.0);
  const double dlat = radius_km / street::kKmPerDegreeLatitude, dlon = radius_km / km_per_degree_lon;
  const std::uint64_t row_min = window_first(lat - dlat, h.spatial_min_lat, h.spatial_cell_degrees);
  const std::uint64_t column_min = window_first(lon - dlon, h.spatial_min_lon, h.spatial_cell_degrees);
  const std::int64_t row_max = window_last(lat + dlat, h.spatial_min_lat, h.spatial_cell_degrees, h.spatial_rows);
  const std::int64_t column_max =
      window_last(lon + dlon, h.spatial_min_lon, h.spatial_cell_degrees, h.spatial_columns);

  w.window_ranges.clear();
  w.window_size = 0;
  const bool empty = row_max < 0 || column_max < 0 || row_min > static_cast<std::uint64_t>(row_max) ||
                     column_min > static_cast<std::uint64_t>(column_max);
  if (!empty) {
    // Nodes are numbered cell by cell, row by row: every cell between the corner cells is one
    // run of ids, though the middle rows hold cells outside the column bounds.
    const std::uint64_t first_cell = row_min * h.spatial_columns + column_min;
    const std::uint64_t end_cell = static_cast<std::uint64_t>(row_max) * h.spatial_columns +
                                   static_cast<std::uint64_t>(column_max) + 1;
    const std::uint32_t first = (*spatial)[first_cell], end = (*spatial)[end_cell];
    if (end > first) {
      w.window_ranges.push_back({0, first, end});
      w.window_size = end - first;
    }
  }
  if (w.distances.size() < w.window_size) reserve_local_search_workspace(w, w.window_size);
  w.search_generation = advance_generation(w.search_generation, w.search_stamps);
  w.target_generation = advance_generation(w.target_generation, w.target_stamps);
  w.local_heap.clear();
  w.path_heap.clear();
  return w.search_generation;
}

Result<MemberTargets> stamp_member_snap_targets(const street::StreetSnapshot& snapshot, LocalSearchWorkspace& w,
                                               const AccessProfile& profile,
                                               std::span<const std::uint32_t> members,
                                               std::span<const street::SnapCandidate> seeds) {
  auto components = street::component_by_node_view(snapshot);
  if (!components.ok()) return std::move(components).error();
  std::vector<std::int32_t> reached;
  reached.reserve(seeds.size());
  for (const street::SnapCandidate& seed : seeds) {
    if (seed.node < components->size()) reached.push_back((*components)[seed.node]);
  }
  std::sort(reached.begin(), reached.end());
  reached.erase(std::unique(reached.begin(), reached.end()), reached.end());
  auto in_reach = [&](std::uint32_t node) {
    return node < components->size() && std::binary_search(reached.begin(), reached.end(), (*components)[node]);
  };

  const std::size_t member_count = profile.member_lons.size();
  if (w.member_stamps.size() != member_count) {
    w.member_stamps.assign(member_count, 0);
    w.member_slots.assign(member_count, 0);
    w.member_generation = 1;
  } else {
    w.member_generation = advance_generation(w.member_generation, w.member_stamps);
  }

  MemberTargets targets;
  targets.members.assign(members.begin(), members.end());
  targets.snap_floors_m.assign(members.size(), kInfinity);
  for (std::uint32_t j = 0; j < members.size(); ++j) {
    const std::uint32_t m = members[j];
    if (m >= member_count) continue;  // never requested by the callers; no target then
    double& floor = targets.snap_floors_m[j];
    for (const std::uint32_t anchor : member_anchors(profile, m)) {
      for (const AnchorSnap& snap : profile.anchor_snaps[anchor]) {
        if (!in_reach(snap.node)) continue;
        set_target(w, snap.node);
        targets.target_nodes.push_back(snap.node);
        floor = std::fmin(floor, snap.distance_m);
      }
    }
    if (std::isfinite(floor)) {
      w.member_stamps[m] = w.member_generation;
      w.member_slots[m] = j;
      targets.pending.push_back(j);
    }
  }
  std::sort(targets.target_nodes.begin(), targets.target_nodes.end());
  targets.target_nodes.erase(std::unique(targets.target_nodes.begin(), targets.target_nodes.end()),
                             targets.target_nodes.end());
  return targets;
}

Result<SearchGraph> search_graph(const street::StreetSnapshot& snapshot) {
  SearchGraph g;
  auto u32 = [&](const char* name, std::span<const std::uint32_t>& out) -> Result<void> {
    auto view = street::uint32_array_view(snapshot, name);
    if (!view.ok()) return std::move(view).error();
    out = *view;
    return {};
  };
  if (auto r = u32("edgeOffsets", g.edge_offsets); !r.ok()) return std::move(r).error();
  if (auto r = u32("edgeTargets", g.edge_targets); !r.ok()) return std::move(r).error();
  auto distances = street::float64_array_view(snapshot, "edgeDistances");
  if (!distances.ok()) return std::move(distances).error();
  g.edge_distances = *distances;
  if (auto r = u32("reverseOffsets", g.reverse_offsets); !r.ok()) return std::move(r).error();
  if (auto r = u32("reverseSources", g.reverse_sources); !r.ok()) return std::move(r).error();
  if (auto r = u32("reverseEdgeIndices", g.reverse_edge_indices); !r.ok()) return std::move(r).error();
  return g;
}

std::optional<ChainSegment> relax_forward_street_edges(const SearchGraph& g, const LocalSearchWorkspace& w,
                                                       std::uint32_t node, std::uint32_t e, double t,
                                                       double maximum_walk_m) {
  return relax_chain<true>(g, w, node, e, t, maximum_walk_m);
}

std::optional<ChainSegment> relax_reverse_street_edges(const SearchGraph& g, const LocalSearchWorkspace& w,
                                                       std::uint32_t node, std::uint32_t e, double t,
                                                       double maximum_walk_m) {
  return relax_chain<false>(g, w, node, e, t, maximum_walk_m);
}

Result<EndpointFrontier> search_local_street(const street::StreetSnapshot& snapshot, LocalSearchWorkspace& w,
                                             const AccessProfile& profile, std::span<const street::SnapCandidate> seeds,
                                             std::span<const std::uint32_t> members, double lon, double lat,
                                             double maximum_walk_m, std::uint8_t role) {
  EndpointFrontier f;
  f.seeds.assign(seeds.begin(), seeds.end());
  f.longitude = lon;
  f.latitude = lat;
  f.maximum_walk_m = maximum_walk_m;
  f.role = role;
  if (seeds.empty() || members.empty()) return f;

  if (auto opened = open_local_search_window(w, snapshot, lon, lat, maximum_walk_m); !opened.ok()) {
    return std::move(opened).error();
  }
  auto graph = search_graph(snapshot);
  if (!graph.ok()) return std::move(graph).error();
  const SearchGraph& g = *graph;
  auto stamped = stamp_member_snap_targets(snapshot, w, profile, members, seeds);
  if (!stamped.ok()) return std::move(stamped).error();
  MemberTargets& targets = *stamped;
  if (targets.pending.empty()) return f;

  for (const street::SnapCandidate& seed : seeds) set_target(w, seed.node);
  const std::uint32_t generation = w.search_generation;
  for (const street::SnapCandidate& seed : seeds) {
    const std::uint64_t slot = window_slot(w, seed.node);
    if (slot == kOutsideWindow) continue;
    if (w.search_stamps[slot] == generation && w.distances[slot] <= seed.distance) continue;
    w.search_stamps[slot] = generation;
    w.distances[slot] = seed.distance;
    w.predecessors[slot] = kNone;
    w.vias[slot] = kNone;
    push_street_label(w.local_heap, {seed.distance, seed.distance, seed.node});
  }

  std::vector<double> best(members.size(), kInfinity);
  std::vector<std::uint32_t> best_node(members.size(), kNone);
  PendingMembers open(targets, best);
  double bound = kInfinity;
  const bool forward = role == 0;
  while (auto label = pop_street_label(w.local_heap)) {
    const double t = label->distance;
    const std::uint32_t n = label->node;
    const std::uint64_t slot = window_slot(w, n);
    if (slot == kOutsideWindow || w.search_stamps[slot] != generation ||
        std::bit_cast<std::uint64_t>(w.distances[slot]) != std::bit_cast<std::uint64_t>(t)) {
      continue;  // a stale label
    }
    if (t > maximum_walk_m) break;
    f.settled_nodes = saturating_add(f.settled_nodes, 1);

    bool improved = false;
    if (w.target_stamps[slot] == w.target_generation) {
      for (const StreetTargetEntry& entry : street_target_entries(profile, n)) {
        if (w.member_stamps[entry.member] != w.member_generation) continue;
        const std::uint32_t j = w.member_slots[entry.member];
        const double d = t + entry.distance_m;
        if (d <= maximum_walk_m && d < best[j]) {
          best[j] = d;
          best_node[j] = n;
          open.improved(j);
          improved = true;
        }
      }
    }
    if (improved || bound <= t) {
      // A member is final once no walk to any of its snaps can beat its best.
      open.close_final(t);
      if (open.empty()) break;
      bound = open.least_bound();
    }

    const auto& offsets = forward ? g.edge_offsets : g.reverse_offsets;
    for (std::uint32_t e = offsets[n]; e < offsets[n + 1]; ++e) {
      const auto segment = forward ? relax_chain<true>(g, w, n, e, t, maximum_walk_m)
                                   : relax_chain<false>(g, w, n, e, t, maximum_walk_m);
      if (!segment) continue;
      f.relaxed_edges = saturating_add(f.relaxed_edges, segment->edge_count);
      const std::uint64_t end = window_slot(w, segment->end_node);
      if (end == kOutsideWindow || (w.search_stamps[end] == generation && w.distances[end] <= segment->distance)) {
        continue;
      }
      w.search_stamps[end] = generation;
      w.distances[end] = segment->distance;
      w.predecessors[end] = n;
      w.vias[end] = segment->via;
      push_street_label(w.local_heap, {segment->distance, segment->distance, segment->end_node});
    }
  }

  // Hits in request order, then stably by distance and member.
  std::vector<std::uint32_t> order;
  for (std::uint32_t j = 0; j < members.size(); ++j) {
    if (std::isfinite(best[j])) order.push_back(j);
  }
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t x, std::uint32_t y) {
    return hit_less(best[x], members[x], best[y], members[y]);
  });
  f.hit_members.reserve(order.size());
  f.hit_distances_m.reserve(order.size());
  f.hit_nodes.reserve(order.size());
  for (const std::uint32_t j : order) {
    f.hit_members.push_back(members[j]);
    f.hit_distances_m.push_back(best[j]);
    f.hit_nodes.push_back(best_node[j]);
  }

  // The forest: every node on the hits' best walks, each once (a walk ends where an earlier
  // one passed, since a listed node's stamp is reset).
  std::vector<std::uint32_t> forest_nodes;
  for (const std::uint32_t hit : f.hit_nodes) {
    for (std::uint32_t node = hit; node != kNone;) {
      const std::uint64_t slot = window_slot(w, node);
      if (slot == kOutsideWindow || w.search_stamps[slot] != generation) break;
      forest_nodes.push_back(node);
      w.search_stamps[slot] = 0;
      node = w.predecessors[slot];
    }
  }
  std::sort(forest_nodes.begin(), forest_nodes.end());
  f.forest.reserve(forest_nodes.size());
  for (const std::uint32_t node : forest_nodes) {
    const std::uint64_t slot = window_slot(w, node);
    f.forest.push_back({node, w.predecessors[slot], w.vias[slot]});
  }
  return f;
}

}  // namespace kesu::street_search
