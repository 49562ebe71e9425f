// The street analysis engine of timed connectors against a Dijkstra from every seed: on random
// street graphs with seeds and targets on nodes, and on random grids with seeds and targets
// beside the streets, inserted into the graph on their edges; and its counters and matrix rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <queue>
#include <random>

#include "street/snap_reference.h"
#include "street/street_fixture.h"
#include "surface/street_analysis.h"
#include "common/test_values.h"

namespace kesu::surface {
namespace {

using namespace street::testing;
using street_search::TimedConnectorInput;

using test::kInf;

// Equal, or within `tolerance` (unreached values are +Infinity on both sides).
::testing::AssertionResult near(double a, double b, double tolerance) {
  // Unreached values on both sides are +Infinity, and inf - inf is NaN, so the plain equality test
  // is what lets two unreached values match.
  if (a == b || std::abs(a - b) <= tolerance) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << a << " vs " << b;
}

// Metres from `source` within `limit`.
std::vector<double> dijkstra(const street::StreetGraphView& g, std::uint32_t source, double limit) {
  std::vector<double> dist(g.node_lats.size(), kInf);
  using Item = std::pair<double, std::uint32_t>;
  std::priority_queue<Item, std::vector<Item>, std::greater<>> heap;
  dist[source] = 0;
  heap.push({0, source});
  while (!heap.empty()) {
    const auto [d, u] = heap.top();
    heap.pop();
    // Heap entries left behind by a later improvement are larger than the node's distance and are
    // skipped.
    if (d > dist[u]) continue;
    for (std::uint32_t e = g.edge_offsets[u]; e < g.edge_offsets[u + 1]; ++e) {
      const double next = d + g.edge_distances[e];
      // The limit prunes relaxation, so nodes farther than it stay at kInf. The 1e-6 slack keeps a
      // walk that equals the limit up to rounding.
      if (next <= limit + 1e-6 && next < dist[g.edge_targets[e]]) {
        dist[g.edge_targets[e]] = next;
        heap.push({next, g.edge_targets[e]});
      }
    }
  }
  return dist;
}

TEST(StreetAnalysis, RandomGraphsAgreeWithADijkstraFromEverySeed) {
  TempDir dir("street-analysis");
  std::mt19937_64 rng(7112);
  std::uniform_real_distribution<double> unit(0, 1);
  for (int round = 0; round < 25; ++round) {
    tools::StreetGraphInput graph;
    // Each round has 8 to 32 nodes and up to 2n streets. Self-loops are dropped and about two in
    // three streets are two-way.
    const int n = 8 + static_cast<int>(rng() % 25);
    for (int i = 0; i < n; ++i) {
      graph.lon.push_back(8.47 + unit(rng) * 0.006);
      graph.lat.push_back(49.48 + unit(rng) * 0.004);
    }
    for (int i = 0; i < 2 * n; ++i) {
      const auto a = static_cast<std::uint32_t>(rng() % n), b = static_cast<std::uint32_t>(rng() % n);
      if (a == b) continue;
      const double metres = 30 + unit(rng) * 300;
      graph.edges.push_back({a, b, metres, -1});
      if (rng() % 3 != 0) graph.edges.push_back({b, a, metres, -1});
    }
    const LoadedGraph loaded = load_graph(dir, graph);
    // The loaded snapshot may number nodes differently from the input, which is why input nodes
    // are mapped through loaded.node(v) below.
    const auto view = *street::street_graph_view(*loaded.snapshot);

    TimedConnectorInput in;
    // From 0 to 3 seeds. With none, every target stays unreached and its winner keeps its initial
    // value.
    const int seeds = static_cast<int>(rng() % 4);
    for (int s = 0; s < seeds; ++s) {
      const auto v = static_cast<std::uint32_t>(rng() % n);
      // Seeds stand exactly on input node coordinates, stored as interleaved lon, lat pairs.
      in.seed_coordinates.insert(in.seed_coordinates.end(), {graph.lon[v], graph.lat[v]});
      in.seed_durations_minutes.push_back(unit(rng) * 10);
      in.seed_maximum_walk_m.push_back(unit(rng) * 1000);
      // Seed indices start at 50 so that they differ from seed positions, and the checks see the
      // given index rather than a position.
      in.seed_indices.push_back(static_cast<std::uint32_t>(50 + s));
    }
    const int targets = 1 + static_cast<int>(rng() % 10);
    std::vector<std::uint32_t> target_nodes;
    for (int t = 0; t < targets; ++t) {
      const auto v = static_cast<std::uint32_t>(rng() % n);
      target_nodes.push_back(loaded.node(v));
      in.target_coordinates.insert(in.target_coordinates.end(), {graph.lon[v], graph.lat[v]});
    }
    in.default_maximum_walk_m = unit(rng) * 800;
    in.walk_speed_kph = 4.8;
    in.maximum_duration_minutes = 30;
    in.include_target_matrix = true;
    auto r = street_timed_connectors(*loaded.snapshot, in);
    ASSERT_TRUE(r.ok()) << r.error().message;
    // Minutes per metre at 4.8 km/h: 60 / 4800 = 0.0125, so a 400 m walk takes 5 minutes.
    const double m = 60 / (4.8 * 1000);

    for (int t = 0; t < targets; ++t) {
      double best = kInf, walk = kInf;
      std::uint32_t winner = 0xFFFFFFFF;
      for (int s = 0; s < seeds; ++s) {
        const double lon = in.seed_coordinates[2 * s], lat = in.seed_coordinates[2 * s + 1];
        std::uint32_t seed_node = 0;
        // The seed's snapshot node is found by matching coordinates. If several input nodes share
        // them, the last match wins.
        for (int v = 0; v < n; ++v) {
          if (graph.lon[v] == lon && graph.lat[v] == lat) seed_node = loaded.node(v);
        }
        // Each seed's walk is bounded by its own maximum walk, not by the default.
        const auto dist = dijkstra(view, seed_node, in.seed_maximum_walk_m[s]);
        const double w = dist[target_nodes[t]];
        const double d = in.seed_durations_minutes[s] + m * w;
        // A seed wins with the shortest duration within the 30 minute limit. A tie within 1e-9
        // goes to the shorter walk, and a full tie keeps the earlier seed.
        if (w != kInf && d <= 30 + 1e-9 && (d < best - 1e-9 || (std::abs(d - best) <= 1e-9 && w < walk - 1e-6))) {
          best = d, walk = w, winner = in.seed_indices[s];
        }
      }
      EXPECT_TRUE(near(r->durations_minutes[t], best, 1e-9)) << round << " target " << t;
      EXPECT_EQ(r->seed_indices[t], winner) << round << " target " << t;
    }
    // The matrix is row-major, targets by targets: cell i * targets + j holds the walk from target
    // i to target j.
    ASSERT_EQ(r->matrix_walk_distances_m.size(), static_cast<std::size_t>(targets * targets));
    for (int i = 0; i < targets; ++i) {
      // Matrix walks are bounded by the default maximum walk, not by any seed's limit.
      const auto dist = dijkstra(view, target_nodes[i], in.default_maximum_walk_m);
      for (int j = 0; j < targets; ++j) {
        // The diagonal, and any pair of targets on the same snapshot node, are expected to be
        // zero.
        const double expected = i == j || target_nodes[i] == target_nodes[j] ? 0 : dist[target_nodes[j]];
        EXPECT_TRUE(near(r->matrix_walk_distances_m[i * targets + j], expected, 1e-6)) << round << ": " << i << " -> " << j;
      }
    }
    // The engine's search counter is expected to be one more than the number of targets.
    EXPECT_EQ(r->searches, static_cast<std::uint32_t>(targets + 1));
  }
}

// A street graph with points inserted: the snapshot's nodes and edges, and each point as a node
// of its own joined to where it snaps: its node, or its foot on the two-way street it projects
// onto. With `cut_streets` every street with feet on it is cut at them; without, a foot is
// joined to the street's two ends only, and a walk between two points beside one street goes
// round by an end.
class InsertedPoints {
 public:
  // `coordinates` holds interleaved lon, lat pairs. Each point becomes a new node after the
  // snapshot's nodes, and point_nodes_ keeps them in input order.
  InsertedPoints(const street::StreetSnapshot& snapshot, const std::vector<double>& coordinates, bool cut_streets) {
    const auto g = *street::street_graph_view(snapshot);
    street::testing::SnapReference reference(snapshot);
    const auto nodes = static_cast<std::uint32_t>(g.node_lats.size());
    adjacency_.resize(nodes);
    struct Foot {
      std::uint32_t point;  // its node
      double distance;  // from the point
      double fraction;  // from the street's lower node
      double length;
    };
    // Keyed by the unordered node pair, so feet projected onto either direction of a street end up
    // on the same list.
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::vector<Foot>> feet;  // by (lower, upper) node
    for (std::size_t p = 0; p < coordinates.size() / 2; ++p) {
      const std::uint32_t point = add_node();
      point_nodes_.push_back(point);
      const street::SnapResult snap = reference.snap(nullptr, coordinates[2 * p], coordinates[2 * p + 1]);
      if (snap.projection) {
        const street::EdgeProjection& e = *snap.projection;
        // The projection's fraction runs from the edge's source, so it is flipped when the source
        // is the upper node. For example, 0.3 along edge 7 -> 2 becomes 0.7 from node 2.
        const bool forward = e.source < e.target;
        feet[{std::min(e.source, e.target), std::max(e.source, e.target)}].push_back(
            {point, e.distance, forward ? e.fraction : 1 - e.fraction, g.edge_distances[e.edge]});
      } else {
        // Without a projection, the point is joined straight to each snap candidate node at that
        // candidate's distance.
        for (const street::SnapCandidate& c : snap.candidates) join(point, c.node, c.distance);
      }
    }
    for (std::uint32_t u = 0; u < nodes; ++u) {
      for (std::uint32_t e = g.edge_offsets[u]; e < g.edge_offsets[u + 1]; ++e) {
        const std::uint32_t v = g.edge_targets[e];
        // When cutting, both directions of a street with feet are left out here, because the chain
        // of joins built below replaces them.
        if (!cut_streets || !feet.contains({std::min(u, v), std::max(u, v)})) {
          adjacency_[u].push_back({v, g.edge_distances[e]});
        }
      }
    }
    for (auto& [street, on] : feet) {
      if (!cut_streets) {
        for (const Foot& f : on) {
          // Without cutting, a foot is reached only through the street's ends. For example, a
          // distance of 10, a fraction of 0.25 and a length of 200 give 60 m to the lower end and
          // 160 m to the upper end.
          join(f.point, street.first, f.distance + f.fraction * f.length);
          join(f.point, street.second, f.distance + (1 - f.fraction) * f.length);
        }
        continue;
      }
      // Sorting by fraction lays the chain from the lower node to the upper node. Equal fractions
      // keep their input order and are joined by zero-length segments.
      std::stable_sort(on.begin(), on.end(), [](const Foot& a, const Foot& b) { return a.fraction < b.fraction; });
      std::uint32_t previous = street.first;
      double at = 0;
      for (const Foot& f : on) {
        const std::uint32_t foot = add_node();
        join(f.point, foot, f.distance);
        // Each segment's length is its share of the street's length. Each foot carries the full
        // street length.
        join(previous, foot, (f.fraction - at) * f.length);
        previous = foot;
        at = f.fraction;
      }
      // The last segment runs from the highest foot to the upper node.
      join(previous, street.second, (1 - at) * on.back().length);
    }
  }

