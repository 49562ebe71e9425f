/*
 * Finds one walking path between an origin and a destination seed list.
 * route_contracted_street_path takes the same-edge walk and the A* search, which borrows the raw
 * street columns through path_arrays, seeds the `target` workspace with destination distances, and
 * searches from the origin seeds inside the `forward` window. The search records the best node
 * where both sides meet, then rebuilds the path through predecessors and vias with
 * expand_contracted_chain. unpack_street_cch_path instead measures the CCH's unpacked paths again
 * on raw edges. The terminal-attachment helpers either pick a direct walk or extend a path at its
 * ends through the attachments' predecessor labels.
 */
#include "street_search/contracted_path.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <exception>
#include <limits>
#include <numbers>

#include "kesu/cch/path.h"
#include "street/geometry.h"
#include "street_search/same_edge_paths.h"

namespace kesu::street_search {
namespace {

// Marks a missing predecessor or via, and is the ceiling that the saturating counters stop at.
constexpr std::uint32_t kNone = 0xFFFFFFFF;
constexpr double kInfinity = std::numeric_limits<double>::infinity();
// Turns the squared angular distance in radians inside `remaining` into squared metres.
constexpr double kEarthRadiusSquared = 40589753129677.44;

// Adds in 64 bits and clamps, so a counter sticks at 0xFFFFFFFF instead of wrapping: 0xFFFFFFFE +
// 5 gives 0xFFFFFFFF.
std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  const std::uint64_t sum = std::uint64_t{a} + b;
  return sum > kNone ? kNone : static_cast<std::uint32_t>(sum);
}

// Compares the exact bit patterns, so the stale-label test matches a label only to the very
// distance stored for its node; +0 and -0 count as different.
bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// The raw arrays the search reads, borrowed in one go.
struct PathArrays {
  std::span<const std::uint32_t> edge_offsets, edge_targets;
  std::span<const double> edge_distances;
  std::span<const std::uint32_t> reverse_offsets, reverse_sources;
  std::span<const double> node_lons, node_lats;
  std::span<const std::int32_t> components;
};

// Fetches each column in a fixed order and returns the error of the first view that fails, so
// later columns are not read after a failure.
Result<PathArrays> path_arrays(const street::StreetSnapshot& snapshot) {
  PathArrays a;
  auto u32 = [&](const char* name, std::span<const std::uint32_t>& out) -> Result<void> {
    auto view = street::uint32_array_view(snapshot, name);
    if (!view.ok()) return std::move(view).error();
    out = *view;
    return {};
  };
  auto f64 = [&](const char* name, std::span<const double>& out) -> Result<void> {
    auto view = street::float64_array_view(snapshot, name);
    if (!view.ok()) return std::move(view).error();
    out = *view;
    return {};
  };
  if (auto r = u32("edgeOffsets", a.edge_offsets); !r.ok()) return std::move(r).error();
  if (auto r = u32("edgeTargets", a.edge_targets); !r.ok()) return std::move(r).error();
  if (auto r = f64("edgeDistances", a.edge_distances); !r.ok()) return std::move(r).error();
  if (auto r = u32("reverseOffsets", a.reverse_offsets); !r.ok()) return std::move(r).error();
  if (auto r = u32("reverseSources", a.reverse_sources); !r.ok()) return std::move(r).error();
  if (auto r = f64("nodeLons", a.node_lons); !r.ok()) return std::move(r).error();
  if (auto r = f64("nodeLats", a.node_lats); !r.ok()) return std::move(r).error();
  auto components = street::component_by_node_view(snapshot);
  if (!components.ok()) return std::move(components).error();
  a.components = *components;
  return a;
}

// Seed nodes of both ends, sorted and unique: a chain never runs through one.
std::vector<std::uint32_t> protected_nodes(std::span<const street::SnapCandidate> origin,
                                           std::span<const street::SnapCandidate> destination) {
  std::vector<std::uint32_t> nodes;
  nodes.reserve(origin.size() + destination.size());
  for (const auto& s : origin) nodes.push_back(s.node);
  for (const auto& s : destination) nodes.push_back(s.node);
  // Uses insertion sort for fewer than 21 nodes and std::sort otherwise. Both give ascending
  // order, which the binary_search in walk_contracted_arc needs, and std::unique then drops
  // repeated nodes.
  if (nodes.size() < 21) {
    for (std::size_t i = 1; i < nodes.size(); ++i) {
      const std::uint32_t x = nodes[i];
      std::size_t j = i;
      for (; j > 0 && nodes[j - 1] > x; --j) nodes[j] = nodes[j - 1];
      nodes[j] = x;
    }
  } else {
    std::sort(nodes.begin(), nodes.end());
  }
  nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
  return nodes;
}

// Answers whether any origin seed and any destination seed lie in one component. Seeds past the
// component column are skipped, and with none shared the search returns no path before opening any
// window.
bool share_component(const PathArrays& a, std::span<const street::SnapCandidate> origin,
                     std::span<const street::SnapCandidate> destination) {
  for (const auto& o : origin) {
    if (o.node >= a.components.size()) continue;
    for (const auto& d : destination) {
      if (d.node < a.components.size() && a.components[o.node] == a.components[d.node]) return true;
    }
  }
  return false;
}

// A pass-through node: two in- and two out-edges joining the same two different neighbours.
bool pass_through(const PathArrays& a, std::uint32_t node) {
  // Expects node + 1 to lie within both offset columns. For example, out-edges to 5 and 9 with
  // in-edges from 9 and 5 pass, while out-edges to 5 and 5 fail.
  const std::uint32_t out = a.edge_offsets[node], in = a.reverse_offsets[node];
  if (a.edge_offsets[node + 1] - out != 2 || a.reverse_offsets[node + 1] - in != 2) return false;
  const std::uint32_t x = a.edge_targets[out], y = a.edge_targets[out + 1];
  const std::uint32_t p = a.reverse_sources[in], q = a.reverse_sources[in + 1];
  return x != y && ((p == x && q == y) || (p == y && q == x));
}

// Out-edge e of u reached at g: its end, or with contraction the end of the chain it starts.
std::optional<ChainSegment> walk_contracted_arc(const PathArrays& a, std::span<const std::uint32_t> protect,
                                                std::uint32_t u, std::uint32_t e, double g, double bound,
                                                bool contract) {
  // Returns the distance, the end node, the via (the first node after u), the edge count and the
  // number of skipped interior nodes, or nothing once the distance exceeds `bound`.
  double d = g + a.edge_distances[e];
  if (d > bound) return std::nullopt;
  const std::uint32_t v = a.edge_targets[e];
  if (!contract) return ChainSegment{d, v, v, 1, 0};
  std::uint32_t current = v, previous = u, edges = 1, skipped = 0;
  const std::uint64_t edge_limit = a.edge_targets.size();
  // Follows the chain through unprotected pass-through nodes, each time taking the out-edge that
  // does not go back. For u→v where v's neighbours are u and w, it steps to w, giving 2 edges and
  // 1 skipped node.
  while (!std::binary_search(protect.begin(), protect.end(), current) && pass_through(a, current)) {
    const std::uint32_t first = a.edge_offsets[current];
    const std::uint32_t next = a.edge_targets[first] != previous ? first : first + 1;
    d += a.edge_distances[next];
    edges = saturating_add(edges, 1);
    skipped = saturating_add(skipped, 1);
    // A walk with more edges than the graph holds can only be going round a closed ring.
    if (d > bound || edges > edge_limit) return std::nullopt;  // too far, or a closed ring
    previous = current;
    current = a.edge_targets[next];
  }
  return ChainSegment{d, current, v, edges, skipped};
}

// The raw nodes from the best node's seed to the best node.
Result<std::vector<std::uint32_t>> reconstruct_contracted_path(const PathArrays& a, const LocalSearchWorkspace& w,
                                                               std::uint32_t best) {
  // Collects arc ends from `best` back along the predecessors, stopping at a slot outside the
  // window, an unstamped slot, or a seed (kNone predecessor).
  std::vector<std::uint32_t> back;
  for (std::uint32_t node = best;;) {
    const std::uint64_t slot = window_slot(w, node);
    if (slot == kOutsideWindow || w.search_stamps[slot] != w.search_generation) break;
    // A walk this long never starts at a seed within any walking window; better no path than
    // a cut one.
    if (back.size() + 1 >= kMaterializationBound) return CallError::generic(kContractedPathTooLong);
    back.push_back(node);
    if (w.predecessors[slot] == kNone) break;
    node = w.predecessors[slot];
  }
  std::reverse(back.begin(), back.end());
  std::vector<std::uint32_t> path;
  // The list is empty only when `best` itself is outside the window or unstamped.
  if (back.empty()) return path;
  path.push_back(back.front());
  // Each arc from the previous arc end to back[i] is expanded node by node through its stored via,
  // so the result lists every raw node.
  for (std::size_t i = 1; i < back.size(); ++i) {
    const std::uint64_t slot = window_slot(w, back[i]);
    if (slot == kOutsideWindow) return CallError::generic("Contracted A* predecessor is outside its query workspace.");
    if (auto r = expand_contracted_chain(w.predecessors[slot], back[i], w.vias[slot], path, a.edge_offsets,
                                         a.edge_targets);
        !r.ok()) {
      return std::move(r).error();
    }
  }
  return path;
}

// The best meeting of the search so far.
struct Meeting {
  // origin_m and destination_m are the seed distances at each end of the walk, and they break ties
  // between equal totals.
  std::uint32_t node = kNone;
  double total = kInfinity;
  double origin_m = 0;
  double destination_m = 0;
};

Result<OptionalPath> search_contracted_path(const street::StreetSnapshot& snapshot, LocalSearchWorkspace& w,
                                            LocalSearchWorkspace& t, std::span<const street::SnapCandidate> origin,
                                            std::span<const street::SnapCandidate> destination, double bound_m,
                                            const street::PathEnds& ends, bool contract) {
  auto arrays = path_arrays(snapshot);
  if (!arrays.ok()) return std::move(arrays).error();
  const PathArrays& a = *arrays;
  // Seed nodes are protected so that a contracted chain never skips over a node where the walk may
  // start or end.
  const std::vector<std::uint32_t> protect = protected_nodes(origin, destination);
  if (!share_component(a, origin, destination)) return OptionalPath();

  // cmin is the cosine of the largest latitude the walk can reach: the higher end latitude plus
  // bound_m as an angle, capped at 90° and clamped to at least 0. With both ends at 60° and bound
  // 0, cmin is 0.5, so a degree of longitude counts half as much as a degree of latitude.
  const double reach = std::fmax(std::abs(ends.origin_lat), std::abs(ends.destination_lat)) * street::kRadiansPerDegree;
  const double cmin = std::fmax(std::cos(std::fmin(reach + bound_m / street::kEarthRadiusM, std::numbers::pi / 2)), 0.0);
  const double lat_d = ends.destination_lat * street::kRadiansPerDegree;
  const double lon_d = ends.destination_lon * street::kRadiansPerDegree;
  auto remaining = [&](std::uint32_t v) {
    const double dlat = a.node_lats[v] * street::kRadiansPerDegree - lat_d;
    double dlon = std::abs(a.node_lons[v] * street::kRadiansPerDegree - lon_d);
    // Measures the longitude gap the short way round, so a gap of 350° counts as 10°.
    if (dlon > std::numbers::pi) dlon = 2 * std::numbers::pi - dlon;
    return std::sqrt((dlat * dlat + (cmin * dlon) * (cmin * dlon)) * kEarthRadiusSquared);
  };

  if (auto r = open_local_search_window(w, snapshot, ends.origin_lon, ends.origin_lat, bound_m); !r.ok()) {
    return std::move(r).error();
  }
  if (auto r = open_local_search_window(t, snapshot, ends.destination_lon, ends.destination_lat, bound_m); !r.ok()) {
    return std::move(r).error();
  }
  // The generations are read only after both windows open, so stamps are compared against this
  // query's values.
  const std::uint32_t generation = w.search_generation, target_generation = t.search_generation;
  for (const auto& seed : destination) {
    const std::uint64_t slot = window_slot(t, seed.node);
    if (slot == kOutsideWindow) continue;
    // When seeds repeat a node, the least distance is kept; seeds outside the target window are
    // dropped.
    if (t.search_stamps[slot] != target_generation || seed.distance < t.distances[slot]) {
      t.search_stamps[slot] = target_generation;
      t.distances[slot] = seed.distance;
    }
  }
  for (const auto& seed : origin) {
    const std::uint64_t slot = window_slot(w, seed.node);
    if (slot == kOutsideWindow) continue;
    // A repeated origin seed replaces the stored one only with a smaller distance. For seeds the
    // offset equals the distance, so an equal repeat is skipped.
    if (w.search_stamps[slot] == generation &&
        !(seed.distance < w.distances[slot] ||
          (seed.distance == w.distances[slot] && seed.distance < w.seed_offsets[slot]))) {
      continue;
    }
    w.search_stamps[slot] = generation;
    w.distances[slot] = seed.distance;
    w.seed_offsets[slot] = seed.distance;
    w.predecessors[slot] = kNone;
    w.vias[slot] = kNone;
    push_street_label(w.path_heap, {seed.distance, seed.distance + remaining(seed.node), seed.node});
  }

  StreetPathCandidate counters;
  Meeting best;
  // The heap pops labels by priority (distance plus remaining estimate). The loop stops at the
  // first label whose priority is above the best meeting found so far or bound_m.
  while (auto label = pop_street_label(w.path_heap)) {
    const double bound = std::fmin(best.total, bound_m);
    if (label->priority > bound) break;
    const std::uint32_t u = label->node;
    const std::uint64_t slot = window_slot(w, u);
    // A label is stale when its node has since been stamped with a different distance.
    if (slot == kOutsideWindow || w.search_stamps[slot] != generation || !same_bits(w.distances[slot], label->distance)) {
      continue;  // a stale label
    }
    counters.settled_nodes = saturating_add(counters.settled_nodes, 1);
    const double g = label->distance, offset = w.seed_offsets[slot];

    const std::uint64_t target_slot = window_slot(t, u);
    // A settled node that carries a destination seed is a meeting with total g + rest. Equal
    // totals prefer the smaller sum of seed distances, then the smaller destination seed.
    if (target_slot != kOutsideWindow && t.search_stamps[target_slot] == target_generation) {
      const double rest = t.distances[target_slot];
      const double total = g + rest;
      if (total <= bound_m) {
        const double sum = offset + rest, best_sum = best.origin_m + best.destination_m;
        if (best.node == kNone || total < best.total ||
            (total == best.total && (sum < best_sum || (sum == best_sum && rest < best.destination_m)))) {
          best = {u, total, offset, rest};
        }
      }
    }

    // Each out-edge is relaxed as a whole contracted arc, and the counters add the arc's raw edges
    // and skipped nodes.
    for (std::uint32_t e = a.edge_offsets[u]; e < a.edge_offsets[u + 1]; ++e) {
      const auto segment = walk_contracted_arc(a, protect, u, e, g, bound_m, contract);
      if (!segment) continue;
      counters.relaxed_edges = saturating_add(counters.relaxed_edges, segment->edge_count);
      counters.chain_skipped_nodes = saturating_add(counters.chain_skipped_nodes, segment->interior_count);
      if (contract) counters.contracted_arc_relaxations = saturating_add(counters.contracted_arc_relaxations, 1);
      const std::uint32_t end = segment->end_node;
      const std::uint64_t end_slot = window_slot(w, end);
      if (end_slot == kOutsideWindow) continue;
      const double d = segment->distance;
      // The end node keeps its label unless the new distance is smaller, or equal with a strictly
      // smaller origin seed offset. That tie rule keeps the choice among equal routes fixed.
      if (w.search_stamps[end_slot] == generation &&
          (d > w.distances[end_slot] || (d == w.distances[end_slot] && !(offset < w.seed_offsets[end_slot])))) {
        continue;
      }
      const double priority = d + remaining(end);
      // An arc whose priority already exceeds the best meeting or the bound can never improve a
      // result, so it is not pushed.
      if (priority > std::fmin(best.total, bound_m)) continue;
      w.search_stamps[end_slot] = generation;
      w.distances[end_slot] = d;
      w.seed_offsets[end_slot] = offset;
      w.predecessors[end_slot] = u;
      w.vias[end_slot] = segment->via;
      push_street_label(w.path_heap, {d, priority, end});
    }
  }
  if (best.node == kNone) return OptionalPath();

  auto nodes = reconstruct_contracted_path(a, w, best.node);
  if (!nodes.ok()) return std::move(nodes).error();
  // The candidate starts from the counters, so the returned path carries the settled and relaxed
  // counts.
  StreetPathCandidate path = std::move(counters);
  path.nodes = std::move(nodes).value();
  path.distance_m = best.total;
  path.origin_snap_distance_m = best.origin_m;
  path.destination_snap_distance_m = best.destination_m;
  return OptionalPath(std::move(path));
}

// Returns the distance of the first seed at `node`, or 0 when no seed lies there.
double seed_distance_at(std::span<const street::SnapCandidate> seeds, std::uint32_t node) {
  for (const auto& s : seeds) {
    if (s.node == node) return s.distance;
  }
  return 0;
}

}  // namespace

