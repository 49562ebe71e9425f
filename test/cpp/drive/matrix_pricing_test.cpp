// routeMatrix against the pricing it replaced, bit for bit: one many-to-many query for the
// times, then for every pair that ties for its cell's best time a path query of its own,
// summed per hierarchy arc (fastest_pair_totals). Among equal times the distance depends on
// which route each path query takes, so graphs with many equal and zero times, parallel edges
// and traffic come first; then artefacts of another graph (witness edges absent), and the
// Rhine-Neckar roads (skipped when the extract is missing and under the sanitizers).
#include <gtest/gtest.h>

#include <bit>
#include <filesystem>
#include <iostream>
#include <map>

#include "../../../tools/osm_drive_graph.h"
#include "common/shared_data.h"
#include "drive_fixture.h"
#include "common/test_values.h"

namespace kesu::drive::testing {
namespace {

using test::kInf;

// One side's groups: per group its distinct nodes with their least snap, each with its index
// among the side's distinct nodes.
struct ReferenceSide {
  std::vector<std::vector<std::pair<DriveCandidate, std::uint32_t>>> groups;
  std::vector<std::uint32_t> unique;
};

Result<ReferenceSide> reference_side(const std::vector<std::uint32_t>& offsets, const std::vector<std::uint32_t>& nodes,
                                     const std::vector<double>& snaps) {
  ReferenceSide side;
  std::map<std::uint32_t, std::uint32_t> index;
  for (std::size_t g = 0; g + 1 < offsets.size(); ++g) {
    std::map<std::uint32_t, double> least;
    for (std::uint32_t k = offsets[g]; k < offsets[g + 1]; ++k) {
      const auto [it, added] = least.emplace(nodes[k], snaps[k]);
      if (!added) it->second = std::min(it->second, snaps[k]);
    }
    auto& group = side.groups.emplace_back();
    for (const auto& [node, metres] : least) {
      const auto [it, added] = index.emplace(node, std::uint32_t(side.unique.size()));
      if (added) side.unique.push_back(node);
      auto c = drive_candidate(node, metres, "Drive snap distance", "Drive snap time");
      if (!c.ok()) return std::move(c).error();
      group.emplace_back(c.value(), it->second);
    }
  }
  return side;
}

Result<DriveMatrixResult> pair_by_pair_matrix(DriveKernel& kernel, const DriveMatrixInput& q) {
  auto traffic = apply_drive_traffic(kernel, q.traffic);
  if (!traffic.ok()) return std::move(traffic).error();
  auto bound_units = to_drive_fixed_point("Drive maximum distance", q.maximumDistanceMeters);
  if (!bound_units.ok()) return std::move(bound_units).error();
  const double bound = bound_units.value() + kTolerance;
  auto origins = reference_side(q.originOffsets, q.originNodes, q.originSnapMeters);
  if (!origins.ok()) return std::move(origins).error();
  auto targets = reference_side(q.targetOffsets, q.targetNodes, q.targetSnapMeters);
  if (!targets.ok()) return std::move(targets).error();
  auto weights = kernel.cch->matrix(DriveMetric::Time, origins->unique, targets->unique);
  if (!weights.ok()) return std::move(weights).error();
  const std::size_t columns = targets->unique.size();
  DriveMatrixResult out;
  const std::size_t groups = targets->groups.size();
  out.distancesM.assign(origins->groups.size() * groups, kInf);
  out.durationsS.assign(origins->groups.size() * groups, kInf);
  const std::uint64_t hierarchy_cells = std::uint64_t{origins->unique.size()} * columns;
  out.cchCandidateQueries = std::uint32_t(std::min<std::uint64_t>(hierarchy_cells, 0xFFFFFFFFu));
  const auto pair_time = [&](const auto& o, const auto& t) {
    if (o.first.distance + t.first.distance > bound) return kInf;
    const std::uint32_t entry = weights.value()[std::size_t{o.second} * columns + t.second];
    return entry == kClosedUnits ? kInf : o.first.time + entry + t.first.time;
  };
  for (std::size_t gi = 0; gi < origins->groups.size(); ++gi) {
    for (std::size_t gj = 0; gj < groups; ++gj) {
      double best = kInf;
      for (const auto& o : origins->groups[gi]) {
        for (const auto& t : targets->groups[gj]) {
          const double time = pair_time(o, t);
          if (time < best - kTolerance) best = time;
        }
      }
      if (best == kInf) continue;
      std::optional<WitnessTotals> selected;
      for (const auto& o : origins->groups[gi]) {
        for (const auto& t : targets->groups[gj]) {
          const double time = pair_time(o, t);
          if (time == kInf || std::abs(time - best) > kTolerance) continue;
          out.cchCandidateQueries = saturating_increment(out.cchCandidateQueries);
          out.pathQueries = saturating_increment(out.pathQueries);
          auto route = fastest_pair_totals(kernel, o.first, t.first);
          if (!route.ok()) return std::move(route).error();
          const auto& r = route.value();
          if (r && (!selected || route_beats(DriveMetric::Time, r->time, r->distance, selected->time,
                                             selected->distance))) {
            selected = r;
          }
        }
      }
      if (selected && selected->distance <= bound) {
        out.distancesM[gi * groups + gj] = selected->distance / kUnitsPer;
        out.durationsS[gi * groups + gj] = selected->time / kUnitsPer;
        out.readyPairs = saturating_increment(out.readyPairs);
      }
    }
  }
  return out;
}

// Cells compared and cells whose time or distance differ in any bit; errors must match.
struct Tally {
  std::size_t cells = 0, differing = 0, errors = 0, finite = 0;
};

// The matrix in blocks of `block_nodes` distinct nodes a side against the reference.
void compare(DriveKernel& kernel, const DriveMatrixInput& q, Tally& tally,
             std::uint32_t block_nodes = kMatrixBlockNodes) {
  const auto expected = pair_by_pair_matrix(kernel, q);
  kernel.matrixBlockNodes = block_nodes;
  const auto actual = route_matrix(kernel, q);
  kernel.matrixBlockNodes = kMatrixBlockNodes;
  ASSERT_EQ(actual.ok(), expected.ok()) << (actual.ok() ? expected.error().message : actual.error().message);
  if (!expected.ok()) {
    EXPECT_EQ(actual.error().message, expected.error().message);
    ++tally.errors;
    return;
  }
  const DriveMatrixResult &a = actual.value(), &e = expected.value();
  ASSERT_EQ(a.durationsS.size(), e.durationsS.size());
  for (std::size_t c = 0; c < e.durationsS.size(); ++c) {
    const bool same = std::bit_cast<std::uint64_t>(a.durationsS[c]) == std::bit_cast<std::uint64_t>(e.durationsS[c]) &&
                      std::bit_cast<std::uint64_t>(a.distancesM[c]) == std::bit_cast<std::uint64_t>(e.distancesM[c]);
    EXPECT_TRUE(same) << "cell " << c << ": " << a.durationsS[c] << " s " << a.distancesM[c] << " m, expected "
                      << e.durationsS[c] << " s " << e.distancesM[c] << " m";
    tally.differing += !same;
    tally.finite += e.durationsS[c] != kInf;
  }
  tally.cells += e.durationsS.size();
  EXPECT_EQ(a.readyPairs, e.readyPairs);
  EXPECT_EQ(a.cchCandidateQueries, e.cchCandidateQueries);
  EXPECT_EQ(a.pathQueries, e.pathQueries);
}

// Times of 0 to 2 units, so that most cells have several fastest routes of other lengths, and
// parallel edges of one time with different lengths.
Graph tied_graph(std::mt19937& rng, std::uint32_t n) {
  Graph g;
  g.n = n;
  std::uniform_int_distribution<std::uint32_t> node(0, n - 1), time(0, 2), distance(1, 20), coin(0, 99);
  for (std::uint32_t i = 0; i < n * 2; ++i) {
    const std::uint32_t a = node(rng), b = node(rng), t = time(rng);
    g.edges.push_back({a, b, coin(rng) < 3 ? kClosedUnits : t, distance(rng)});
    if (coin(rng) < 60) g.edges.push_back({b, a, time(rng), distance(rng)});
    if (coin(rng) < 25) g.edges.push_back({a, b, t, distance(rng)});
  }
  g.to_csr();
  return g;
}

// 1-6 groups a side of 0-3 candidates, nodes repeated within and across groups.
DriveMatrixInput random_matrix(std::mt19937& rng, const Graph& g) {
  std::uniform_int_distribution<std::uint32_t> node(0, g.n - 1), groups(1, 6), members(0, 3), snap(0, 30);
  DriveMatrixInput q;
  q.originOffsets = q.targetOffsets = {0};
  const auto fill = [&](std::vector<std::uint32_t>& offsets, std::vector<std::uint32_t>& nodes,
                        std::vector<double>& snaps) {
    for (std::uint32_t k = groups(rng); k > 0; --k) {
      for (std::uint32_t c = members(rng); c > 0; --c) {
        nodes.push_back(node(rng));
        snaps.push_back(snap(rng) % 3 == 0 ? 0 : snap(rng) * 0.01);  // many equal snaps
      }
      offsets.push_back(std::uint32_t(nodes.size()));
    }
  };
  fill(q.originOffsets, q.originNodes, q.originSnapMeters);
  fill(q.targetOffsets, q.targetNodes, q.targetSnapMeters);
  q.maximumDistanceMeters = std::uniform_real_distribution<double>(0.5, 3.0)(rng);
  q.traffic = random_traffic(rng, g);
  return q;
}

TEST(DriveMatrixPricing, EqualsPairByPairPricingOnRandomGraphs) {
  Tally tally;
  for (std::uint32_t seed = 0; seed < 160; ++seed) {
    std::mt19937 rng(seed);
    const std::uint32_t n = 3 + seed % 37;
    const Graph g = seed % 2 == 0 ? tied_graph(rng, n) : random_graph(rng, n);
    DriveKernel kernel = g.kernel();
    SCOPED_TRACE("seed " + std::to_string(seed));
    for (int q = 0; q < 5; ++q) {
      DriveMatrixInput query = random_matrix(rng, g);
      // Bounds of a few metres: between the shortest and the longest of the fastest routes.
      query.maximumDistanceMeters *= seed % 2 == 0 ? 0.5 : 4;
      compare(kernel, query, tally);
      compare(kernel, query, tally, 1 + q % 3);  // cells tile by tile
    }
  }
  EXPECT_EQ(tally.differing, 0u);
  EXPECT_GT(tally.finite, 1000u);
  EXPECT_GT(tally.cells - tally.finite, 1000u);
  std::cout << tally.cells << " cells, " << tally.finite << " finite\n";
}

// A structure and metrics persisted for another graph of as many nodes (the resident one
// without a tenth of its edges, and slower elsewhere), mapped under the resident graph: paths
// over a missing edge fail the witness, in the same cell and pair.
TEST(DriveMatrixPricing, EqualsPairByPairPricingOnArtefactsOfAnotherGraph) {
  Tally tally;
  for (std::uint32_t seed = 0; seed < 16; ++seed) {
    std::mt19937 rng(1000 + seed);
    const std::uint32_t n = 4 + seed % 20;
    const Graph built = seed % 2 == 0 ? tied_graph(rng, n) : random_graph(rng, n);
    Graph resident = built;
    std::erase_if(resident.edges, [&](const Edge&) { return rng() % 10 == 0; });
    for (Edge& e : resident.edges) e.time += e.time < kClosedUnits && rng() % 4 == 0 ? 1 : 0;
    ScratchDir dir;
    const auto with_paths = [&](const Graph& g) {
      DriveKernelInput in = g.input();
      in.cchStructurePath = dir.file("structure.cch");
      in.cchTimeMetricPath = dir.file("time.metric");
      in.cchDistanceMetricPath = dir.file("distance.metric");
      return new_drive_kernel(std::move(in));
    };
    ASSERT_TRUE(with_paths(built).ok());
    // The constructor refuses such files whenever they price routes otherwise than the resident
    // weights; mapped without its check, they stand for files rewritten in place under a
    // running kernel.
    DriveKernel kernel = resident.kernel();
    auto mapped = map_drive_cch_artifacts(dir.file("structure.cch"), dir.file("time.metric"),
                                          dir.file("distance.metric"), resident.n, kSourceExisting);
    ASSERT_TRUE(mapped.ok()) << mapped.error().message;
    kernel.cch = std::move(mapped).value();
    for (int q = 0; q < 5; ++q) {
      DriveMatrixInput query = random_matrix(rng, resident);
      query.traffic.reset();  // the structure's input arcs are not the resident edges
      query.maximumDistanceMeters = 100;
      compare(kernel, query, tally);
      compare(kernel, query, tally, 1 + q % 3);  // the first failing cell by rows, not by tiles
    }
  }
  EXPECT_EQ(tally.differing, 0u);
  EXPECT_GT(tally.errors, 20u);
  EXPECT_GT(tally.finite, 100u);
}

std::string extract_path() {
  return common::testing::shared_data_file("rnv-rhein-neckar-2016/rnv-roads-2016-12.osm.pbf");
}

TEST(DriveMatrixPricing, EqualsPairByPairPricingOnTheRhineNeckarRoads) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "too slow under the sanitizers";
#endif
  if (!std::filesystem::exists(extract_path())) GTEST_SKIP() << "missing " << extract_path();
  const tools::DrivingGraph graph = tools::read_driving_graph(extract_path());
  const std::uint32_t n = std::uint32_t(graph.lat.size()), m = std::uint32_t(graph.head.size());
  // Metres and seconds per edge, as the host gives them.
  DriveKernelInput in;
  in.nodeCount = n;
  in.nodeLats = Column<double>::owned(graph.lat);
  in.nodeLons = Column<double>::owned(graph.lon);
  in.edgeOffsets = Column<std::uint32_t>::owned(graph.first_out);
  in.edgeTargets = Column<std::uint32_t>::owned(graph.head);
  in.edgeDistances = Column<double>::owned(graph.metres);
  in.edgeTravelTimes = Column<double>::owned(graph.seconds);
  auto kernel = new_drive_kernel(std::move(in));
  ASSERT_TRUE(kernel.ok()) << kernel.error().message;

