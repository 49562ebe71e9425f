// The bounded local street search: a Dijkstra search from an endpoint's street seeds to the
// street snaps of requested access members, walking forward (origin) or backward
// (destination). It never leaves a window of grid rows around the coordinate, so its per-node
// state lives in window slots that generation stamps make reusable without clearing; it crosses
// two-way chains of degree-two nodes in one relaxation (only chain ends, targets and seeds get
// labels); and it stops once no pending member can still improve. Its workspace (per window slot
// labels, stamps and predecessors, the window's node ranges, per-member request stamps and two
// label heaps) is owned by the kernel, four of them (one per endpoint role, two for path
// searches); they start empty and only grow.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/call_error.h"
#include "common/memory_estimate.h"
#include "street/snapping.h"
#include "street/street_snapshot.h"
#include "street_search/access_profile.h"
#include "street_search/endpoint_frontier.h"

namespace kesu::street_search {

// A run of consecutive street node ids inside a search window.
struct WindowRange {
  std::uint64_t slot_base = 0;
  std::uint32_t first_node = 0;
  std::uint32_t end_node = 0;  // exclusive
};

// A heap entry: least priority first, then distance, then node.
struct SearchLabel {
  double distance = 0;
  double priority = 0;
  std::uint32_t node = 0;
};

struct LocalSearchWorkspace {
  std::vector<double> distances;
  std::vector<double> seed_offsets;
  std::vector<std::uint32_t> search_stamps;
  std::vector<std::uint32_t> predecessors;
  std::vector<std::uint32_t> vias;
  std::vector<std::uint32_t> target_stamps;
  std::vector<WindowRange> window_ranges;
  std::vector<std::uint32_t> member_stamps;
  std::vector<std::uint32_t> member_slots;
  std::vector<SearchLabel> local_heap;
  std::vector<SearchLabel> path_heap;
  std::uint64_t window_size = 0;
  std::uint32_t member_generation = 0;
  std::uint32_t search_generation = 0;
  std::uint32_t target_generation = 0;
};

// Heap bytes of a workspace by capacities.
inline std::uint64_t local_search_workspace_bytes(const LocalSearchWorkspace& w) {
  return list_bytes(w.distances) + list_bytes(w.seed_offsets) + list_bytes(w.search_stamps) +
         list_bytes(w.predecessors) + list_bytes(w.vias) + list_bytes(w.target_stamps) + list_bytes(w.window_ranges) +
         list_bytes(w.member_stamps) + list_bytes(w.member_slots) + list_bytes(w.local_heap) + list_bytes(w.path_heap);
}

inline constexpr double kWindowMarginM = 160;
inline constexpr std::uint64_t kOutsideWindow = ~std::uint64_t{0};

// The window slot of `node`, or kOutsideWindow.
inline std::uint64_t window_slot(const LocalSearchWorkspace& w, std::uint32_t node) {
  const auto& ranges = w.window_ranges;
  if (ranges.size() == 1) {
    const WindowRange& r = ranges.front();
    return node >= r.first_node && node < r.end_node ? r.slot_base + (node - r.first_node) : kOutsideWindow;
  }
  std::size_t low = 0, high = ranges.size();  // the last range whose first node is <= node
  while (low < high) {
    const std::size_t mid = (low + high) / 2;
    if (ranges[mid].first_node <= node) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  if (low == 0) return kOutsideWindow;
  const WindowRange& r = ranges[low - 1];
  return node < r.end_node ? r.slot_base + (node - r.first_node) : kOutsideWindow;
}

// The heap order: priority, then distance (both by the IEEE total order), then node.
bool search_label_less(const SearchLabel& a, const SearchLabel& b);
void push_street_label(std::vector<SearchLabel>& heap, const SearchLabel& label);
std::optional<SearchLabel> pop_street_label(std::vector<SearchLabel>& heap);

// Opens the window of (lon, lat) for a walk of `maximum_walk_m` (the grid rows and columns
// within walk + 160 m, one more row and column below and above, as one run of node ids),
// grows the slot arrays to it, advances the search and target generations and empties the
// heaps. Returns the search generation; errors are spatialOffsets' view errors.
Result<std::uint32_t> open_local_search_window(LocalSearchWorkspace& w, const street::StreetSnapshot& snapshot,
                                               double lon, double lat, double maximum_walk_m);

// Grows the six slot arrays to at least `slots` entries.
void reserve_local_search_workspace(LocalSearchWorkspace& w, std::uint64_t slots);

// The street snaps of the requested members in components the seeds reach, stamped as targets.
struct MemberTargets {
  std::vector<std::uint32_t> members;       // the request
  std::vector<std::uint32_t> target_nodes;  // distinct stamped nodes, ascending
  std::vector<double> snap_floors_m;        // per request position: its least snap distance
  std::vector<std::uint32_t> pending;       // request positions with a finite floor
};

Result<MemberTargets> stamp_member_snap_targets(const street::StreetSnapshot& snapshot, LocalSearchWorkspace& w,
                                               const AccessProfile& profile,
                                               std::span<const std::uint32_t> members,
                                               std::span<const street::SnapCandidate> seeds);

// One relaxation: an edge of a settled node, followed through two-way chains of degree-two
// nodes up to a target, a window exit or a branching node.
struct ChainSegment {
  double distance = 0;
  std::uint32_t end_node = 0;
  std::uint32_t via = 0;
  std::uint32_t edge_count = 0;
  std::uint32_t interior_count = 0;
};

// The street arrays a search walks.
struct SearchGraph {
  std::span<const std::uint32_t> edge_offsets, edge_targets;
  std::span<const double> edge_distances;
  std::span<const std::uint32_t> reverse_offsets, reverse_sources, reverse_edge_indices;
};

Result<SearchGraph> search_graph(const street::StreetSnapshot& snapshot);

// Out-edge position `e` (forward) or in-edge position `e` (reverse) of `node`, reached at `t`.
std::optional<ChainSegment> relax_forward_street_edges(const SearchGraph& g, const LocalSearchWorkspace& w,
                                                       std::uint32_t node, std::uint32_t e, double t,
                                                       double maximum_walk_m);
std::optional<ChainSegment> relax_reverse_street_edges(const SearchGraph& g, const LocalSearchWorkspace& w,
                                                       std::uint32_t node, std::uint32_t e, double t,
                                                       double maximum_walk_m);

// The walking frontier of (lon, lat) to `members` from `seeds`: hits ordered by distance
// (IEEE total order), then member; the predecessor forest of their best walks. Role 0 walks
// forward, 1 backward. Errors are the snapshot's array view errors.
Result<EndpointFrontier> search_local_street(const street::StreetSnapshot& snapshot, LocalSearchWorkspace& w,
                                             const AccessProfile& profile, std::span<const street::SnapCandidate> seeds,
                                             std::span<const std::uint32_t> members, double lon, double lat,
                                             double maximum_walk_m, std::uint8_t role);

}  // namespace kesu::street_search
