// A hierarchy built from the nested-dissection order of a real street network (the Rhine-Neckar
// extract next to the source tree) answers as Dijkstra does: 100 sources x 100 targets through
// the one-to-one query and the matrix, unreachable pairs included, and unpacked paths are chains
// of input arcs whose weights add up to the distance. Skipped when the extract is missing and
// under the sanitizers (a full-size graph is too slow there).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "../../../tools/osm_drive_graph.h"
#include "../../../tools/osm_graph.h"
#include "common/shared_data.h"
#include "kesu/cch/metric/customize.h"
#include "kesu/cch/nested_dissection.h"
#include "kesu/cch/path.h"
#include "kesu/cch/query.h"
#include "kesu/cch/structure.h"

namespace {

using namespace kesu::cch;

std::string extract_path() {
  return kesu::common::testing::shared_data_file("rnv-rhein-neckar-2016/rnv-roads-2016-12.osm.pbf");
}

struct Graph {
  std::vector<std::uint32_t> first_out, head, weight;
  std::vector<float> lat, lon;
  std::uint32_t node_count() const { return static_cast<std::uint32_t>(lat.size()); }
};

template <class G>
Graph graph_of(G&& g) {
  Graph out{std::move(g.first_out), std::move(g.head), std::move(g.weight), {}, {}};
  out.lat.assign(g.lat.begin(), g.lat.end());
  out.lon.assign(g.lon.begin(), g.lon.end());
  return out;
}

std::vector<std::uint64_t> dijkstra(const Graph& g, std::uint32_t source) {
  std::vector<std::uint64_t> dist(g.node_count(), UINT64_MAX);
  using Entry = std::pair<std::uint64_t, std::uint32_t>;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue;
  dist[source] = 0;
  queue.push({0, source});
  while (!queue.empty()) {
    const auto [d, v] = queue.top();
    queue.pop();
    if (d != dist[v]) continue;
    for (std::uint32_t a = g.first_out[v]; a < g.first_out[v + 1]; ++a) {
      const std::uint64_t nd = d + g.weight[a];
      if (nd < dist[g.head[a]]) {
        dist[g.head[a]] = nd;
        queue.push({nd, g.head[a]});
      }
    }
  }
  return dist;
}

// The lightest input arc from `from` to `to`, or UINT64_MAX when there is none.
std::uint64_t arc_weight(const Graph& g, std::uint32_t from, std::uint32_t to) {
  std::uint64_t best = UINT64_MAX;
  for (std::uint32_t a = g.first_out[from]; a < g.first_out[from + 1]; ++a) {
    if (g.head[a] == to) best = std::min<std::uint64_t>(best, g.weight[a]);
  }
  return best;
}

std::uint64_t path_weight(const Graph& g, const std::vector<std::uint32_t>& path) {
  std::uint64_t sum = 0;
  for (std::size_t i = 1; i < path.size(); ++i) {
    const std::uint64_t w = arc_weight(g, path[i - 1], path[i]);
    if (w == UINT64_MAX) return UINT64_MAX;
    sum += w;
  }
  return sum;
}

void expect_dijkstra_distances(const Graph& g) {
  const std::uint32_t n = g.node_count();
  std::vector<std::uint32_t> tail(g.head.size());
  for (std::uint32_t v = 0; v < n; ++v) {
    std::fill(tail.begin() + g.first_out[v], tail.begin() + g.first_out[v + 1], v);
  }
  const Cch cch = build_cch(CchInputGraph{g.first_out, g.head, g.weight},
                            order_by_inertial_dissection(n, tail, g.head, g.lat, g.lon));
  const CchMetric metric = customize(cch, g.weight);
  const CchView view = view_of(cch);
  const CchMetricView mv = view_of(metric);

  std::mt19937 rng(20161201);
  std::uniform_int_distribution<std::uint32_t> node(0, n - 1);
  std::vector<std::uint32_t> sources(100), targets(100);
  for (auto& s : sources) s = node(rng);
  for (auto& t : targets) t = node(rng);
  const std::vector<std::uint32_t> matrix = query_matrix(view, mv, sources, targets);
  ASSERT_EQ(matrix.size(), sources.size() * targets.size());

  CchQuery query(view);
  PathUnpacker unpacker(view);
  std::size_t reachable = 0, unreachable = 0, paths_checked = 0;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const std::vector<std::uint64_t> dist = dijkstra(g, sources[i]);
    for (std::size_t j = 0; j < targets.size(); ++j) {
      const std::uint32_t s = sources[i], t = targets[j];
      const std::uint64_t d = dist[t];
      ASSERT_TRUE(d == UINT64_MAX || d < kUnreachable) << "distance beyond 31 bits from " << s << " to " << t;
      const std::uint32_t expected = d == UINT64_MAX ? kUnreachable : static_cast<std::uint32_t>(d);
      (expected == kUnreachable ? unreachable : reachable)++;
      query.reset();
      query.add_source(s);
      query.add_target(t);
      query.run(mv);
      ASSERT_EQ(query.distance(), expected) << "one-to-one from " << s << " to " << t;
      ASSERT_EQ(matrix[i * targets.size() + j], expected) << "matrix from " << s << " to " << t;
      if (j % 10 != 0) continue;  // paths on a tenth of the pairs
      const std::vector<std::uint32_t> node_path = query.node_path();
      const auto unpacked = unpacker.shortest_path(mv, s, t);
      if (expected == kUnreachable) {
        EXPECT_TRUE(node_path.empty());
        EXPECT_FALSE(unpacked.has_value());
        continue;
      }
      ASSERT_TRUE(unpacked.has_value()) << s << " to " << t;
      for (const std::vector<std::uint32_t>* path : {&node_path, &*unpacked}) {
        ASSERT_FALSE(path->empty());
        EXPECT_EQ(path->front(), s);
        EXPECT_EQ(path->back(), t);
        EXPECT_EQ(path_weight(g, *path), d) << "path from " << s << " to " << t;
      }
      ++paths_checked;
    }
  }
  // The extract has separate pieces, so both kinds of pair must have been compared.
  EXPECT_GT(reachable, 1000u);
  EXPECT_GT(unreachable, 0u);
  EXPECT_GT(paths_checked, 100u);
}

class RealGraphTest : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "a full-size street network is too slow under the sanitizers";
#endif
    if (!std::filesystem::exists(extract_path())) {
      GTEST_SKIP() << "no extract at " << extract_path();
    }
  }
};

TEST_F(RealGraphTest, WalkingLengthsMatchDijkstra) {
  expect_dijkstra_distances(graph_of(kesu::tools::read_walking_graph(extract_path())));
}

// Directed arcs (one-way streets) and travel times.
TEST_F(RealGraphTest, DrivingTimesMatchDijkstra) {
  expect_dijkstra_distances(graph_of(kesu::tools::read_driving_graph(extract_path())));
}

}  // namespace
