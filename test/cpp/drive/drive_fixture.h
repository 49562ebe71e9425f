// Drive graphs for the kernel tests, written as edge lists, and brute-force references: an
// exhaustive bi-criteria (time, distance) search for exact routes and a Dijkstra on time that
// also keeps the least and greatest distance among fastest paths, for matrix cells.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "drive/drive_kernel.h"

namespace kesu::drive::testing {

struct Edge {
  std::uint32_t from, to, time, distance;  // units
};

struct Graph {
  std::uint32_t n = 0;
  std::vector<Edge> edges;  // in CSR order once built (stable by tail)

  std::vector<std::uint32_t> offsets() const {
    std::vector<std::uint32_t> out(n + 1, 0);
    for (const Edge& e : edges) ++out[e.from + 1];
    for (std::uint32_t v = 0; v < n; ++v) out[v + 1] += out[v];
    return out;
  }

  // Sorts the edges by tail, keeping their order within a tail.
  void to_csr() {
    std::stable_sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) { return a.from < b.from; });
  }

  DriveKernelInput input() const {
    DriveKernelInput in;
    in.nodeCount = n;
    std::vector<double> lats(n), lons(n);
    for (std::uint32_t v = 0; v < n; ++v) {
      lats[v] = 49.0 + 0.001 * (v % 7);
      lons[v] = 8.0 + 0.001 * (v / 7);
    }
    std::vector<std::uint32_t> targets, times, distances;
    for (const Edge& e : edges) {
      targets.push_back(e.to);
      times.push_back(e.time);
      distances.push_back(e.distance);
    }
    in.nodeLats = Column<double>::owned(lats);
    in.nodeLons = Column<double>::owned(lons);
    in.edgeOffsets = Column<std::uint32_t>::owned(offsets());
    in.edgeTargets = Column<std::uint32_t>::owned(targets);
    in.edgeDistanceUnits = Column<std::uint32_t>::owned(distances);
    in.edgeTimeUnits = Column<std::uint32_t>::owned(times);
    return in;
  }

  DriveKernel kernel() const {
    auto k = new_drive_kernel(input());
    EXPECT_TRUE(k.ok()) << (k.ok() ? "" : k.error().message);
    return std::move(k).value();
  }
};

// A random sparse graph: one-way and two-way streets, parallel edges, a few closed edges.
inline Graph random_graph(std::mt19937& rng, std::uint32_t n) {
  Graph g;
  g.n = n;
  std::uniform_int_distribution<std::uint32_t> node(0, n - 1), time(1, 60), stretch(1, 40), coin(0, 99);
  const std::uint32_t streets = n * 2;
  for (std::uint32_t i = 0; i < streets; ++i) {
    const std::uint32_t a = node(rng), b = node(rng);
    const std::uint32_t t = time(rng);
    // Fast streets are long and slow ones short often enough to make the bound matter.
    const std::uint32_t d = coin(rng) < 50 ? t * stretch(rng) : stretch(rng) * 3;
    const bool closed = coin(rng) < 5;
    g.edges.push_back({a, b, closed ? kClosedUnits : t, d});
    if (coin(rng) < 70) g.edges.push_back({b, a, t + coin(rng) % 3, d});
    if (coin(rng) < 10) g.edges.push_back({a, b, t + 1 + coin(rng) % 5, d > 2 ? d - 2 : d});
  }
  g.to_csr();
  return g;
}

// No traffic six times in ten; else one of three snapshot keys slowing or closing 1-4 edges.
inline std::optional<DriveTrafficInput> random_traffic(std::mt19937& rng, const Graph& g) {
  std::uniform_int_distribution<int> coin(0, 9);
  if (coin(rng) < 6 || g.edges.empty()) return std::nullopt;
  DriveTrafficInput traffic;
  traffic.snapshotKey = "snapshot-" + std::to_string(coin(rng) % 3);
  std::uniform_int_distribution<std::uint32_t> edge(0, std::uint32_t(g.edges.size() - 1)), slow(1, 200);
  const int entries = 1 + coin(rng) % 4;
  for (int i = 0; i < entries; ++i) {
    traffic.edgeIndices.push_back(edge(rng));
    traffic.edgeTimeUnits.push_back(coin(rng) == 0 ? kClosedUnits : slow(rng));
  }
  return traffic;
}

// The exact answer of a drive route: least time with distance within the bound, then least
// distance. Every label is kept unless another label at its node is at least as good on both.
struct ReferenceRoute {
  bool found = false;
  double time = 0;
  double distance = 0;
};

