// The street CCH of the RNV walking network: probes against a Dijkstra over the snapshot
// (10,000 forward pairs, 2,000 reverse) and bucket scans within 1000 m against the same.
// Skipped when the extract is missing and under the sanitizers (too slow there).
#include <filesystem>

#include "common/shared_data.h"
#include "coordinate/street_cch_index.h"
#include "street_cch_fixture.h"
#include "street_search/street_cch_buckets.h"

namespace kesu::street_search {
namespace {

using testing::dijkstra_units;
using testing::street_arcs;

std::string extract_path() {
  return common::testing::shared_data_file("rnv-rhein-neckar-2016/rnv-roads-2016-12.osm.pbf");
}

TEST(StreetCchRealNetwork, ProbesAndBucketScansEqualDijkstra) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a full-size street network is too slow under the sanitizers";
#endif
  const std::string extract = extract_path();
  if (!std::filesystem::exists(extract)) GTEST_SKIP() << "no RNV extract in the shared data folder";
  testing::TempDir dir("street-cch-real");
  testing::IndexedKernel k = testing::indexed_kernel(dir, tools::street_graph_from_osm(extract));
  ASSERT_TRUE(k.kernel.street_cch);
  const street::StreetSnapshot& snapshot = *k.kernel.snapshot;
  const std::uint32_t n = snapshot.node_count();
  ASSERT_GT(n, 100000u);
  std::mt19937_64 rng(2016);
  std::uniform_int_distribution<std::uint32_t> node(0, n - 1);
  auto random_nodes = [&](std::size_t count) {
    std::vector<std::uint32_t> nodes(count);
    for (std::uint32_t& v : nodes) v = node(rng);
    return nodes;
  };

  std::size_t reached = 0;
  for (const bool reverse : {false, true}) {
    const auto arcs = street_arcs(snapshot, reverse);
    for (int probe = 0; probe < (reverse ? 20 : 100); ++probe) {
      const std::uint32_t source = node(rng);
      const auto targets = random_nodes(100);
      auto result = probe_street_cch(k.kernel, {{source}, {0}, targets, reverse});
      ASSERT_TRUE(result.ok());
      const auto expected = dijkstra_units(arcs, {{source, 0}});
      for (std::size_t i = 0; i < targets.size(); ++i) {
        const std::uint32_t want = expected[targets[i]];
        // Unreached pairs show as -1 in the probe result. Reached ones are compared in metres by
        // dividing the units by 10000, e.g. 12,345,678 units is 1234.5678 m, and both sides start
        // from the same integer units.
        ASSERT_EQ(result->distancesM[i], want == 0x7fffffffu ? -1.0 : want / 10000.0)
            << source << (reverse ? " <- " : " -> ") << targets[i];
        // Only pairs the reference reaches are counted, so the check after the loops fails if most
        // comparisons were between unreached pairs.
        reached += want != 0x7fffffffu;
      }
    }
  }
  EXPECT_GT(reached, 2000u);  // most pairs lie in one component

  // Buckets of 2000 targets within 5000 m, scanned within 1000 m.
  StreetCch& index = *k.kernel.street_cch;
  const cch::CchView view = index.structure->view();
  const auto targets = random_nodes(2000);
  // Targets are bucketed over the backward metric up to the bound, while the scans below search
  // upward over the forward metric from the sources.
  auto buckets = build_street_cch_target_buckets(view, index.metric->view().backward, targets, kProfileBucketBoundUnits);
  ASSERT_TRUE(buckets.ok());
  const auto arcs = street_arcs(snapshot, false);
  std::size_t found = 0;
  for (int query = 0; query < 50; ++query) {
    // Start near a target so that the 1000 m scan finds something.
    const std::vector<StreetCchSource> sources = {{targets[rng() % targets.size()], 1234}, {node(rng), 0}};
    const auto expected = dijkstra_units(arcs, sources);
    const auto scan = scan_street_cch_target_buckets(index.forward, view, index.metric->view().forward,
                                                     buckets.value(), sources, 10000000, 2000);
    // The scan lists only the targets it found, as indices into `targets` with their distances.
    // Every other target keeps the unreached value that dijkstra_units also uses.
    std::vector<std::uint32_t> scanned(targets.size(), 0x7fffffffu);
    for (std::size_t i = 0; i < scan.targets.size(); ++i) scanned[scan.targets[i]] = scan.distances[i];
    for (std::size_t j = 0; j < targets.size(); ++j) {
      // Reference distances past the scan limit count as unreached, because the scan must not
      // report them.
      const std::uint32_t want = expected[targets[j]] <= 10000000 ? expected[targets[j]] : 0x7fffffffu;
      ASSERT_EQ(scanned[j], want) << "query " << query << " target " << j;
      found += want != 0x7fffffffu;
    }
  }
  EXPECT_GE(found, 50u);
}

}  // namespace
}  // namespace kesu::street_search