Result<OptionalPath> route_contracted_street_path(const street::StreetSnapshot& snapshot,
                                                  LocalSearchWorkspace& forward, LocalSearchWorkspace& target,
                                                  std::span<const street::SnapCandidate> origin,
                                                  std::span<const street::SnapCandidate> destination,
                                                  double maximum_distance_m, const street::PathEnds& ends,
                                                  bool contract_chains, const street::PathEnds* aim,
                                                  bool same_edge) {
  OptionalPath along_edge;
  // The same-edge walk is computed even when a seed list is empty. The search runs only when both
  // lists have seeds, and `aim` replaces `ends` for the search alone.
  if (same_edge) {
    auto same = same_edge_path_between(snapshot, origin, destination, ends, maximum_distance_m);
    if (!same.ok()) return std::move(same).error();
    along_edge = std::move(same).value();
  }
  OptionalPath searched;
  if (!origin.empty() && !destination.empty()) {
    auto found = search_contracted_path(snapshot, forward, target, origin, destination, maximum_distance_m,
                                        aim ? *aim : ends, contract_chains);
    if (!found.ok()) return std::move(found).error();
    searched = std::move(found).value();
  }
  return cheaper_path_result(std::move(searched), std::move(along_edge));
}

Result<void> expand_contracted_chain(std::uint32_t start, std::uint32_t end, std::uint32_t via,
                                     std::vector<std::uint32_t>& out, std::span<const std::uint32_t> edge_offsets,
                                     std::span<const std::uint32_t> edge_targets) {
  // Walks from `via`. Each interior node must have exactly two out-edges with different targets,
  // and the walk leaves by the one not leading back. From start 1, via 2 and end 4, where 2's
  // out-edges go to {1,3} and 3's to {2,4}, it appends 2, 3 and 4.
  if (start == end) return {};
  if (via == kNone) return CallError::generic("Contracted street predecessor is missing its first raw node.");
  // Allows one step more than the graph's edge count; a ring that never reaches `end` uses up the
  // allowance.
  std::uint64_t allowance = std::uint64_t{edge_targets.size()} + 1;
  for (std::uint32_t current = via, previous = start;;) {
    if (current == end) {
      out.push_back(end);
      return {};
    }
    // Stops before `out` would reach kMaterializationBound nodes, matching the limit in
    // reconstruct_contracted_path.
    if (out.size() >= kMaterializationBound - 1) return CallError::generic(kContractedPathTooLong);
    out.push_back(current);
    if (std::uint64_t{current} + 1 >= edge_offsets.size() || edge_offsets[current + 1] - edge_offsets[current] != 2 ||
        edge_targets[edge_offsets[current]] == edge_targets[edge_offsets[current] + 1]) {
      return CallError::generic("Contracted street path encountered a non-chain interior node.");
    }
    const std::uint32_t first = edge_offsets[current];
    const std::uint32_t next = edge_targets[first] != previous ? edge_targets[first] : edge_targets[first + 1];
    if (--allowance == 0) {
      return CallError::generic("Contracted street path contains a topology cycle without a query terminal.");
    }
    previous = current;
    current = next;
  }
}

