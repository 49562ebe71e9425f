// routeExact and routeMatrix against brute force on seeded random graphs with one-way and
// parallel streets, closed edges, several candidates per side and traffic snapshots.
//  - An exact route has the least time of any route within the bound; its distance is the
//    least among such routes when the label search decided it, else within the bound.
//  - A matrix cell holds the fastest time over its candidate pairs when the fastest route
//    keeps the bound, else Infinity. Where several fastest paths differ in distance, the
//    hierarchy may return any of them: the cell must then lie within their range.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "drive_fixture.h"
#include "common/test_values.h"

namespace kesu::drive::testing {
namespace {

using test::kInf;

// What the kernel's traffic state should be: the key and the time weights in force.
struct TrafficModel {
  std::optional<std::string> key;
  std::vector<std::uint32_t> weights;
  std::uint32_t updated = 0;

  // The time weights the next query routes on.
  std::vector<std::uint32_t> apply(const Graph& g, const std::optional<DriveTrafficInput>& traffic) {
    std::vector<std::uint32_t> base;
    for (const Edge& e : g.edges) base.push_back(e.time);
    if (!traffic) return base;
    if (key == traffic->snapshotKey) return weights;
    std::vector<std::uint32_t> next = base;
    std::uint32_t changed = 0;
    for (std::size_t i = 0; i < traffic->edgeIndices.size(); ++i) {
      const std::uint32_t e = traffic->edgeIndices[i], t = traffic->edgeTimeUnits[i];
      const std::uint32_t w = t == kClosedUnits ? kClosedUnits : std::max(t, base[e]);
      if (w != next[e]) {
        next[e] = w;
        ++changed;
      }
    }
    if (changed == 0) {
      key.reset();
      return base;
    }
    key = traffic->snapshotKey;
    weights = next;
    updated = changed;
    return next;
  }
};

// Snap metres of whole centimetres; units are then exact.
double random_snap(std::mt19937& rng) { return std::uniform_int_distribution<int>(0, 30)(rng) * 0.37; }

TEST(DriveDifferential, ExactRoutesAndMatrixCellsMatchBruteForce) {
  int certified = 0, fallback = 0, blocked = 0, finite_cells = 0, infinite_cells = 0;
  for (std::uint32_t seed = 0; seed < 250; ++seed) {
    std::mt19937 rng(seed);
    const std::uint32_t n = 2 + seed % 23;
    const Graph g = random_graph(rng, n);
    DriveKernel kernel = g.kernel();
    TrafficModel model;
    std::uniform_int_distribution<std::uint32_t> node(0, n - 1), count(1, 3);
    std::uniform_real_distribution<double> bound_m(0.5, 40.0);

    for (int q = 0; q < 6; ++q) {
      // Exact route: distinct target nodes (a node keeps one target snap in the search).
      DriveQueryInput query;
      for (std::uint32_t i = count(rng); i > 0; --i) {
        query.originNodes.push_back(node(rng));
        query.originSnapMeters.push_back(random_snap(rng));
      }
      for (std::uint32_t i = count(rng); i > 0; --i) {
        const std::uint32_t t = node(rng);
        if (std::find(query.targetNodes.begin(), query.targetNodes.end(), t) != query.targetNodes.end()) continue;
        query.targetNodes.push_back(t);
        query.targetSnapMeters.push_back(random_snap(rng));
      }
      query.maximumDistanceMeters = bound_m(rng);
      query.traffic = random_traffic(rng, g);
      const std::vector<std::uint32_t> times = model.apply(g, query.traffic);

      auto r = route_exact(kernel, query);
      ASSERT_TRUE(r.ok()) << r.error().message;
      const double bound = std::round(query.maximumDistanceMeters * 100);
      std::vector<DriveCandidate> origins, targets;
      for (std::size_t i = 0; i < query.originNodes.size(); ++i) {
        origins.push_back(candidate(query.originNodes[i], query.originSnapMeters[i]));
      }
      for (std::size_t i = 0; i < query.targetNodes.size(); ++i) {
        targets.push_back(candidate(query.targetNodes[i], query.targetSnapMeters[i]));
      }
      const ReferenceRoute ref = reference_route(g, origins, targets, bound, times);
      SCOPED_TRACE("seed " + std::to_string(seed) + " query " + std::to_string(q) + " " + r->algorithm);
      EXPECT_EQ(r->traffic.applied, model.key.has_value() && query.traffic.has_value());
      if (r->traffic.applied) {
        EXPECT_EQ(r->traffic.updatedEdges, model.updated);
      }
      if (!ref.found) {
        EXPECT_EQ(r->status, "blocked");
        EXPECT_EQ(*r->reason, "no_path");
        ++blocked;
        continue;
      }
      ASSERT_EQ(r->status, "ready");
      EXPECT_EQ(*r->durationSeconds, ref.time / 100);
      EXPECT_LE(*r->distanceMeters * 100, bound + 1e-6);
      if (r->fallbackUsed) {
        EXPECT_EQ(*r->distanceMeters, ref.distance / 100);
        ++fallback;
      } else {
        EXPECT_GE(*r->distanceMeters, ref.distance / 100);
        ++certified;
      }
      const auto& path = r->nodeIndices;
      ASSERT_FALSE(path.empty());
      EXPECT_TRUE(std::any_of(query.originNodes.begin(), query.originNodes.end(), [&](auto v) { return v == path.front(); }));
      EXPECT_TRUE(std::any_of(query.targetNodes.begin(), query.targetNodes.end(), [&](auto v) { return v == path.back(); }));
      for (std::size_t k = 0; k + 1 < path.size(); ++k) {
        EXPECT_TRUE(std::any_of(g.edges.begin(), g.edges.end(),
                                [&](const Edge& e) { return e.from == path[k] && e.to == path[k + 1]; }));
      }
    }

    // Matrix: 1-3 groups a side, 0-3 candidates a group, nodes repeated within and across groups.
    DriveMatrixInput m;
    m.originOffsets = {0};
    m.targetOffsets = {0};
    const auto fill = [&](std::vector<std::uint32_t>& offsets, std::vector<std::uint32_t>& nodes,
                          std::vector<double>& snaps) {
      for (std::uint32_t group = count(rng); group > 0; --group) {
        for (std::uint32_t k = count(rng) - 1; k > 0; --k) {
          nodes.push_back(node(rng));
          snaps.push_back(random_snap(rng));
        }
        nodes.push_back(node(rng));
        snaps.push_back(random_snap(rng));
        if (count(rng) == 1) {  // now and then an empty group
          nodes.pop_back();
          snaps.pop_back();
        }
        offsets.push_back(std::uint32_t(nodes.size()));
      }
    };
    fill(m.originOffsets, m.originNodes, m.originSnapMeters);
    fill(m.targetOffsets, m.targetNodes, m.targetSnapMeters);
    m.maximumDistanceMeters = bound_m(rng);
    m.traffic = random_traffic(rng, g);
    const std::vector<std::uint32_t> times = model.apply(g, m.traffic);
    auto r = route_matrix(kernel, m);
    ASSERT_TRUE(r.ok()) << r.error().message;
    const double bound = std::round(m.maximumDistanceMeters * 100);
    std::map<std::uint32_t, FastestTree> trees;
    const std::size_t columns = m.targetOffsets.size() - 1;
    for (std::size_t gi = 0; gi + 1 < m.originOffsets.size(); ++gi) {
      for (std::size_t gj = 0; gj < columns; ++gj) {
        double best = kInf, low = kInf, high = kInf;
        for (std::uint32_t a = m.originOffsets[gi]; a < m.originOffsets[gi + 1]; ++a) {
          const DriveCandidate o = candidate(m.originNodes[a], m.originSnapMeters[a]);
          if (!trees.count(o.node)) trees.emplace(o.node, fastest_tree(g, o.node, times));
          const FastestTree& tree = trees.at(o.node);
          for (std::uint32_t b = m.targetOffsets[gj]; b < m.targetOffsets[gj + 1]; ++b) {
            const DriveCandidate t = candidate(m.targetNodes[b], m.targetSnapMeters[b]);
            if (o.distance + t.distance > bound || tree.time[t.node] == kInf) continue;
            const double time = o.time + tree.time[t.node] + t.time;
            const double lo = o.distance + t.distance + tree.least[t.node];
            const double hi = o.distance + t.distance + tree.greatest[t.node];
            if (time < best) {
              best = time;
              low = lo;
              high = hi;
            } else if (time == best) {
              low = std::min(low, lo);
              high = std::min(high, hi);
            }
          }
        }
        const std::size_t cell = gi * columns + gj;
        SCOPED_TRACE("seed " + std::to_string(seed) + " cell " + std::to_string(cell));
        if (r->durationsS[cell] == kInf) {
          EXPECT_EQ(r->distancesM[cell], kInf);
          EXPECT_TRUE(best == kInf || high > bound);
          ++infinite_cells;
        } else {
          EXPECT_EQ(r->durationsS[cell], best / 100);
          EXPECT_GE(r->distancesM[cell] * 100, low - 1e-6);
          EXPECT_LE(r->distancesM[cell] * 100, std::min(high, bound) + 1e-6);
          ++finite_cells;
        }
      }
    }
  }
  // The seeds reach every kind of answer.
  EXPECT_GT(certified, 100);
  EXPECT_GT(fallback, 50);
  EXPECT_GT(blocked, 100);
  EXPECT_GT(finite_cells, 100);
  EXPECT_GT(infinite_cells, 50);
  std::cout << "certified " << certified << ", fallback " << fallback << ", blocked " << blocked << ", cells "
            << finite_cells << " finite, " << infinite_cells << " infinite\n";
}

}  // namespace
}  // namespace kesu::drive::testing