  // Metres from point `p` to every point, within `limit`.
  std::vector<double> walks_from(std::size_t p, double limit) const {
    std::vector<double> dist(adjacency_.size(), kInf);
    using Item = std::pair<double, std::uint32_t>;
    std::priority_queue<Item, std::vector<Item>, std::greater<>> heap;
    dist[point_nodes_[p]] = 0;
    heap.push({0, point_nodes_[p]});
    while (!heap.empty()) {
      const auto [d, u] = heap.top();
      heap.pop();
      if (d > dist[u]) continue;
      for (const auto& [v, metres] : adjacency_[u]) {
        if (d + metres <= limit + 1e-6 && d + metres < dist[v]) {
          dist[v] = d + metres;
          heap.push({dist[v], v});
        }
      }
    }
    std::vector<double> walks;
    // Only the points' distances are returned, in input order, which the test fills with seeds
    // first and targets after.
    for (const std::uint32_t node : point_nodes_) walks.push_back(dist[node]);
    return walks;
  }

 private:
  // New nodes are appended, so their ids follow the snapshot's nodes and any earlier inserted
  // nodes.
  std::uint32_t add_node() {
    adjacency_.emplace_back();
    return static_cast<std::uint32_t>(adjacency_.size() - 1);
  }
  // Every inserted join is two-way, including the segments of a cut one-way street.
  void join(std::uint32_t a, std::uint32_t b, double metres) {
    adjacency_[a].push_back({b, metres});
    adjacency_[b].push_back({a, metres});
  }

