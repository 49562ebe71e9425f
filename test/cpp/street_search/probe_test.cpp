// The street CCH probe: its checks in order, its conversions, and forward and reverse probes
// against a Dijkstra for every pair of nodes on seeded random street graphs.
#include "coordinate/street_cch_index.h"
#include "street_cch_fixture.h"

namespace kesu::street_search {
namespace {

using testing::dijkstra_units;
using testing::IndexedKernel;
using testing::indexed_kernel;
using testing::random_street_graph;
using testing::TempDir;

// a -> b -> c one way, 100 m each, c - a two-way 50 m; d alone.
tools::StreetGraphInput triangle() {
  tools::StreetGraphInput graph;
  graph.lon = {8.47, 8.4714, 8.4728, 8.48};
  graph.lat = {49.48, 49.48, 49.481, 49.49};
  // The edges are one-way triples of from, to and metres; the two 50 m entries make c - a two-way,
  // and input node 3 (d) appears in no edge, so no node reaches it and it reaches none.
  graph.edges = {{0, 1, 100}, {1, 2, 100}, {2, 0, 50}, {0, 2, 50}};
  return graph;
}

// Folds success and failure into one string so that each table row can state either outcome as a
// single expected value.
std::string probe_error(coordinate::CoordinateKernel& kernel, const StreetCchProbeInput& input) {
  auto result = probe_street_cch(kernel, input);
  return result.ok() ? "ok" : result.error().message;
}

TEST(StreetCchProbe, ChecksInOrder) {
  TempDir dir("street-cch-probe-checks");
  IndexedKernel loaded = indexed_kernel(dir, triangle());
  // Built from the same snapshot as `loaded` but without the index attached, so every input check
  // that comes before the index check must report the same message on both kernels.
  coordinate::CoordinateKernel bare = coordinate::build_kernel_state(loaded.kernel.snapshot);
  const std::string inconsistent = "Street CCH probe sources or targets are inconsistent.";
  const std::string outside = "Street CCH probe node is outside the active snapshot.";
  const std::string not_loaded = "Street CCH index is not loaded.";
  // Inputs are sources, offsets, targets and reverse. The rows show the check order: a NaN offset
  // with target 9 reports inconsistent rather than outside, so shape and offset checks run before
  // node range checks, and those run before the loaded-index check. A -0.0 offset passes every
  // check.
  struct Case {
    StreetCchProbeInput input;
    std::string bare, loaded;
  } cases[] = {
      {{{}, {}, {0}, {}}, inconsistent, inconsistent},
      {{{0, 1}, {0}, {0}, {}}, inconsistent, inconsistent},
      {{{0}, {0}, {}, {}}, inconsistent, inconsistent},
      {{{0}, {NAN}, {9}, {}}, inconsistent, inconsistent},
      {{{0}, {INFINITY}, {0}, {}}, inconsistent, inconsistent},
      {{{0}, {-1e-9}, {0}, {}}, inconsistent, inconsistent},
      {{{4}, {0}, {0}, {}}, outside, outside},
      {{{0}, {0}, {1, 4}, {}}, outside, outside},
      {{{0}, {-0.0}, {1}, {true}}, not_loaded, "ok"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(probe_error(bare, c.input), c.bare);
    EXPECT_EQ(probe_error(loaded.kernel, c.input), c.loaded);
  }
}

TEST(StreetCchProbe, DistancesAndConversions) {
  TempDir dir("street-cch-probe");
  IndexedKernel k = indexed_kernel(dir, triangle());
  const auto& in = k.layout.node_of_input;
  // The layout renumbers nodes, so input indices must be mapped to snapshot ids before probing.
  const std::uint32_t a = in[0], b = in[1], c = in[2], d = in[3];
  auto probe = [&](std::vector<std::uint32_t> sources, std::vector<double> offsets, std::vector<std::uint32_t> targets,
                   bool reverse) {
    // Sources, offsets, targets and the reverse flag form the probe input, in that field order.
    auto result = probe_street_cch(k.kernel, {sources, offsets, targets, reverse});
    EXPECT_TRUE(result.ok());
    EXPECT_EQ(result->sourceCount, sources.size());
    EXPECT_EQ(result->targetCount, targets.size());
    return result->distancesM;
  };
  // From a: b over the one-way 100 m edge, c over the direct 50 m edge, and d unreachable, which
  // is reported as -1.
  EXPECT_EQ(probe({a}, {0}, {a, b, c, d}, false), (std::vector<double>{0, 100, 50, -1}));
  // Reverse: from each target to the source; on the one-way street it differs from forward.
  EXPECT_EQ(probe({a}, {0}, {a, b, c, d}, true), (std::vector<double>{0, 150, 50, -1}));
  // b has no edge back to a, so it goes b -> c (100) then c -> a (50), giving 150.
  EXPECT_EQ(probe({b}, {0}, {a}, false), (std::vector<double>{150}));
  // Two sources on one node behave as the nearer one.
  EXPECT_EQ(probe({b, b}, {5, 3}, {b, c}, false), (std::vector<double>{3, 103}));
  // 300 km is clamped to the longest distance; any positive edge then overflows the range.
  EXPECT_EQ(probe({a}, {300000}, {a, b}, false), (std::vector<double>{214748.3646, -1}));
  // 0.00025 m is 2.5 units; the result is 3 units (0.0003 m), so the conversion rounds the half up
  // instead of truncating it.
  EXPECT_EQ(probe({a}, {0.00025}, {a}, false), (std::vector<double>{0.0003}));
}

TEST(StreetCchProbe, EveryPairEqualsDijkstraOnRandomGraphs) {
  TempDir dir("street-cch-probe-random");
  // Forty seeds give 2 to 41 nodes and up to 2n edges; odd seeds order by degree and even seeds by
  // inertial.
  for (std::uint64_t seed = 300; seed < 340; ++seed) {
    std::mt19937_64 rng(seed);
    const std::uint32_t n = 2 + rng() % 40;
    IndexedKernel k = indexed_kernel(dir, random_street_graph(rng, n, rng() % (2 * n + 1)), seed % 2 ? "degree" : "inertial");
    std::vector<std::uint32_t> all(n);
    for (std::uint32_t v = 0; v < n; ++v) all[v] = v;
    for (const bool reverse : {false, true}) {
      for (std::uint32_t s = 0; s < n; ++s) {
        auto result = probe_street_cch(k.kernel, {{s}, {0}, all, reverse});
        ASSERT_TRUE(result.ok());
        const auto expected = dijkstra_units(*k.kernel.snapshot, {{s, 0}}, reverse);
        for (std::uint32_t t = 0; t < n; ++t) {
          // 0x7fffffff is the Dijkstra's unreached value, which the probe must report as -1;
          // reached distances are units divided by 10000.
          const double want = expected[t] == 0x7fffffffu ? -1.0 : expected[t] / 10000.0;
          ASSERT_EQ(result->distancesM[t], want) << "seed " << seed << " " << s << (reverse ? " <- " : " -> ") << t;
        }
      }
    }
  }
}

// Rebuilding the index files on disk must not disturb a kernel that already has the old files
// attached.
TEST(StreetCchProbe, RebuildingTheFilesLeavesAnAttachedIndexAnswering) {
  TempDir dir("street-cch-rebuild-files");
  std::mt19937_64 rng(404);
  const std::string s = dir.file("p.cch"), m = dir.file("p.metric");
  auto first =
      coordinate::build_kernel_state(street::testing::load_graph(dir, random_street_graph(rng, 40, 80)).snapshot);
  // Index and metric files are written at s and m for the 40-node graph; the last field is left
  // empty here and set to "degree" in the second build.
  ASSERT_TRUE(build_street_cch_index(first, {s, m, std::nullopt}).ok());
  // Attaches the just-written files to `first`; the distances taken next are the baseline for
  // after the overwrite.
  testing::attach_index(first, s, m);
  std::vector<std::uint32_t> all(40);
  for (std::uint32_t v = 0; v < 40; ++v) all[v] = v;
  const auto before = probe_street_cch(first, {{3}, {0}, all, false})->distancesM;

  auto second =
      coordinate::build_kernel_state(street::testing::load_graph(dir, random_street_graph(rng, 90, 200)).snapshot);
  // Writes a 90-node graph's index over the same two paths that `first` has attached.
  ASSERT_TRUE(build_street_cch_index(second, {s, m, std::string("degree")}).ok());
  // `first` still answers with the 40-node distances, so its attached index does not read the new
  // files.
  EXPECT_EQ(probe_street_cch(first, {{3}, {0}, all, false})->distancesM, before);
  // The file at s now holds the second graph's structure.
  EXPECT_EQ(cch::open_cch_bundle(s).node_count(), 90u);
}

}  // namespace
}  // namespace kesu::street_search