Result<OptionalPath> unpack_street_cch_path(const street::StreetSnapshot& snapshot, StreetCch& street_cch,
                                            std::span<const street::SnapCandidate> origin,
                                            std::span<const street::SnapCandidate> destination,
                                            double maximum_distance_m) {
  if (origin.empty() || destination.empty()) return OptionalPath();
  auto graph = street::street_graph_view(snapshot);
  if (!graph.ok()) return std::move(graph).error();
  const CallError no_edge = CallError::generic("Street CCH path unpacking produced a node pair without a directed raw edge.");
  // The node count comes from the offsets column, so every index on an unpacked path is checked
  // against it before it is used.
  const std::uint64_t node_count = graph->edge_offsets.size() - 1;

  std::vector<std::uint32_t> targets;
  targets.reserve(destination.size());
  for (const auto& d : destination) targets.push_back(d.node);
  std::vector<std::optional<std::vector<std::uint32_t>>> paths;
  struct Best {
    std::vector<std::uint32_t> nodes;
    double total = kInfinity, origin_m = 0, destination_m = 0;
  };
  std::optional<Best> best;
  try {
    // The view and unpacker are built on first use and kept in `street_cch`, so later calls reuse
    // them.
    if (!street_cch.path_unpacker) {
      street_cch.structure_view = std::make_unique<cch::CchView>(street_cch.structure->view());
      street_cch.path_unpacker = std::make_unique<cch::PathUnpacker>(*street_cch.structure_view);
    }
    const cch::CchMetricView metric = street_cch.metric->view();
    for (const auto& o : origin) {
      // Returns one optional path per target, so paths[k] belongs to destination[k].
      paths = street_cch.path_unpacker->shortest_paths_from(metric, o.node, targets);
      for (std::size_t k = 0; k < paths.size(); ++k) {
        if (!paths[k]) continue;
        const std::vector<std::uint32_t>& nodes = *paths[k];
        if (nodes.empty() || nodes.back() >= node_count) return no_edge;
        double sum = 0;
        // Each consecutive pair is measured by its least parallel raw edge under the total order.
        // A pair with no directed edge fails the whole call.
        for (std::size_t i = 0; i + 1 < nodes.size(); ++i) {
          const std::uint32_t x = nodes[i], y = nodes[i + 1];
          if (x >= node_count) return no_edge;
          double shortest = kInfinity;
          bool found = false;
          for (std::uint32_t e = graph->edge_offsets[x]; e < graph->edge_offsets[x + 1]; ++e) {
            if (graph->edge_targets[e] != y) continue;
            if (!found || street::total_order_less(graph->edge_distances[e], shortest)) shortest = graph->edge_distances[e];
            found = true;
          }
          if (!found) return no_edge;
          sum += shortest;
        }
        const double dm = destination[k].distance;
        // Total is the raw path length plus both seed distances. Ties are broken as in the A*
        // search: smaller seed sum first, then smaller destination seed.
        const double total = (sum + o.distance) + dm;
        if (total > maximum_distance_m) continue;
        if (!best || total < best->total ||
            (total == best->total && (o.distance + dm < best->origin_m + best->destination_m ||
                                      (o.distance + dm == best->origin_m + best->destination_m &&
                                       dm < best->destination_m)))) {
          best = Best{nodes, total, o.distance, dm};
        }
      }
    }
  } catch (const std::exception& e) {
    return CallError::generic(e.what());
  }
  if (!best) return OptionalPath();
  StreetPathCandidate path;
  path.nodes = std::move(best->nodes);
  path.distance_m = best->total;
  path.origin_snap_distance_m = best->origin_m;
  path.destination_snap_distance_m = best->destination_m;
  path.cch_accelerated = true;
  return OptionalPath(std::move(path));
}

