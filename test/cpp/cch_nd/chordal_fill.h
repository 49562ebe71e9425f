// The elimination game: the number of upward arcs of the chordal supergraph that
// contracting a graph's nodes in a given order produces, the quality measure of an order.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

namespace kesu::test {

inline std::uint64_t upward_arc_count(std::uint32_t node_count, std::span<const std::uint32_t> tail,
                                      std::span<const std::uint32_t> head, std::span<const std::uint32_t> order) {
  std::vector<std::uint32_t> rank(node_count);
  for (std::uint32_t i = 0; i < node_count; ++i) {
    rank[order[i]] = i;
  }
  std::vector<std::vector<std::uint32_t>> upper(node_count);
  for (std::size_t a = 0; a < tail.size(); ++a) {
    const std::uint32_t x = rank[tail[a]];
    const std::uint32_t y = rank[head[a]];
    if (x != y) {
      upper[std::min(x, y)].push_back(std::max(x, y));
    }
  }
  std::uint64_t arcs = 0;
  std::vector<std::uint32_t> merged;
  for (std::uint32_t x = 0; x < node_count; ++x) {
    std::vector<std::uint32_t>& list = upper[x];
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    arcs += list.size();
    if (list.size() > 1) {
      std::vector<std::uint32_t>& parent = upper[list[0]];
      parent.insert(parent.end(), list.begin() + 1, list.end());
    }
    std::vector<std::uint32_t>().swap(list);
  }
  return arcs;
}

}  // namespace kesu::test