  std::mt19937 rng(2016);
  std::uniform_int_distribution<std::uint32_t> node(0, n - 1), edge(0, m - 1);
  std::vector<std::uint32_t> tail(m);
  for (std::uint32_t v = 0; v < n; ++v) {
    for (std::uint32_t e = graph.first_out[v]; e < graph.first_out[v + 1]; ++e) tail[e] = v;
  }
  // Groups of one street node, or of both ends of a random edge with the along-edge metres.
  const auto query = [&](std::uint32_t groups, bool edge_points, double bound) {
    DriveMatrixInput q;
    q.originOffsets = q.targetOffsets = {0};
    for (auto [offsets, nodes, snaps] : {std::tie(q.originOffsets, q.originNodes, q.originSnapMeters),
                                         std::tie(q.targetOffsets, q.targetNodes, q.targetSnapMeters)}) {
      for (std::uint32_t i = 0; i < groups; ++i) {
        if (edge_points) {
          const std::uint32_t e = edge(rng);
          const double f = std::uniform_real_distribution<double>(0, 1)(rng);
          nodes.insert(nodes.end(), {tail[e], graph.head[e]});
          snaps.insert(snaps.end(), {f * graph.metres[e], (1 - f) * graph.metres[e]});
        } else {
          nodes.push_back(node(rng));
          snaps.push_back(0);
        }
        offsets.push_back(std::uint32_t(nodes.size()));
      }
    }
    q.maximumDistanceMeters = bound;
    return q;
  };
  DriveTrafficInput traffic{"rush-hour", {}, {}};
  for (std::uint32_t i = 0; i < m / 100; ++i) {
    const std::uint32_t e = edge(rng);
    traffic.edgeIndices.push_back(e);
    traffic.edgeTimeUnits.push_back(i % 10 == 0 ? kClosedUnits : kernel->timeUnits[e] * 2 + 100);
  }
  Tally tally;
  for (const bool with_traffic : {false, true}) {
    for (const auto& [groups, edge_points, bound] :
         {std::tuple{100u, false, 1e6}, std::tuple{60u, true, 1e6}, std::tuple{80u, true, 15000.0}}) {
      DriveMatrixInput q = query(groups, edge_points, bound);
      if (with_traffic) q.traffic = traffic;
      compare(kernel.value(), q, tally);
    }
  }
  EXPECT_EQ(tally.differing, 0u);
  EXPECT_GT(tally.finite, 20000u);
  std::cout << tally.cells << " cells, " << tally.finite << " finite\n";
}

}  // namespace
}  // namespace kesu::drive::testing