std::optional<std::pair<double, std::uint32_t>> best_meeting_node(const street::TerminalAccessAttachment& a,
                                                                  std::span<const street::SnapCandidate> seeds) {
  std::optional<std::pair<double, std::uint32_t>> best;
  // Each seed found among the labels scores its own distance plus the label's. The least score
  // wins under the total order, and equal scores go to the smaller node: seeds at node 7 (10 m,
  // label 30 m) and node 3 (15 m, label 25 m) both score 40, and node 3 wins.
  if (a.labels.empty()) return best;
  for (const auto& seed : seeds) {
    const auto it = a.labels.find(seed.node);
    if (it == a.labels.end()) continue;
    const double total = seed.distance + it->second.distance_m;
    if (!best || street::total_order_less(total, best->first) ||
        (street::total_order_key(total) == street::total_order_key(best->first) && seed.node < best->second)) {
      best = std::pair{total, seed.node};
    }
  }
  return best;
}

std::vector<std::uint32_t> trace_predecessor_chain(const street::TerminalAccessAttachment& attachment,
                                                   std::uint32_t node) {
  std::vector<std::uint32_t> chain{node};
  // Each label is met once at most on a chain; the limit only guards a broken map.
  for (std::size_t steps = 0; steps <= attachment.labels.size(); ++steps) {
    const auto it = attachment.labels.find(chain.back());
    if (it == attachment.labels.end() || it->second.predecessor == chain.back()) break;
    chain.push_back(it->second.predecessor);
  }
  std::reverse(chain.begin(), chain.end());
  return chain;
}

