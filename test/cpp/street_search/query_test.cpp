// Street CCH queries and target buckets against a Dijkstra over the snapshot on seeded random
// street graphs, the bucket layout, tie rules, and the workspace's generation and size rules.
#include <algorithm>
#include <bit>

#include "street_cch_fixture.h"
#include "street_search/access_profile.h"
#include "street_search/street_cch_buckets.h"

namespace kesu::street_search {
namespace {

using testing::dijkstra_units;
using testing::IndexedKernel;
using testing::indexed_kernel;
using testing::random_street_graph;
using testing::TempDir;

// The upward and downward weight arrays for one search direction.
struct Weights {
  std::span<const std::uint32_t> up, down;
};

Weights weights_of(const StreetCch& index, bool reverse) {
  const cch::CchMetricView metric = index.metric->view();
  // A reverse search climbs with the backward weights and descends with the forward ones; a
  // forward search does the opposite.
  return reverse ? Weights{metric.backward, metric.forward} : Weights{metric.forward, metric.backward};
}

// A few sources, a node sometimes repeated, offsets mostly small and now and then huge.
std::vector<StreetCchSource> random_sources(std::mt19937_64& rng, std::uint32_t n) {
  // One to four sources. Offsets are zero 40% of the time, 0 to 99 m (in steps of 10000 units) 55%
  // of the time, exactly 0x7fffffff 3% of the time, and 0x90000000, above that value, 2% of the
  // time.
  std::uniform_int_distribution<int> percent(0, 99);
  std::uniform_int_distribution<std::uint32_t> node(0, n - 1);
  std::vector<StreetCchSource> sources(1 + percent(rng) % 4);
  for (StreetCchSource& s : sources) {
    s.node = node(rng);
    const int p = percent(rng);
    s.offset = p < 40 ? 0 : p < 95 ? percent(rng) * 10000 : p < 98 ? 0x7fffffffu : 0x90000000u;
  }
  return sources;
}

// Targets are drawn independently, so repeats are possible.
std::vector<std::uint32_t> random_targets(std::mt19937_64& rng, std::uint32_t n, std::size_t count) {
  std::uniform_int_distribution<std::uint32_t> node(0, n - 1);
  std::vector<std::uint32_t> targets(count);
  for (std::uint32_t& t : targets) t = node(rng);
  return targets;
}

TEST(StreetCchQuery, ElimTreeEqualsDijkstraOnRandomGraphs) {
  TempDir dir("street-cch-query");
  for (std::uint64_t seed = 0; seed < 60; ++seed) {
    std::mt19937_64 rng(seed);
    // Sixty seeds give 2 to 71 nodes; every third seed orders by degree and the rest by inertial.
    const std::uint32_t n = 2 + rng() % 70;
    IndexedKernel k = indexed_kernel(dir, random_street_graph(rng, n, rng() % (2 * n + 1)), seed % 3 ? "inertial" : "degree");
    ASSERT_TRUE(k.kernel.street_cch);
    StreetCch& index = *k.kernel.street_cch;
    const cch::CchView view = index.structure->view();
    for (int query = 0; query < 12; ++query) {
      const bool reverse = query % 2 == 1;
      const auto sources = random_sources(rng, n);
      const auto targets = random_targets(rng, n, 1 + rng() % (n + 3));
      const auto expected = dijkstra_units(*k.kernel.snapshot, sources, reverse);
      const Weights w = weights_of(index, reverse);
      // Each direction has its own workspace on the index, and queries alternate between the two.
      const auto found = query_street_cch_elim_tree(reverse ? index.reverse : index.forward, view, w.up, w.down,
                                                    sources, targets);
      ASSERT_EQ(found.size(), targets.size());
      for (std::size_t i = 0; i < targets.size(); ++i) {
        // Exact equality includes unreached targets, which both sides report as 0x7fffffff.
        ASSERT_EQ(found[i], expected[targets[i]]) << "seed " << seed << " query " << query << " target " << i;
      }
    }
  }
}

TEST(StreetCchQuery, EmptySourcesOrTargets) {
  TempDir dir("street-cch-empty");
  std::mt19937_64 rng(3);
  IndexedKernel k = indexed_kernel(dir, random_street_graph(rng, 20, 30));
  StreetCch& index = *k.kernel.street_cch;
  const cch::CchView view = index.structure->view();
  const Weights w = weights_of(index, false);
  const std::vector<std::uint32_t> targets = {1, 2, 3};
  // With no sources, every target is reported unreached.
  const auto none = query_street_cch_elim_tree(index.forward, view, w.up, w.down, {}, targets);
  EXPECT_EQ(std::vector<std::uint32_t>(none.begin(), none.end()), std::vector<std::uint32_t>(3, 0x7fffffffu));
  const std::vector<StreetCchSource> sources = {{4, 0}};
  EXPECT_TRUE(query_street_cch_elim_tree(index.forward, view, w.up, w.down, sources, {}).empty());
  const std::vector<std::uint32_t> same = {4};
  // A source with zero offset on the target itself gives distance 0.
  EXPECT_EQ(query_street_cch_elim_tree(index.forward, view, w.up, w.down, sources, same)[0], 0u);

  auto buckets = build_street_cch_target_buckets(view, w.down, targets, 1000000);
  ASSERT_TRUE(buckets.ok());
  // A scan with no sources, or with a target count of 0, returns three empty lists.
  const auto scan = scan_street_cch_target_buckets(index.forward, view, w.up, buckets.value(), {}, 1000000, 3);
  EXPECT_TRUE(scan.targets.empty() && scan.distances.empty() && scan.sources.empty());
  EXPECT_TRUE(scan_street_cch_target_buckets(index.forward, view, w.up, buckets.value(), sources, 1000000, 0)
                  .targets.empty());
}

// Checks the words against the plain meaning of the bitmap and offsets, and every entry
// against the distance from its node down to its target.
void expect_well_formed(const StreetCchTargetBuckets& buckets, const cch::CchView& view, std::uint32_t bound,
                        std::size_t target_count) {
  // Layout: node count, then per block a set-bit count and two bitmap halves, then offsets, one
  // per marked node plus an end entry.
  const auto words = buckets.words();
  const std::uint32_t n = view.node_count();
  const std::uint64_t blocks = (std::uint64_t{n} + 63) / 64;
  ASSERT_GE(words.size(), 2 + 3 * blocks);
  EXPECT_EQ(words[0], n);
  std::uint64_t set = 0;
  for (std::uint64_t k = 0; k < blocks; ++k) {
    // Each block's count word equals the set bits in all earlier blocks, so a node's offset index
    // is count plus the rank of its bit within the block.
    EXPECT_EQ(words[1 + 3 * k], set);
    set += std::popcount(words[2 + 3 * k]) + std::popcount(words[3 + 3 * k]);
  }
  // Size check: 1 header word, 3 per block, and set + 1 offsets.
  ASSERT_EQ(words.size(), 1 + 3 * blocks + set + 1);
  EXPECT_EQ(words[1 + 3 * blocks], 0u);
  EXPECT_EQ(words.back(), buckets.entries().size());
  std::uint64_t entries_seen = 0;
  for (std::uint32_t x = 0; x < n; ++x) {
    // Block x >> 6, half (x & 63) >> 5, bit x & 31; for x = 70 that is words[5], bit 6.
    const bool marked = (words[2 + 3 * (x >> 6) + ((x & 63) >> 5)] >> (x & 31)) & 1;
    const auto bucket = street_cch_bucket(buckets, x);
    EXPECT_EQ(marked, !bucket.empty()) << x;
    entries_seen += bucket.size();
    for (std::size_t i = 0; i < bucket.size(); ++i) {
      EXPECT_LE(bucket[i].distance, bound);
      EXPECT_LT(bucket[i].target, target_count);
      if (i > 0) {
        // Within a bucket, entries ascend by distance, and ties ascend by target index.
        EXPECT_TRUE(bucket[i - 1].distance < bucket[i].distance ||
                    (bucket[i - 1].distance == bucket[i].distance && bucket[i - 1].target < bucket[i].target));
      }
    }
  }
  EXPECT_EQ(entries_seen, buckets.entries().size());
  // A node past the range reads as an empty bucket instead of failing.
  EXPECT_TRUE(street_cch_bucket(buckets, n + 64).empty());
}

TEST(StreetCchBuckets, ScanEqualsDijkstraWithinTheBound) {
  TempDir dir("street-cch-buckets");
  for (std::uint64_t seed = 100; seed < 150; ++seed) {
    std::mt19937_64 rng(seed);
    const std::uint32_t n = 2 + rng() % 70;
    IndexedKernel k = indexed_kernel(dir, random_street_graph(rng, n, rng() % (2 * n + 1)), seed % 3 ? "inertial" : "degree");
    StreetCch& index = *k.kernel.street_cch;
    const cch::CchView view = index.structure->view();
    const auto targets = random_targets(rng, n, rng() % (n + 3));
    // Every fourth seed uses 2147483646, the largest bound; the others use 1000000 to 4999999
    // units.
    const std::uint32_t bound = seed % 4 == 0 ? 2147483646u : 1000000 + rng() % 4000000;  // 100 .. 500 m
    for (const bool reverse : {false, true}) {
      const Weights w = weights_of(index, reverse);
      auto built = build_street_cch_target_buckets(view, w.down, targets, bound);
      ASSERT_TRUE(built.ok());
      expect_well_formed(built.value(), view, bound, targets.size());
      for (int query = 0; query < 6; ++query) {
        const auto sources = random_sources(rng, n);
        // Even queries scan with half the build bound, so a scan bound below the bound the buckets
        // were built with must also be honoured.
        const std::uint32_t scan_bound = query % 2 ? bound : bound / 2;
        const auto expected = dijkstra_units(*k.kernel.snapshot, sources, reverse);
        StreetCchQueryWorkspace& workspace = reverse ? index.reverse : index.forward;
        const auto scan = scan_street_cch_target_buckets(workspace, view, w.up, built.value(), sources, scan_bound,
                                                         static_cast<std::uint32_t>(targets.size()));
        std::vector<bool> reported(targets.size(), false);
        for (std::size_t i = 0; i < scan.targets.size(); ++i) {
          const std::uint32_t j = scan.targets[i];
          ASSERT_LT(j, targets.size());
          // A target index may appear at most once in the scan output.
          ASSERT_FALSE(reported[j]) << "target reported twice";
          reported[j] = true;
          ASSERT_EQ(scan.distances[i], expected[targets[j]]) << "seed " << seed << " target " << j;
          // The reported source is one that reaches the target at that distance.
          const auto it = std::find_if(sources.begin(), sources.end(), [&](const StreetCchSource& s) {
            // The reported source node, searched alone, must reach the target at exactly the
            // reported distance, with an offset inside the scan bound.
            return s.node == scan.sources[i] && s.offset <= scan_bound &&
                   dijkstra_units(*k.kernel.snapshot, {s}, reverse)[targets[j]] == scan.distances[i];
          });
          EXPECT_NE(it, sources.end()) << "seed " << seed;
        }
        for (std::size_t j = 0; j < targets.size(); ++j) {
          if (!reported[j]) {
            // Unreported targets must lie beyond the scan bound. 0x7fffffff exceeds even the
            // 2147483646 bound, so unreached targets pass as well.
            EXPECT_GT(expected[targets[j]], scan_bound) << "seed " << seed << " target " << j;
          }
        }
      }
    }
  }
}

TEST(StreetCchBuckets, EmptyTargetListAndRepeatedTargets) {
  TempDir dir("street-cch-bucket-edges");
  std::mt19937_64 rng(11);
  IndexedKernel k = indexed_kernel(dir, random_street_graph(rng, 130, 260));
  StreetCch& index = *k.kernel.street_cch;
  const cch::CchView view = index.structure->view();
  const Weights w = weights_of(index, false);
  auto empty = build_street_cch_target_buckets(view, w.down, {}, 5000);
  ASSERT_TRUE(empty.ok());
  // ceil(130 / 64) = 3 blocks, giving 11 words. With no marked nodes, every count and bitmap word
  // is zero and the offsets hold only one zero end entry.
  std::vector<std::uint32_t> expected_words(1 + 3 * 3 + 1, 0);  // 130 nodes: three blocks
  expected_words[0] = 130;
  EXPECT_EQ(std::vector<std::uint32_t>(empty->words().begin(), empty->words().end()), expected_words);
  EXPECT_TRUE(empty->entries().empty());
  EXPECT_EQ(empty->bound, 5000u);

  // Node 7 appears at target indices 0 and 2; both must be reported, each under its own index.
  const std::vector<std::uint32_t> twice = {7, 9, 7};
  auto buckets = build_street_cch_target_buckets(view, w.down, twice, 2147483646);
  ASSERT_TRUE(buckets.ok());
  const std::vector<StreetCchSource> at_seven = {{7, 0}};
  const auto scan = scan_street_cch_target_buckets(index.forward, view, w.up, buckets.value(), at_seven, 2147483646, 3);
  std::vector<std::uint32_t> zero_distance;
  for (std::size_t i = 0; i < scan.targets.size(); ++i) {
    if (scan.distances[i] == 0) zero_distance.push_back(scan.targets[i]);
  }
  std::sort(zero_distance.begin(), zero_distance.end());
  // Index 1 is node 9, which is not at distance 0 from node 7, so only 0 and 2 remain.
  EXPECT_EQ(zero_distance, (std::vector<std::uint32_t>{0, 2}));
}

TEST(StreetCchBuckets, EqualDistancesAtANodeGoToTheSmallerSource) {
  // a - t - b, 100 m each; by degree, t is contracted last and both sources reach it at 100 m.
  TempDir dir("street-cch-ties");
  tools::StreetGraphInput graph;
  graph.lon = {8.47, 8.4714, 8.4728};
  graph.lat = {49.48, 49.48, 49.48};
  graph.edges = {{0, 1, 100}, {1, 0, 100}, {1, 2, 100}, {2, 1, 100}};
  IndexedKernel k = indexed_kernel(dir, graph, "degree");
  StreetCch& index = *k.kernel.street_cch;
  const cch::CchView view = index.structure->view();
  const std::uint32_t a = k.layout.node_of_input[0], t = k.layout.node_of_input[1], b = k.layout.node_of_input[2];
  // Rank 2 is the highest of three, so both a and b reach t upward.
  ASSERT_EQ(view.rank[t], 2u);
  const Weights w = weights_of(index, false);
  const std::vector<std::uint32_t> targets = {t};
  auto buckets = build_street_cch_target_buckets(view, w.down, targets, 5000000);
  ASSERT_TRUE(buckets.ok());
  // Both source orders must report the smaller node id, so ties are broken by id and not by input
  // position.
  for (const auto& sources : {std::vector<StreetCchSource>{{std::max(a, b), 0}, {std::min(a, b), 0}},
                              std::vector<StreetCchSource>{{std::min(a, b), 0}, {std::max(a, b), 0}}}) {
    const auto scan = scan_street_cch_target_buckets(index.forward, view, w.up, buckets.value(), sources, 5000000, 1);
    ASSERT_EQ(scan.targets.size(), 1u);
    // 1000000 units equals the 100 m edge.
    EXPECT_EQ(scan.distances[0], 1000000u);
    EXPECT_EQ(scan.sources[0], std::min(a, b));
  }
}

TEST(StreetCchBuckets, ProfileBucketsAreBuiltForBothRoles) {
  TempDir dir("street-cch-profile");
  std::mt19937_64 rng(5);
  IndexedKernel k = indexed_kernel(dir, random_street_graph(rng, 60, 120));
  StreetCch& index = *k.kernel.street_cch;
  AccessProfile profile;
  profile.street_target_nodes = {2, 3, 10, 40};
  // Only the street target nodes are set; they are all the bucket build reads here.
  ASSERT_TRUE(build_profile_target_buckets(profile, index).ok());
  ASSERT_TRUE(index.origin_buckets && index.destination_buckets);
  const cch::CchView view = index.structure->view();
  const cch::CchMetricView metric = index.metric->view();
  // Origin buckets use the backward weights and destination buckets the forward ones; both are
  // built with a 50000000-unit (5000 m) bound.
  for (const auto& [stored, weights] : {std::pair{&*index.origin_buckets, metric.backward},
                                        std::pair{&*index.destination_buckets, metric.forward}}) {
    auto expected = build_street_cch_target_buckets(view, weights, profile.street_target_nodes, 50000000);
    ASSERT_TRUE(expected.ok());
    EXPECT_EQ(stored->owned_words, expected->owned_words);
    EXPECT_EQ(stored->bound, 50000000u);
    ASSERT_EQ(stored->owned_entries.size(), expected->owned_entries.size());
    for (std::size_t i = 0; i < stored->owned_entries.size(); ++i) {
      EXPECT_EQ(stored->owned_entries[i].target, expected->owned_entries[i].target);
      EXPECT_EQ(stored->owned_entries[i].distance, expected->owned_entries[i].distance);
    }
  }
}

TEST(StreetCchQuery, GroupedQueriesWithAndWithoutBuckets) {
  TempDir dir("street-cch-groups");
  for (std::uint64_t seed = 200; seed < 230; ++seed) {
    std::mt19937_64 rng(seed);
    const std::uint32_t n = 2 + rng() % 60;
    IndexedKernel k = indexed_kernel(dir, random_street_graph(rng, n, rng() % (2 * n + 1)));
    StreetCch& index = *k.kernel.street_cch;
    StreetCchTargetGroups groups;
    groups.group_count = rng() % 6;
    groups.group_offsets.push_back(0);
    for (std::uint32_t g = 0; g < groups.group_count; ++g) {
      // A group may have no targets; it still gets a coordinate pair and an offset entry, so its
      // answer must be INFINITY.
      const std::uint32_t size = rng() % 3;
      for (std::uint32_t i = 0; i < size; ++i) {
        groups.target_nodes.push_back(static_cast<std::uint32_t>(rng() % n));
        // Per-target offsets are in units, up to 49.9999 m.
        groups.target_offsets.push_back(static_cast<std::uint32_t>(rng() % 500000));
      }
      groups.coordinates.insert(groups.coordinates.end(), {8.47, 49.48});
      groups.group_offsets.push_back(static_cast<std::uint32_t>(groups.target_nodes.size()));
      groups.groups_with_targets += size > 0;
    }
    const double limit_m = 50.0 + static_cast<double>(rng() % 800);
    // The limit is converted to units once, so the expected values are compared in the same units
    // the query uses.
    const std::uint32_t limit = street_distance_units(limit_m);
    for (const bool reverse : {false, true}) {
      const auto sources = random_sources(rng, n);
      const auto expected_units = dijkstra_units(*k.kernel.snapshot, sources, reverse);
      std::vector<double> expected(groups.group_count, INFINITY);
      for (std::uint32_t g = 0; g < groups.group_count; ++g) {
        std::uint64_t best = UINT64_MAX;
        for (std::uint32_t t = groups.group_offsets[g]; t < groups.group_offsets[g + 1]; ++t) {
          const std::uint32_t d = expected_units[groups.target_nodes[t]];
          // Sums are taken in 64 bits so that distance plus offset cannot wrap.
          if (d != 0x7fffffffu) best = std::min<std::uint64_t>(best, std::uint64_t{d} + groups.target_offsets[t]);
        }
        // A group's best distance counts only when it is within the limit; otherwise the group
        // stays INFINITY.
        if (best <= limit) expected[g] = best / 10000.0;
      }
      const auto direction = reverse ? StreetCchDirection::Reverse : StreetCchDirection::Forward;
      EXPECT_EQ(query_street_cch_targets(index, sources, groups, nullptr, direction, limit_m), expected) << seed;
      const Weights w = weights_of(index, reverse);
      auto buckets = build_street_cch_target_buckets(index.structure->view(), w.down, groups.target_nodes, limit);
      ASSERT_TRUE(buckets.ok());
      // Buckets built at the limit must give the same per-group answers as the search without
      // buckets.
      EXPECT_EQ(query_street_cch_targets(index, sources, groups, &buckets.value(), direction, limit_m), expected)
          << seed;
    }
  }
}

TEST(StreetCchWorkspace, GenerationWrapsToOne) {
  TempDir dir("street-cch-wrap");
  std::mt19937_64 rng(21);
  const std::uint32_t n = 50;
  IndexedKernel k = indexed_kernel(dir, random_street_graph(rng, n, 100));
  StreetCch& index = *k.kernel.street_cch;
  const cch::CchView view = index.structure->view();
  const Weights w = weights_of(index, false);
  std::vector<std::uint32_t> all(n);
  for (std::uint32_t v = 0; v < n; ++v) all[v] = v;
  auto buckets = build_street_cch_target_buckets(view, w.down, all, 2147483646);
  ASSERT_TRUE(buckets.ok());
  // Size the per-target lists, then leave marks that would read as current right after the wrap.
  const std::vector<StreetCchSource> first = {{0, 0}};
  (void)scan_street_cch_target_buckets(index.forward, view, w.up, buckets.value(), first, 2147483646, n);
  // Marks of 1 would look current once the generation wraps to 1, unless the wrap clears them.
  std::fill(index.forward.target_marks.begin(), index.forward.target_marks.end(), 1u);
  // Eight query starts follow, two per loop round: the first reaches 0xFFFFFFFF and the next skips
  // 0 to land on 1.
  index.forward.generation = 0xFFFFFFFEu;
  for (int query = 0; query < 4; ++query) {
    const auto sources = random_sources(rng, n);
    const auto expected = dijkstra_units(*k.kernel.snapshot, sources, false);
    const auto found = query_street_cch_elim_tree(index.forward, view, w.up, w.down, sources, all);
    // The elimination-tree answer must match Dijkstra even with stale marks left in the workspace.
    EXPECT_EQ(std::vector<std::uint32_t>(found.begin(), found.end()), expected);
    const auto scan = scan_street_cch_target_buckets(index.forward, view, w.up, buckets.value(), sources, 2147483646, n);
    std::vector<std::uint32_t> scanned(n, 0x7fffffffu);
    for (std::size_t i = 0; i < scan.targets.size(); ++i) scanned[scan.targets[i]] = scan.distances[i];
    EXPECT_EQ(scanned, expected) << query;
  }
  EXPECT_EQ(index.forward.generation, 7u);  // ...FF, then 1 .. 7
}

TEST(StreetCchWorkspace, RebuiltForAnotherNodeCountOrPast64MiB) {
  TempDir dir("street-cch-rebuild");
  std::mt19937_64 rng(31);
  IndexedKernel small = indexed_kernel(dir, random_street_graph(rng, 20, 40));
  IndexedKernel large = indexed_kernel(dir, random_street_graph(rng, 300, 600));
  StreetCchQueryWorkspace workspace;
  // The sequence small, large, small forces the workspace to resize up and then back down.
  for (IndexedKernel* k : {&small, &large, &small}) {
    const StreetCch& index = *k->kernel.street_cch;
    const std::uint32_t n = k->kernel.snapshot->node_count();
    const auto sources = random_sources(rng, n);
    const auto targets = random_targets(rng, n, 10);
    const Weights w = weights_of(index, false);
    const auto found = query_street_cch_elim_tree(workspace, index.structure->view(), w.up, w.down, sources, targets);
    const auto expected = dijkstra_units(*k->kernel.snapshot, sources, false);
    for (std::size_t i = 0; i < targets.size(); ++i) EXPECT_EQ(found[i], expected[targets[i]]);
    // Labels are resized to each kernel's node count rather than kept at the largest size seen.
    EXPECT_EQ(workspace.labels.len(), n);
  }
  const std::uint32_t n = small.kernel.snapshot->node_count();
  // A call with an unchanged node count keeps the buffers and returns 2, not 1.
  EXPECT_EQ(begin_street_cch_query(workspace, n), 2u);  // same node count: kept
  // Reserving capacity alone pushes the workspace past the 64 MiB cap.
  workspace.output_sources.reserve(17u << 20);           // 68 MiB of capacity
  EXPECT_GT(query_workspace_bytes(workspace), 64u << 20);
  EXPECT_EQ(begin_street_cch_query(workspace, n), 1u);
  // Past the cap the workspace is rebuilt: the call returns 1, and the reserved buffer is
  // released, not just cleared.
  EXPECT_EQ(workspace.output_sources.capacity(), 0u);
  EXPECT_LT(query_workspace_bytes(workspace), 1u << 20);
}

}  // namespace
}  // namespace kesu::street_search
