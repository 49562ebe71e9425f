// The label search against its first form, which found dominance by scanning every live label
// of a node, twice, for each new label: the same labels, settle order and counters on dense
// random graphs full of parallel edges, equal weights and zero-time edges, under budgets
// small and large, and on chains of diamonds, whose 2^k routes are all Pareto optimal. Then
// the chains too long for the scan: 18 steps pinned, 25 running into the label budget.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numeric>
#include <optional>
#include <queue>
#include <random>

#include "drive_fixture.h"

namespace kesu::drive::testing {
namespace {

// The search with the dominance test of its first form, written plainly.
LabelSearchOutcome scan_label_search(const DriveKernel& kernel, std::span<const DriveCandidate> origins,
                                     std::span<const DriveCandidate> targets, double bound, std::uint32_t budget) {
  struct Label {
    double time, distance;
    NodeId node;
    std::int32_t parent;
    bool active;
  };
  std::vector<Label> labels;
  std::vector<std::vector<std::uint32_t>> live(kernel.nodeCount);
  using Entry = std::pair<double, std::uint32_t>;  // (time, label): least first
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> heap;
  LabelSearchOutcome out;
  enum class Push { Added, Dominated, Exhausted };
  const auto push = [&](NodeId v, std::int32_t parent, double t, double d) {
    for (std::uint32_t i : live[v]) {
      if (labels[i].time <= t + kTolerance && labels[i].distance <= d + kTolerance) {
        ++out.dominated;
        return Push::Dominated;
      }
    }
    std::erase_if(live[v], [&](std::uint32_t i) {
      const bool beaten = t <= labels[i].time + kTolerance && d <= labels[i].distance + kTolerance;
      if (beaten) {
        labels[i].active = false;
        ++out.dominated;
      }
      return beaten;
    });
    if (labels.size() >= budget) return Push::Exhausted;
    const auto index = std::uint32_t(labels.size());
    live[v].push_back(index);
    heap.emplace(t, index);
    labels.push_back({t, d, v, parent, true});
    return Push::Added;
  };

  // Per target node, the least snap time (then distance) among its candidates.
  std::vector<std::optional<DriveCandidate>> target_at(kernel.nodeCount);
  for (const DriveCandidate& c : targets) {
    if (c.distance > bound) continue;
    std::optional<DriveCandidate>& stored = target_at[c.node];
    if (!stored || c.time < stored->time - kTolerance ||
        (std::abs(c.time - stored->time) <= kTolerance && c.distance < stored->distance - kTolerance)) {
      stored = c;
    }
  }
  bool exhausted = false;
  for (const DriveCandidate& c : origins) {
    if (c.distance <= bound && push(c.node, -1, c.time, c.distance) == Push::Exhausted) {
      exhausted = true;
      break;
    }
  }
  const std::uint32_t* times = kernel.time_weights();
  std::int32_t best = -1;
  double best_time = std::numeric_limits<double>::infinity(), best_distance = best_time, best_snap = 0;
  while (!exhausted && !heap.empty()) {
    const std::uint32_t index = heap.top().second;
    heap.pop();
    const Label label = labels[index];
    if (!label.active) continue;
    if (label.time > best_time + kTolerance) break;
    ++out.settled;
    if (const auto& target = target_at[label.node]) {
      const double z = label.distance + target->distance, r = label.time + target->time;
      if (z <= bound && (r < best_time - kTolerance || (z < best_distance && std::abs(r - best_time) <= kTolerance))) {
        best = std::int32_t(index);
        best_time = r;
        best_distance = z;
        best_snap = target->distance;
      }
    }
    for (std::uint32_t e = kernel.edgeOffsets[label.node]; e < kernel.edgeOffsets[label.node + 1]; ++e) {
      ++out.relaxed;
      if (times[e] == kClosedUnits) continue;
      const double nd = label.distance + kernel.distanceUnits[e], nt = label.time + times[e];
      if (nd > bound || nt > best_time + kTolerance) continue;
      if (push(kernel.edgeTargets[e], std::int32_t(index), nt, nd) == Push::Exhausted) {
        exhausted = true;
        break;
      }
    }
  }
  out.generated = std::uint32_t(labels.size());
  if (exhausted) {
    out.kind = LabelSearchOutcome::Kind::BudgetExceeded;
  } else if (best >= 0) {
    out.kind = LabelSearchOutcome::Kind::Route;
    std::int32_t origin = best;
    for (std::int32_t i = best; i != -1; i = labels[i].parent) {
      out.nodes.insert(out.nodes.begin(), labels[i].node);
      origin = i;
    }
    out.time = best_time;
    out.distance = best_distance;
    out.originSnap = labels[origin].distance;
    out.targetSnap = best_snap;
  }
  return out;
}

void expect_same(const LabelSearchOutcome& got, const LabelSearchOutcome& want) {
  EXPECT_EQ(got.kind, want.kind);
  EXPECT_EQ(got.nodes, want.nodes);
  EXPECT_EQ(got.time, want.time);
  EXPECT_EQ(got.distance, want.distance);
  EXPECT_EQ(got.originSnap, want.originSnap);
  EXPECT_EQ(got.targetSnap, want.targetSnap);
  EXPECT_EQ(got.settled, want.settled);
  EXPECT_EQ(got.relaxed, want.relaxed);
  EXPECT_EQ(got.generated, want.generated);
  EXPECT_EQ(got.dominated, want.dominated);
}

// Few nodes, many edges between them drawn from a handful of weights, zeros among them, and
// exact copies of edges: labels that tie on one criterion or both at every turn.
Graph tangled_graph(std::mt19937& rng) {
  std::uniform_int_distribution<std::uint32_t> percent(0, 99), pick(0, 5);
  Graph g;
  g.n = 2 + percent(rng) % 9;
  std::uniform_int_distribution<std::uint32_t> node(0, g.n - 1);
  const std::uint32_t weights[] = {0, 1, 2, 3, 5, 8};
  const std::uint32_t count = g.n * (2 + percent(rng) % 5);
  for (std::uint32_t i = 0; i < count; ++i) {
    Edge e{node(rng), node(rng), weights[pick(rng)], weights[pick(rng)]};
    if (percent(rng) < 3) e.time = kClosedUnits;
    g.edges.push_back(e);
    if (percent(rng) < 30) g.edges.push_back(e);
    if (percent(rng) < 30) g.edges.push_back({e.from, e.to, e.distance, e.time == kClosedUnits ? 1 : e.time});
  }
  g.to_csr();
  return g;
}

// Step i of the chain: two edges from node i to i + 1, (2^i time units, 0) and (0, 2^i units).
Graph diamond_chain(std::uint32_t steps) {
  Graph g;
  g.n = steps + 1;
  for (std::uint32_t i = 0; i < steps; ++i) {
    g.edges.push_back({i, i + 1, 1u << i, 0});
    g.edges.push_back({i, i + 1, 0, 1u << i});
  }
  return g;
}

TEST(DriveLabelSearchReference, TangledGraphsGiveTheScansLabelsAndCounters) {
  int routes = 0, none = 0, exhausted = 0, retiring = 0;
  for (std::uint32_t seed = 0; seed < 400; ++seed) {
    std::mt19937 rng(seed);
    const Graph g = tangled_graph(rng);
    DriveKernel kernel = g.kernel();
    std::uniform_int_distribution<std::uint32_t> node(0, g.n - 1), small(0, 6), percent(0, 99);
    for (int q = 0; q < 8; ++q) {
      if (percent(rng) < 25) {
        DriveTrafficInput traffic{"t" + std::to_string(q), {}, {}};
        for (std::uint32_t i = 1 + small(rng) % 3; i > 0; --i) {
          traffic.edgeIndices.push_back(std::uint32_t(rng() % g.edges.size()));
          traffic.edgeTimeUnits.push_back(percent(rng) < 10 ? kClosedUnits : 1 + small(rng) * 2);
        }
        ASSERT_TRUE(apply_drive_traffic(kernel, traffic).ok());
      }
      const auto draw = [&] { return DriveCandidate{node(rng), double(small(rng)), double(small(rng))}; };
      std::vector<DriveCandidate> origins, targets;
      for (std::uint32_t i = 1 + small(rng) % 4; i > 0; --i) origins.push_back(draw());
      for (std::uint32_t i = 1 + small(rng) % 3; i > 0; --i) targets.push_back(draw());
      const double bound = percent(rng) < 10 ? 1e9 : double(percent(rng) % 40);
      const std::uint32_t budget = percent(rng) < 20 ? 1 + percent(rng) % 30 : kDriveLabelBudget;
      kernel.workspace.labelBudget = budget;
      SCOPED_TRACE("seed " + std::to_string(seed) + " query " + std::to_string(q));
      const LabelSearchOutcome want = scan_label_search(kernel, origins, targets, bound, budget);
      expect_same(run_drive_label_search(kernel, origins, targets, bound), want);
      routes += want.kind == LabelSearchOutcome::Kind::Route;
      none += want.kind == LabelSearchOutcome::Kind::NoRoute;
      exhausted += want.kind == LabelSearchOutcome::Kind::BudgetExceeded;
      retiring += want.dominated > 0;
    }
  }
  // The seeds reach every outcome, and dominance is at work in most searches.
  EXPECT_GT(routes, 1500);
  EXPECT_GT(none, 300);
  EXPECT_GT(exhausted, 100);
  EXPECT_GT(retiring, 2000);
}

// Hundreds of origins on four nodes, scattered along a line on which time buys distance: long
// staircases, which now and then an origin well below the line cuts, retiring a run of them.
TEST(DriveLabelSearchReference, CrowdedOriginsGiveTheScansLabelsAndCounters) {
  Graph g;
  g.n = 4;
  g.edges = {{0, 1, 3, 0}, {0, 1, 0, 3}, {1, 2, 2, 2}, {2, 0, 1, 5}, {3, 2, 0, 0}};
  DriveKernel kernel = g.kernel();
  for (std::uint32_t seed = 0; seed < 20; ++seed) {
    std::mt19937 rng(seed);
    const std::uint32_t span = 400;
    std::uniform_int_distribution<std::uint32_t> node(0, 3), time(0, span), jitter(0, seed), cut(0, span / 4),
        percent(0, 99);
    std::vector<DriveCandidate> origins;
    for (int i = 0; i < 600; ++i) {
      const NodeId v = node(rng);
      const std::uint32_t t = time(rng);
      std::uint32_t d = span - t + jitter(rng);
      if (percent(rng) < 5) d -= std::min(d, cut(rng));
      origins.push_back({v, double(d), double(t)});
    }
    // Without a target the search settles every label it keeps.
    const std::vector<DriveCandidate> targets = seed % 2 == 0 ? std::vector<DriveCandidate>{{2, 0, 0}}
                                                              : std::vector<DriveCandidate>{};
    SCOPED_TRACE("seed " + std::to_string(seed));
    const LabelSearchOutcome want = scan_label_search(kernel, origins, targets, 1e9, kDriveLabelBudget);
    expect_same(run_drive_label_search(kernel, origins, targets, 1e9), want);
  }
}

TEST(DriveLabelSearchReference, ShortDiamondChainsGiveTheScansLabelsAndCounters) {
  for (std::uint32_t steps = 1; steps <= 11; ++steps) {
    DriveKernel kernel = diamond_chain(steps).kernel();
    const double total = double((1u << steps) - 1);
    const std::vector<DriveCandidate> origins = {{0, 0, 0}}, targets = {{steps, 0, 0}};
    for (const double bound : {0.0, 1.0, std::floor(total / 3), std::floor(total / 2), total - 1, total}) {
      SCOPED_TRACE(std::to_string(steps) + " steps, bound " + std::to_string(bound));
      expect_same(run_drive_label_search(kernel, origins, targets, bound),
                  scan_label_search(kernel, origins, targets, bound, kDriveLabelBudget));
    }
  }
}

// routeExact on a chain whose bound is half its routes' common sum of time and distance: the
// fastest route breaks it, the shortest keeps it, and the label search decides.
DriveExactResult diamond_route(std::uint32_t steps) {
  DriveKernel kernel = diamond_chain(steps).kernel();
  const double bound_m = ((1u << steps) - 1) / 2 / 100.0;
  auto r = route_exact(kernel, DriveQueryInput{{0}, {0}, {steps}, {0}, bound_m, std::nullopt});
  EXPECT_TRUE(r.ok());
  return std::move(r).value();
}

TEST(DriveLabelSearchReference, EighteenDiamondsAnswerAsTheScanDid) {
  const DriveExactResult r = diamond_route(18);
  EXPECT_EQ(r.algorithm, "ondu_cch_candidate_exact_resource_constrained_fallback");
  ASSERT_EQ(r.status, "ready");
  // The route of least time within 131,071 distance units: 131,072 time units.
  EXPECT_EQ(*r.durationSeconds, 1310.72);
  EXPECT_EQ(*r.distanceMeters, 1310.71);
  std::vector<std::uint32_t> chain(19);
  std::iota(chain.begin(), chain.end(), 0u);
  EXPECT_EQ(r.nodeIndices, chain);
  // What the scan answered, in a minute.
  EXPECT_EQ(r.settledLabels, 262144u);
  EXPECT_EQ(r.relaxedEdges, 524286u);
  EXPECT_EQ(r.generatedLabels, 393215u);
  EXPECT_EQ(r.dominatedLabels, 0u);
}

TEST(DriveLabelSearchReference, TwentyFiveDiamondsRunIntoTheLabelBudget) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "eight million labels take too long under the address sanitizer";
#endif
  const DriveExactResult r = diamond_route(25);
  EXPECT_EQ(r.status, "blocked");
  EXPECT_EQ(r.reason, "exact_drive_label_budget_exceeded");
  EXPECT_EQ(r.algorithm, "ondu_cch_candidate_exact_resource_constrained_fallback");
  EXPECT_EQ(r.generatedLabels, kDriveLabelBudget);
  EXPECT_TRUE(r.nodeIndices.empty());
}

}  // namespace
}  // namespace kesu::drive::testing