std::vector<std::uint32_t> extend_path_with_predecessors(const street::TerminalAccessAttachment& attachment,
                                                         std::vector<std::uint32_t> path, bool append) {
  if (path.empty()) return path;
  // When appending, the chain [9,8,6] for path [5,6] adds 8 and 9 behind, giving [5,6,8,9]. When
  // prepending, the chain already ends at path.front(), so the path is copied from its second node
  // to avoid a repeat.
  if (append) {
    const std::vector<std::uint32_t> chain = trace_predecessor_chain(attachment, path.back());
    path.insert(path.end(), chain.rbegin() + 1, chain.rend());
    return path;
  }
  std::vector<std::uint32_t> chain = trace_predecessor_chain(attachment, path.front());
  chain.insert(chain.end(), path.begin() + 1, path.end());
  return chain;
}

OptionalPath select_direct_walk_path(OptionalPath current, const street::TerminalAccessAttachment* origin,
                                     const street::TerminalAccessAttachment* destination, double maximum_distance_m) {
  // The direct walk follows the origin attachment's labels to the best destination seed. It
  // replaces `current` only if it is within the bound and strictly shorter.
  if (origin && destination) {
    const auto meeting = best_meeting_node(*origin, destination->seeds);
    if (meeting && meeting->first <= maximum_distance_m && (!current || meeting->first < current->distance_m)) {
      StreetPathCandidate walk;
      walk.nodes = trace_predecessor_chain(*origin, meeting->second);
      walk.distance_m = meeting->first;
      walk.origin_snap_distance_m = seed_distance_at(origin->seeds, walk.nodes.front());
      walk.destination_snap_distance_m = seed_distance_at(destination->seeds, meeting->second);
      return walk;
    }
  }
  if (!current) return current;
  // After an end is extended, its snap distance is read again from the seed at the new end node,
  // and is 0 when that node is no seed.
  if (origin) {
    current->nodes = extend_path_with_predecessors(*origin, std::move(current->nodes), false);
    current->origin_snap_distance_m = current->nodes.empty() ? 0 : seed_distance_at(origin->seeds, current->nodes.front());
  }
  if (destination) {
    current->nodes = extend_path_with_predecessors(*destination, std::move(current->nodes), true);
    current->destination_snap_distance_m =
        current->nodes.empty() ? 0 : seed_distance_at(destination->seeds, current->nodes.back());
  }
  return current;
}

}  // namespace kesu::street_search