  std::vector<std::vector<std::pair<std::uint32_t, double>>> adjacency_;
  std::vector<std::uint32_t> point_nodes_;
};

// Streets in a grid about 70-140 m apart, some missing, some one-way, each longer than its
// straight line by up to a third; seeds beside them, and targets beside them too, many beside
// the streets the seeds stand beside, some at a seed's very point.
TEST(StreetAnalysis, PointsBesideStreetsAgreeWithADijkstraWithThePointsInserted) {
  TempDir dir("street-analysis-grid");
  std::mt19937_64 rng(7111);
  std::uniform_real_distribution<double> unit(0, 1);
  const LocalFrame frame;
  // Counts target walks and matrix cells where cutting the street at the feet gives a shorter walk
  // than going round by its ends.
  int along = 0;  // targets and matrix cells whose walk is shorter along a shared street
  for (int round = 0; round < 40; ++round) {
    tools::StreetGraphInput graph;
    // Grids have 2 to 5 rows and columns. Node positions are jittered by up to 10 m in each
    // direction.
    const int rows = 2 + static_cast<int>(rng() % 4), columns = 2 + static_cast<int>(rng() % 4);
    const double spacing = 70 + unit(rng) * 70;
    for (int r = 0; r < rows; ++r) {
      for (int c = 0; c < columns; ++c) {
        graph.lon.push_back(frame.lon(c * spacing + (unit(rng) - 0.5) * 20));
        graph.lat.push_back(frame.lat(r * spacing + (unit(rng) - 0.5) * 20));
      }
    }
    std::vector<std::pair<std::uint32_t, std::uint32_t>> streets;
    for (int r = 0; r < rows; ++r) {
      for (int c = 0; c < columns; ++c) {
        const auto a = static_cast<std::uint32_t>(r * columns + c);
        // Each node links to its right-hand and lower neighbours, with -1 marking a neighbour past
        // the grid's edge. About 15% of these links are left out.
        for (const int b : {c + 1 < columns ? r * columns + c + 1 : -1, r + 1 < rows ? (r + 1) * columns + c : -1}) {
          if (b < 0 || unit(rng) < 0.15) continue;
          const auto v = static_cast<std::uint32_t>(b);
          const double metres = spacing * (1 + unit(rng) / 3);
          // One in five streets is one-way, with its direction chosen by a coin flip. Every
          // street, one-way or not, is recorded in `streets` for placing points.
          const bool one_way = unit(rng) < 0.2, forward = unit(rng) < 0.5;
          if (!one_way || forward) graph.edges.push_back({a, v, metres, -1});
          if (!one_way || !forward) graph.edges.push_back({v, a, metres, -1});
          streets.push_back({a, v});
        }
      }
    }
    // A round with no streets is skipped, since `beside` needs a street to pick.
    if (streets.empty()) continue;
    graph.cell_degrees = 0.001;
    const LoadedGraph loaded = load_graph(dir, graph);

    // A point beside street s: a fraction along it, up to 30 m to either side.
    auto beside = [&](std::size_t s, std::vector<double>& out) {
      const auto [a, b] = streets[s];
      // The fraction stays between 0.05 and 0.95, keeping points off the street ends. The side
      // offset lies between -30 m and +30 m.
      const double f = 0.05 + unit(rng) * 0.9, side = (unit(rng) - 0.5) * 60;
      const double lon = graph.lon[a] + f * (graph.lon[b] - graph.lon[a]);
      const double lat = graph.lat[a] + f * (graph.lat[b] - graph.lat[a]);
      // b == a + 1 marks a street within a row, because row neighbours differ by one and column
      // neighbours by at least two. Row streets get their offset north or south, and column
      // streets east or west.
      if (b == a + 1) {
        out.insert(out.end(), {lon, lat + frame.lat(side) - frame.lat0});
      } else {
        out.insert(out.end(), {lon + frame.lon(side) - frame.lon0, lat});
      }
    };
    TimedConnectorInput in;
    std::vector<std::size_t> seed_streets;
    const int seeds = 2 + static_cast<int>(rng() % 4);
    for (int s = 0; s < seeds; ++s) {
      seed_streets.push_back(rng() % streets.size());
      beside(seed_streets.back(), in.seed_coordinates);
      in.seed_durations_minutes.push_back(unit(rng) * 8);
      in.seed_maximum_walk_m.push_back(100 + unit(rng) * 1400);
      in.seed_indices.push_back(static_cast<std::uint32_t>(20 + s));
    }
    const int targets = 4 + static_cast<int>(rng() % 11);
    for (int t = 0; t < targets; ++t) {
      const double pick = unit(rng);
      // About 10% of targets stand on a seed's exact point, about 50% beside a seed's street, and
      // the rest beside any street.
      if (pick < 0.1) {
        const auto s = rng() % seeds;
        in.target_coordinates.insert(in.target_coordinates.end(),
                                     {in.seed_coordinates[2 * s], in.seed_coordinates[2 * s + 1]});
      } else {
        beside(pick < 0.6 ? seed_streets[rng() % seeds] : rng() % streets.size(), in.target_coordinates);
      }
    }
    in.default_maximum_walk_m = 200 + unit(rng) * 1000;
    in.walk_speed_kph = 4.8;
    in.maximum_duration_minutes = 12 + unit(rng) * 10;
    // The matrix is requested only in even rounds, so the engine runs both with and without it.
    in.include_target_matrix = round % 2 == 0;
    auto r = street_timed_connectors(*loaded.snapshot, in);
    ASSERT_TRUE(r.ok()) << r.error().message;

    std::vector<double> points = in.seed_coordinates;
    points.insert(points.end(), in.target_coordinates.begin(), in.target_coordinates.end());
    // The cut graph gives the expected walks. The graph without cuts only measures how often
    // cutting matters, through `along`.
    const InsertedPoints inserted(*loaded.snapshot, points, true);
    const InsertedPoints round_by_ends(*loaded.snapshot, points, false);
    // The duration limit gets 1e-9 of slack to absorb rounding.
    const double m = 60 / (in.walk_speed_kph * 1000), limit = in.maximum_duration_minutes + 1e-9;
    auto same_point = [&](std::size_t p, std::size_t q) {
      return points[2 * p] == points[2 * q] && points[2 * p + 1] == points[2 * q + 1];
    };
    // The best of every target over the seeds one by one, ranked as the engine ranks them.
    std::vector<double> best(targets, kInf), walk(targets, kInf);
    std::vector<std::uint32_t> winner(targets, 0xFFFFFFFF);
    for (int s = 0; s < seeds; ++s) {
      const std::vector<double> walks = inserted.walks_from(s, in.seed_maximum_walk_m[s]);
      const std::vector<double> by_ends = round_by_ends.walks_from(s, in.seed_maximum_walk_m[s]);
      for (int t = 0; t < targets; ++t) {
        // A target on a seed's exact point has a walk of zero, whatever the graph gives.
        const bool at_seed = same_point(s, seeds + t);
        const double w = at_seed ? 0 : walks[seeds + t];
        const double d = in.seed_durations_minutes[s] + m * w;
        // Targets out of the seed's reach or past the duration limit are skipped.
        if (w == kInf || d > limit) continue;
        if (!at_seed && w < by_ends[seeds + t] - 1e-6) ++along;
        if (d < best[t] - 1e-9 || (std::abs(d - best[t]) <= 1e-9 && w < walk[t] - 1e-6)) {
          best[t] = d, walk[t] = w, winner[t] = in.seed_indices[s];
        }
      }
    }
    for (int t = 0; t < targets; ++t) {
      EXPECT_TRUE(near(r->durations_minutes[t], best[t], 1e-9)) << round << " target " << t;
      // Here the walk of the winning seed is checked as well as its duration and index.
      EXPECT_TRUE(near(r->walk_distances_m[t], walk[t], 1e-6)) << round << " target " << t;
      EXPECT_EQ(r->seed_indices[t], winner[t]) << round << " target " << t;
    }
    if (!in.include_target_matrix) continue;
    ASSERT_EQ(r->matrix_walk_distances_m.size(), static_cast<std::size_t>(targets * targets));
    for (int i = 0; i < targets; ++i) {
      // Target i sits at index seeds + i in `points`, after the seeds.
      const std::vector<double> walks = inserted.walks_from(seeds + i, in.default_maximum_walk_m);
      const std::vector<double> by_ends = round_by_ends.walks_from(seeds + i, in.default_maximum_walk_m);
      for (int j = 0; j < targets; ++j) {
        const bool at_point = i == j || same_point(seeds + i, seeds + j);
        double expected = at_point ? 0 : walks[seeds + j];
        // A matrix cell whose walk alone takes longer than the duration limit is expected to be
        // unreached, with no seed duration added.
        if (m * expected > limit) expected = kInf;
        if (!at_point && expected < by_ends[seeds + j] - 1e-6) ++along;
        EXPECT_TRUE(near(r->matrix_walk_distances_m[i * targets + j], expected, 1e-6)) << round << ": " << i << " -> " << j;
      }
    }
  }
  // The grids hold many walks that a search through the nodes alone would make longer.
  EXPECT_GT(along, 100);
}

}  // namespace
}  // namespace kesu::surface
