// The reusable workspace of the bounded local street searches: per window slot labels,
// generation stamps and predecessors, the window's node ranges, per-member request stamps and
// two label heaps. A kernel owns four (one per endpoint role, two for path searches); they
// start empty and only grow.
#pragma once

#include <cstdint>
#include <vector>

#include "common/memory_estimate.h"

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

}  // namespace kesu::street_search