namespace kesu::drive::testing {
namespace {

// The matrix prices a pair from per-arc sums of the witness walk's steps: they must give what
// unpacking the path and walking it gives, before and after traffic re-customizes the metric.
// Every other graph has a hub, a node of many edges (parallel ones among them), whose steps
// are looked up by head rather than scanned.
TEST(DriveDifferential, PairTotalsFromArcSumsEqualTheWitnessWalk) {
  int compared = 0;
  for (std::uint32_t seed = 0; seed < 60; ++seed) {
    std::mt19937 rng(seed);
    const std::uint32_t n = 5 + seed % 40;
    Graph g = random_graph(rng, n);
    if (seed % 2 == 1) {
      std::uniform_int_distribution<std::uint32_t> spoke(0, n - 1), time(1, 60), distance(1, 400);
      for (int k = 0; k < 60; ++k) {
        const std::uint32_t v = spoke(rng);
        g.edges.push_back({0, v, time(rng), distance(rng)});
        g.edges.push_back({v, 0, time(rng), distance(rng)});
      }
      g.to_csr();
    }
    DriveKernel kernel = g.kernel();
    std::uniform_int_distribution<std::uint32_t> node(0, n - 1), edge(0, std::uint32_t(g.edges.size() - 1));
    for (int round = 0; round < 3; ++round) {
      if (round > 0) {
        DriveTrafficInput traffic{"k" + std::to_string(round), {edge(rng), edge(rng)}, {90, kClosedUnits}};
        ASSERT_TRUE(apply_drive_traffic(kernel, traffic).ok());
      }
      for (int i = 0; i < 20; ++i) {
        const DriveCandidate o{node(rng), 300, 50}, t{node(rng), 200, 40};
        auto summed = fastest_pair_totals(kernel, o, t);
        auto walked = route_candidate_pair(kernel, DriveMetric::Time, o, t);
        ASSERT_TRUE(summed.ok() && walked.ok());
        ASSERT_EQ(summed->has_value(), walked->has_value());
        if (!walked->has_value()) continue;
        EXPECT_EQ(summed->value().time, walked->value().time);
        EXPECT_EQ(summed->value().distance, walked->value().distance);
        ++compared;
      }
    }
  }
  EXPECT_GT(compared, 1000);
}

}  // namespace
}  // namespace kesu::drive::testing