inline ReferenceRoute reference_route(const Graph& g, const std::vector<DriveCandidate>& origins,
                                      const std::vector<DriveCandidate>& targets, double bound,
                                      const std::vector<std::uint32_t>& times) {
  struct Label {
    double time, distance;
  };
  std::vector<std::vector<Label>> labels(g.n);
  std::deque<std::pair<std::uint32_t, Label>> queue;
  const auto offer = [&](std::uint32_t v, Label l) {
    for (const Label& o : labels[v]) {
      if (o.time <= l.time && o.distance <= l.distance) return;
    }
    std::erase_if(labels[v], [&](const Label& o) { return l.time <= o.time && l.distance <= o.distance; });
    labels[v].push_back(l);
    queue.emplace_back(v, l);
  };
  for (const DriveCandidate& o : origins) {
    if (o.distance <= bound) offer(o.node, {o.time, o.distance});
  }
  const std::vector<std::uint32_t> first = g.offsets();
  while (!queue.empty()) {
    const auto [v, l] = queue.front();
    queue.pop_front();
    const bool live = std::any_of(labels[v].begin(), labels[v].end(),
                                  [&](const Label& o) { return o.time == l.time && o.distance == l.distance; });
    if (!live) continue;
    for (std::uint32_t e = first[v]; e < first[v + 1]; ++e) {
      if (times[e] == kClosedUnits) continue;
      const Label next{l.time + times[e], l.distance + g.edges[e].distance};
      if (next.distance <= bound) offer(g.edges[e].to, next);
    }
  }
  ReferenceRoute best;
  for (const DriveCandidate& t : targets) {
    if (t.distance > bound) continue;
    for (const Label& l : labels[t.node]) {
      const double distance = l.distance + t.distance, time = l.time + t.time;
      if (distance > bound) continue;
      if (!best.found || time < best.time || (time == best.time && distance < best.distance)) {
        best = {true, time, distance};
      }
    }
  }
  return best;
}

// Per node: the least time from `source`, and the least and greatest distance over the
// paths of that time (-1 when unreached). Times are at least 1, so those paths form a DAG.
struct FastestTree {
  std::vector<double> time, least, greatest;
};

inline FastestTree fastest_tree(const Graph& g, std::uint32_t source, const std::vector<std::uint32_t>& times) {
  const std::vector<std::uint32_t> first = g.offsets();
  const double inf = std::numeric_limits<double>::infinity();
  FastestTree tree{std::vector<double>(g.n, inf), std::vector<double>(g.n, -1), std::vector<double>(g.n, -1)};
  std::vector<std::uint32_t> order;
  std::vector<bool> done(g.n, false);
  tree.time[source] = 0;
  for (;;) {
    std::uint32_t v = g.n;
    for (std::uint32_t x = 0; x < g.n; ++x) {
      if (!done[x] && tree.time[x] < inf && (v == g.n || tree.time[x] < tree.time[v])) v = x;
    }
    if (v == g.n) break;
    done[v] = true;
    order.push_back(v);
    for (std::uint32_t e = first[v]; e < first[v + 1]; ++e) {
      if (times[e] == kClosedUnits) continue;
      tree.time[g.edges[e].to] = std::min(tree.time[g.edges[e].to], tree.time[v] + times[e]);
    }
  }
  tree.least[source] = tree.greatest[source] = 0;
  for (std::uint32_t v : order) {
    if (tree.least[v] < 0) continue;
    for (std::uint32_t e = first[v]; e < first[v + 1]; ++e) {
      const std::uint32_t w = g.edges[e].to;
      if (times[e] == kClosedUnits || tree.time[v] + times[e] != tree.time[w]) continue;
      const double lo = tree.least[v] + g.edges[e].distance, hi = tree.greatest[v] + g.edges[e].distance;
      tree.least[w] = tree.least[w] < 0 ? lo : std::min(tree.least[w], lo);
      tree.greatest[w] = std::max(tree.greatest[w], hi);
    }
  }
  return tree;
}

inline DriveCandidate candidate(std::uint32_t node, double metres) {
  return {node, std::round(metres * 100), std::round(metres / kSnapMetresPerSecond * 100)};
}

// A directory removed with everything in it when the test ends.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kesu-drive-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  // Every name in the directory, sorted.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(path_)) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace kesu::drive::testing
