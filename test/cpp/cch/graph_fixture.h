// Test graphs for the contraction-hierarchy tests: owned CSR columns, a seeded generator of
// street-like graphs (one-way, parallel, loop and closed arcs, disconnected parts) and a
// plain Dijkstra to compare against.
#pragma once

#include <algorithm>
#include <cstdint>
#include <queue>
#include <random>
#include <tuple>
#include <vector>

#include "kesu/cch/structure.h"

namespace kesu::cch::test {

struct OwnedGraph {
  std::vector<std::uint32_t> first_out{0};
  std::vector<std::uint32_t> head;
  std::vector<std::uint32_t> weight;

  std::uint32_t node_count() const { return static_cast<std::uint32_t>(first_out.size() - 1); }
  CchInputGraph input() const { return CchInputGraph{first_out, head, weight}; }
};

// Arcs as (tail, head, weight) in the order they get their ids within each tail.
inline OwnedGraph make_graph(std::uint32_t n, const std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>>& arcs) {
  OwnedGraph g;
  g.first_out.assign(n + 1, 0);
  for (const auto& [t, h, w] : arcs) {
    ++g.first_out[t + 1];
  }
  for (std::uint32_t x = 0; x < n; ++x) {
    g.first_out[x + 1] += g.first_out[x];
  }
  g.head.resize(arcs.size());
  g.weight.resize(arcs.size());
  std::vector<std::uint32_t> next(g.first_out.begin(), g.first_out.end() - 1);
  for (const auto& [t, h, w] : arcs) {
    g.head[next[t]] = h;
    g.weight[next[t]++] = w;
  }
  return g;
}

// A perturbed width x height grid split into two parts by a vertical cut, with isolated nodes.
inline OwnedGraph random_street_graph(std::uint32_t seed, std::uint32_t width, std::uint32_t height) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<std::uint32_t> weight(0, 1000);
  std::uniform_real_distribution<double> coin(0.0, 1.0);
  const std::uint32_t n = width * height;
  std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> arcs;
  const std::uint32_t cut = width / 2;
  auto add = [&](std::uint32_t u, std::uint32_t v) {
    const double kind = coin(rng);
    const double special = coin(rng);
    std::uint32_t w = weight(rng);
    if (special < 0.01) {
      w = 0x7fffffff;  // closed
    } else if (special < 0.015) {
      w = 0xFFFFFFFF;  // above the bound: counts as closed
    }
    if (kind < 0.6) {
      arcs.emplace_back(u, v, w);
      arcs.emplace_back(v, u, weight(rng));
    } else if (kind < 0.8) {
      arcs.emplace_back(u, v, w);  // one-way
    } else if (kind < 0.9) {
      arcs.emplace_back(v, u, w);
    } else {
      arcs.emplace_back(u, v, w);  // parallel
      arcs.emplace_back(u, v, weight(rng));
      arcs.emplace_back(v, u, weight(rng));
    }
  };
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint32_t u = y * width + x;
      if (coin(rng) < 0.02) {
        continue;  // mostly isolated
      }
      if (x + 1 < width && x + 1 != cut && coin(rng) < 0.9) {
        add(u, u + 1);
      }
      if (y + 1 < height && coin(rng) < 0.9) {
        add(u, u + width);
      }
      if (x + 1 < width && x + 1 != cut && y + 1 < height && coin(rng) < 0.1) {
        add(u, u + width + 1);
      }
      if (coin(rng) < 0.02) {
        arcs.emplace_back(u, u, weight(rng));  // loop
      }
    }
  }
  std::shuffle(arcs.begin(), arcs.end(), rng);
  return make_graph(n, arcs);
}

inline constexpr std::uint32_t kUnreached = 0x7fffffff;

// Distances from `source`; weights at or above 0x7fffffff are closed arcs.
inline std::vector<std::uint32_t> dijkstra(const OwnedGraph& g, std::uint32_t source) {
  std::vector<std::uint64_t> dist(g.node_count(), UINT64_MAX);
  using Item = std::pair<std::uint64_t, std::uint32_t>;
  std::priority_queue<Item, std::vector<Item>, std::greater<>> queue;
  dist[source] = 0;
  queue.emplace(0, source);
  while (!queue.empty()) {
    const auto [d, u] = queue.top();
    queue.pop();
    if (d != dist[u]) {
      continue;
    }
    for (std::uint32_t a = g.first_out[u]; a < g.first_out[u + 1]; ++a) {
      if (g.weight[a] >= kUnreached) {
        continue;
      }
      const std::uint64_t nd = d + g.weight[a];
      if (nd < dist[g.head[a]]) {
        dist[g.head[a]] = nd;
        queue.emplace(nd, g.head[a]);
      }
    }
  }
  std::vector<std::uint32_t> out(g.node_count());
  for (std::size_t v = 0; v < out.size(); ++v) {
    out[v] = dist[v] >= kUnreached ? kUnreached : static_cast<std::uint32_t>(dist[v]);
  }
  return out;
}

// The least open arc weight from u to v, or UINT64_MAX when there is none.
inline std::uint64_t arc_weight(const OwnedGraph& g, std::uint32_t u, std::uint32_t v) {
  std::uint64_t best = UINT64_MAX;
  for (std::uint32_t a = g.first_out[u]; a < g.first_out[u + 1]; ++a) {
    if (g.head[a] == v && g.weight[a] < kUnreached) {
      best = std::min<std::uint64_t>(best, g.weight[a]);
    }
  }
  return best;
}

// A view of `cch` in which every upward head but each rank's first moved to a random rank
// between its neighbours in the list: it passes check_view, but heads are no longer
// ancestors of their tails. Borrows `cch`.
struct MovedHeads {
  std::vector<std::uint32_t> head, down_first_out, down_head, down_to_up;
  CchView view;

  MovedHeads(const Cch& cch, std::mt19937& rng) : head(cch.up_head) {
    const std::uint32_t n = cch.node_count(), m = cch.cch_arc_count();
    for (std::uint32_t x = 0; x < n; ++x) {
      for (std::uint32_t a = cch.up_first_out[x] + 1; a < cch.up_first_out[x + 1]; ++a) {
        const std::uint32_t low = head[a - 1] + 1;
        const std::uint32_t high = a + 1 < cch.up_first_out[x + 1] ? cch.up_head[a + 1] : n;
        head[a] = low + rng() % (high - low);
      }
    }
    down_to_up.resize(m);
    down_first_out.assign(n + 1, 0);
    down_head.resize(m);
    for (std::uint32_t a = 0; a < m; ++a) down_to_up[a] = a;
    std::stable_sort(down_to_up.begin(), down_to_up.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return head[a] < head[b]; });
    for (std::uint32_t k = 0; k < m; ++k) {
      down_head[k] = cch.up_tail[down_to_up[k]];
      ++down_first_out[head[down_to_up[k]] + 1];
    }
    for (std::uint32_t x = 0; x < n; ++x) down_first_out[x + 1] += down_first_out[x];
    view = view_of(cch);
    view.up_head = head;
    view.down_first_out = down_first_out;
    view.down_head = down_head;
    view.down_to_up = down_to_up;
  }
  MovedHeads(const MovedHeads&) = delete;
  MovedHeads& operator=(const MovedHeads&) = delete;
};

}  // namespace kesu::cch::test