namespace kesu::drive::testing {
namespace {

// What the hierarchy steps of routeExact gave when they priced every candidate as listed, a
// node listed twice as two candidates: every pair in input order within the cut-off of one
// many-to-many query, each walked, the best kept (the first of equals).
struct EveryCopyPath {
  std::optional<std::vector<NodeId>> nodes;
  double time = 0, distance = 0, originSnap = 0, targetSnap = 0;
};

EveryCopyPath every_copy_path(DriveKernel& kernel, const std::vector<DriveCandidate>& origins,
                              const std::vector<DriveCandidate>& targets, DriveMetric metric, double bound) {
  const auto cost = [&](const DriveCandidate& c) { return metric == DriveMetric::Time ? c.time : c.distance; };
  std::vector<std::uint32_t> sources, sinks;
  for (const DriveCandidate& o : origins) sources.push_back(o.node);
  for (const DriveCandidate& t : targets) sinks.push_back(t.node);
  const auto matrix = kernel.cch->matrix(metric, sources, sinks);
  EXPECT_TRUE(matrix.ok());
  double cutoff = kInf;
  for (std::size_t i = 0; i < origins.size(); ++i) {
    for (std::size_t j = 0; j < targets.size(); ++j) {
      const std::uint32_t entry = matrix.value()[i * targets.size() + j];
      if (entry == kClosedUnits || origins[i].distance + targets[j].distance > bound) continue;
      cutoff = std::min(cutoff, cost(origins[i]) + entry + cost(targets[j]) + kTolerance);
    }
  }
  EveryCopyPath best;
  for (std::size_t i = 0; i < origins.size(); ++i) {
    for (std::size_t j = 0; j < targets.size(); ++j) {
      const DriveCandidate &o = origins[i], &t = targets[j];
      const std::uint32_t entry = matrix.value()[i * targets.size() + j];
      if (o.distance + t.distance > bound || entry == kClosedUnits || cost(o) + entry + cost(t) > cutoff) continue;
      auto route = route_candidate_pair(kernel, metric, o, t);
      EXPECT_TRUE(route.ok());
      if (!route.value()) continue;
      if (!best.nodes || route_beats(metric, route.value()->time, route.value()->distance, best.time, best.distance)) {
        best = {route.value()->nodes, route.value()->time, route.value()->distance, o.distance, t.distance};
      }
    }
  }
  return best;
}

// A node listed several times is one candidate with its least snap: the route, its totals,
// snaps and deciding step are what pricing every copy gave. Times and distances of edges and
// snaps come in a few values, so that pairs of different nodes often tie and which pair came
// first decides.
TEST(DriveDifferential, RepeatedCandidatesAnswerAsEveryCopyDid) {
  int ready = 0, repeated = 0;
  for (std::uint32_t seed = 0; seed < 200; ++seed) {
    std::mt19937 rng(seed);
    const std::uint32_t n = 3 + seed % 12;
    Graph g = random_graph(rng, n);
    for (Edge& e : g.edges) {
      if (e.time != kClosedUnits) e.time = e.time % 2 * 18;
      e.distance = e.distance % 2 * 100;
    }
    DriveKernel kernel = g.kernel();
    std::uniform_int_distribution<std::uint32_t> node(0, n - 1), count(1, 8);
    std::uniform_real_distribution<double> bound_m(0.5, 40.0);
    for (int q = 0; q < 5; ++q) {
      DriveQueryInput query;
      for (std::uint32_t i = count(rng); i > 0; --i) {
        query.originNodes.push_back(node(rng) % 4);
        query.originSnapMeters.push_back(count(rng) % 3);
      }
      for (std::uint32_t i = count(rng); i > 0; --i) {
        query.targetNodes.push_back(n - 1 - node(rng) % 4);
        query.targetSnapMeters.push_back(count(rng) % 3);
      }
      query.maximumDistanceMeters = bound_m(rng);
      query.traffic = random_traffic(rng, g);
      auto r = route_exact(kernel, query);  // applies the traffic the reference then reads
      ASSERT_TRUE(r.ok()) << r.error().message;
      std::vector<DriveCandidate> origins, targets;
      for (std::size_t i = 0; i < query.originNodes.size(); ++i) {
        origins.push_back(candidate(query.originNodes[i], query.originSnapMeters[i]));
      }
      for (std::size_t i = 0; i < query.targetNodes.size(); ++i) {
        targets.push_back(candidate(query.targetNodes[i], query.targetSnapMeters[i]));
      }
      const auto lists_a_node_twice = [](std::vector<std::uint32_t> nodes) {
        std::sort(nodes.begin(), nodes.end());
        return std::adjacent_find(nodes.begin(), nodes.end()) != nodes.end();
      };
      repeated += lists_a_node_twice(query.originNodes) || lists_a_node_twice(query.targetNodes);
      const double bound = std::round(query.maximumDistanceMeters * 100);
      SCOPED_TRACE("seed " + std::to_string(seed) + " query " + std::to_string(q));
      EveryCopyPath expected = every_copy_path(kernel, origins, targets, DriveMetric::Time, bound);
      std::string algorithm = "ondu_cch_time_no_path";
      if (expected.nodes && expected.distance <= bound + kTolerance) {
        algorithm = "ondu_cch_time_distance_certified";
      } else if (expected.nodes) {
        expected = every_copy_path(kernel, origins, targets, DriveMetric::Distance, bound);
        algorithm = !expected.nodes ? "ondu_cch_distance_no_path"
                    : expected.distance > bound + kTolerance
                        ? "ondu_cch_distance_infeasible"
                        : "ondu_cch_candidate_exact_resource_constrained_fallback";
      }
      EXPECT_EQ(r->algorithm, algorithm);
      if (r->fallbackUsed || r->status != "ready") continue;
      ASSERT_TRUE(expected.nodes);
      EXPECT_EQ(r->nodeIndices, *expected.nodes);
      EXPECT_EQ(*r->durationSeconds, expected.time / 100);
      EXPECT_EQ(*r->distanceMeters, expected.distance / 100);
      EXPECT_EQ(*r->originSnapMeters, expected.originSnap / 100);
      EXPECT_EQ(*r->targetSnapMeters, expected.targetSnap / 100);
      ++ready;
    }
  }
  EXPECT_GT(ready, 300);
  EXPECT_GT(repeated, 700);
}

// Snaps are compared as the units they round to: of a node's candidates whose snaps round
// alike, the first listed is kept, at its place, and decides a tie between pairs of different
// nodes. Nodes 0 and 2 reach node 1 alike; 1 m and 1.001 m are 100 distance and 18 time units.
TEST(DriveCandidates, ASnapThatRoundsAlikeKeepsTheFirstCandidatesPlace) {
  Graph g;
  g.n = 3;
  g.edges = {{0, 1, 100, 100}, {1, 0, 100, 100}, {1, 2, 100, 100}, {2, 1, 100, 100}};
  DriveKernel kernel = g.kernel();
  const auto first_node = [&](std::vector<std::uint32_t> nodes, std::vector<double> snaps) -> std::int64_t {
    auto r = route_exact(kernel, DriveQueryInput{std::move(nodes), std::move(snaps), {1}, {1.0}, 100, std::nullopt});
    EXPECT_TRUE(r.ok()) << r.error().message;
    if (!r.ok() || r->status != "ready" || r->nodeIndices.empty()) return -1;
    EXPECT_EQ(*r->originSnapMeters, 1.0);
    return r->nodeIndices.front();
  };
  EXPECT_EQ(first_node({0, 2}, {1.0, 1.0}), 0);
  EXPECT_EQ(first_node({2, 0}, {1.0, 1.0}), 2);
  EXPECT_EQ(first_node({2, 0, 2}, {1.001, 1.0, 1.0}), 2);
  EXPECT_EQ(first_node({2, 0, 2}, {1.5, 1.0, 1.0}), 0);
  EXPECT_EQ(first_node({2, 0, 2, 0}, {1.5, 1.004, 1.0, 1.0}), 0);
}

// The pair bound is checked before the call changes anything or reads a snap: a query past it
// neither applies its traffic nor reports a snap out of range.
TEST(DriveCandidates, AQueryPastThePairBoundChangesNothing) {
  Graph g;
  g.n = 300;
  for (std::uint32_t v = 0; v + 1 < g.n; ++v) {
    g.edges.push_back({v, v + 1, 10, 10});
    g.edges.push_back({v + 1, v, 10, 10});
  }
  g.to_csr();
  DriveKernel kernel = g.kernel();
  DriveQueryInput query;
  for (std::uint32_t v = 0; v < 257; ++v) {
    query.originNodes.push_back(v);
    query.originSnapMeters.push_back(1);
  }
  for (std::uint32_t v = 0; v < 256; ++v) {
    query.targetNodes.insert(query.targetNodes.end(), {v, v});
    query.targetSnapMeters.insert(query.targetSnapMeters.end(), {1, 2});
  }
  query.maximumDistanceMeters = 1000;
  query.traffic = DriveTrafficInput{"jam", {0, 1}, {500, 500}};
  query.originSnapMeters.back() = 1e12;  // beyond the fixed-point units
  auto r = route_exact(kernel, query);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, kQueryPairsExceeded);
  EXPECT_FALSE(kernel.traffic.snapshotKey.has_value());
  EXPECT_TRUE(kernel.traffic.weights.empty());

  // One origin fewer: 65,536 pairs, within the bound; the snap is read and refused.
  query.originNodes.pop_back();
  query.originSnapMeters.pop_back();
  query.originSnapMeters.back() = 1e12;
  r = route_exact(kernel, query);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Drive origin snap distance exceeds the exact fixed-point CCH domain.");
  query.originSnapMeters.back() = 1;
  r = route_exact(kernel, query);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->status, "ready");
  EXPECT_EQ(kernel.traffic.snapshotKey, "jam");
}

}  // namespace
}  // namespace kesu::drive::testing
