// Diagnostics and memory usage: a new kernel's figures, and every counter following the
// capacities of what it counts, a frontier held twice counted once, shared files counted whole.
#include <nlohmann/json.hpp>

#include "../../../tools/street_cch_files.h"
#include "coordinate/kernel_diagnostics.h"
#include "coordinate/prepared_opening.h"
#include "street/street_fixture.h"

namespace kesu::coordinate {
namespace {

using namespace street::testing;
using street::SnapCandidate;

// Parses memory_usage_json into a name-to-count map; get<std::uint64_t> throws on any value that
// is not a number, so every counter must be numeric.
std::map<std::string, std::uint64_t> counters(const CoordinateKernel& k) {
  std::map<std::string, std::uint64_t> out;
  const nlohmann::json parsed = nlohmann::json::parse(memory_usage_json(k));
  for (const auto& item : parsed.items()) {
    out[item.key()] = item.value().get<std::uint64_t>();
  }
  return out;
}

// Each test gets a fresh folder holding the lattice snapshot at path_, the one file every kernel
// here opens.
class MemoryUsage : public ::testing::Test {
 protected:
  void SetUp() override { write_file(path_, snapshot_bytes(lattice_json())); }
  TempDir dir_{"memory"};
  const std::string path_ = dir_.file("lattice");
};

// Only the snapshot is counted: its mapped file at full size and its heap bytes, with every other
// counter at 0.
TEST_F(MemoryUsage, ANewKernelCountsOnlyItsSharedSnapshot) {
  auto kernel = new_coordinate_kernel(path_);
  ASSERT_TRUE(kernel.ok());
  const std::string text = memory_usage_json(*kernel);
  // rfind at position 0 checks a prefix, so accessHeapBytes must come first; no spaces means the
  // JSON is compact.
  EXPECT_EQ(text.rfind("{\"accessHeapBytes\":0,", 0), 0u) << text;
  EXPECT_EQ(text.find(' '), std::string::npos);
  const auto c = counters(*kernel);
  for (const auto& [key, value] : c) {
    if (key == "sharedMappedFileBytes") {
      EXPECT_EQ(value, fs::file_size(path_));
    } else if (key == "sharedHeapBytes") {
      EXPECT_EQ(value, kernel->snapshot->heap_bytes());
      EXPECT_GT(value, 0u);
    } else {
      EXPECT_EQ(value, 0u) << key;
    }
  }
  const CoordinateKernelDiagnostics d = coordinate_kernel_diagnostics(*kernel);
  // One owner, since only this kernel holds the snapshot.
  EXPECT_EQ(d.shared_street_owners, 1u);
  EXPECT_EQ(d.snapshot_version, 7u);
  EXPECT_EQ(d.snapshot_bytes, static_cast<double>(fs::file_size(path_)));
  EXPECT_EQ(d.node_count, 9u);
  // The reverse graph holds as many edges as the forward one.
  EXPECT_EQ(d.reverse_edge_count, d.edge_count);
  EXPECT_EQ(d.workspace_bytes + d.access_profile_bytes + d.native_resident_bytes + d.reverse_graph_bytes, 0);
}

// Reserving without filling raises the counters, so they follow capacity rather than size, and
// each reserved kind lands in its own counter.
TEST_F(MemoryUsage, CountersFollowCapacities) {
  auto kernel = new_coordinate_kernel(path_);
  ASSERT_TRUE(kernel.ok());
  CoordinateKernel& k = *kernel;
  const auto before = counters(k);

  k.origin_search.distances.reserve(100);         // 800 bytes of tile scratch
  k.backward_path_search.local_heap.reserve(10);  // 240 more
  k.origin_snap_scratch.candidates.reserve(50);   // 800 bytes of workspace only
  k.destination_reduction.touched_links.reserve(25);
  k.surface_snap_cache.candidate_bytes = 64;  // caches
  auto profile = std::make_shared<street_search::AccessProfile>();
  profile->member_lons.reserve(10);
  profile->member_origin_eligible.reserve(10);
  k.access_profile = profile;

  auto after = counters(k);
  const std::uint64_t tile = 100 * 8 + 10 * sizeof(street_search::SearchLabel);
  EXPECT_EQ(after["tileScratchBytes"], tile);
  // Tile scratch is part of workspace heap; snap candidates and the 25 four-byte touched links
  // count only here.
  EXPECT_EQ(after["workspaceHeapBytes"], tile + 50 * sizeof(SnapCandidate) + 25 * 4);
  EXPECT_EQ(after["cacheHeapBytes"], 64u);
  // 10 eight-byte longitudes plus 10 one-byte eligibility entries give 90.
  EXPECT_EQ(after["accessHeapBytes"], 10u * 8 + 10u);
  // Nothing reserved on the kernel touches the snapshot's share.
  EXPECT_EQ(after["sharedHeapBytes"], before.at("sharedHeapBytes"));
  const CoordinateKernelDiagnostics d = coordinate_kernel_diagnostics(k);
  // Diagnostics count tile scratch and the 64 cache bytes as workspace, but not the snap
  // candidates or touched links; resident bytes add the 90 access bytes.
  EXPECT_EQ(d.workspace_bytes, static_cast<double>(tile + 64));
  EXPECT_EQ(d.access_profile_bytes, 90.0);
  EXPECT_EQ(d.native_resident_bytes, d.workspace_bytes + 90.0);

  // A frontier both cached and retained counts once; another one counts too.
  auto frontier = std::make_shared<street_search::EndpointFrontier>();
  frontier->hit_distances_m.reserve(10);
  frontier->seeds.reserve(2);
  auto attachment = std::make_shared<street::TerminalAccessAttachment>();
  attachment->reached.reserve(3);
  frontier->attachment = attachment;
  // One frontier's bytes: 10 eight-byte distances, 2 seeds, and the attachment's 3 reached
  // entries, both sized as SnapCandidate.
  const std::uint64_t one = 10 * 8 + 2 * sizeof(SnapCandidate) + 3 * sizeof(SnapCandidate);
  EXPECT_EQ(street_search::endpoint_frontier_bytes(*frontier), one);
  // The same pointer sits in the origin cache and as origin_frontier, and the expected cache bytes
  // below add `one` a single time.
  k.origin_cache.entries[{1, 2, 3}] = frontier;
  k.origin_frontier = frontier;
  auto other = std::make_shared<street_search::EndpointFrontier>();
  other->forest.reserve(5);
  k.destination_frontier = other;
  after = counters(k);
  // Cache bytes are the 64 surface-snap bytes, the shared frontier once, the other frontier's 5
  // forest entries, and the cache table's own storage.
  EXPECT_EQ(after["cacheHeapBytes"],
            64 + one + 5 * sizeof(street_search::ForestEntry) + access::endpoint_cache_table_bytes(k.origin_cache));
  EXPECT_GT(access::endpoint_cache_table_bytes(k.origin_cache), 0u);
}

// Opening prepared files maps the structure and metric beside the snapshot; all three sizes join
// the shared mapped bytes.
TEST_F(MemoryUsage, AnAttachedIndexAddsItsFilesAndScratch) {
  const std::string structure = dir_.file("structure"), metric = dir_.file("metric");
  tools::write_street_cch_files(path_, structure, metric);
  auto kernel = open_prepared(path_, {structure, metric});
  ASSERT_TRUE(kernel.ok());
  CoordinateKernel& k = *kernel;
  auto c = counters(k);
  EXPECT_EQ(c["sharedMappedFileBytes"], fs::file_size(path_) + fs::file_size(structure) + fs::file_size(metric));
  EXPECT_EQ(c["cchPathScratchBytes"], 0u);
  EXPECT_EQ(c["workspaceHeapBytes"], 0u);

  // The reserved scratch below is 7 four-byte upward nodes (28), 3 output sources (12) and 5 best
  // units (20), the figures summed in the expectations.
  street_search::StreetCch& cch = *k.street_cch;
  cch.forward.upward_nodes.reserve(7);
  cch.reverse.output_sources.reserve(3);
  cch.destination_scratch.best_units.reserve(5);
  // The unpacker is built over this view, so the view is stored in cch next to it.
  cch.structure_view = std::make_unique<cch::CchView>(cch.structure->view());
  cch.path_unpacker = std::make_unique<cch::PathUnpacker>(*cch.structure_view);
  const std::uint64_t unpacker = cch.path_unpacker->memory_bytes();
  // Owned origin buckets, and destination buckets borrowed from a mapped file.
  street_search::StreetCchTargetBuckets owned;
  owned.owned_words.reserve(6);
  owned.owned_entries.reserve(4);
  // Two words fill storage reserved for six, so the bytes are taken from capacity, not from the 2
  // words held.
  owned.owned_words = {1, 2};
  cch.origin_buckets = std::move(owned);
  const std::uint64_t owned_bytes =
      cch.origin_buckets->owned_words.capacity() * 4 + cch.origin_buckets->owned_entries.capacity() * 8;
  EXPECT_GE(owned_bytes, 6u * 4 + 4 * 8);
  auto mapping = std::make_shared<cch::MappedFile>(cch::MappedFile::open(metric));
  street_search::StreetCchTargetBuckets borrowed;
  borrowed.mapping = mapping;
  // These buckets borrow 3 words from the metric file's mapping and own no heap, only a share of
  // that mapping.
  borrowed.mapped_words = std::span(reinterpret_cast<const std::uint32_t*>(mapping->bytes().data()), 3);
  cch.destination_buckets = borrowed;

  c = counters(k);
  // Forward scratch is 7 words of 4 bytes plus whatever the label store retains.
  EXPECT_EQ(c["cchForwardScratchBytes"], 28u + cch.forward.labels.retained_bytes());
  EXPECT_EQ(c["cchReverseScratchBytes"], 12u);
  EXPECT_EQ(c["cchPathScratchBytes"], unpacker);
  EXPECT_EQ(c["workspaceHeapBytes"], 28u + 12u + 20u + unpacker);
  // Owned origin buckets count as access heap; the borrowed destination buckets count as mapped
  // file bytes instead.
  EXPECT_EQ(c["accessHeapBytes"], owned_bytes);
  EXPECT_EQ(c["accessMappedFileBytes"], mapping->size());
  cch.origin_buckets = borrowed;  // both roles in one mapped file: counted once
  // The figure stays one mapping's size, not twice it.
  EXPECT_EQ(counters(k)["accessMappedFileBytes"], mapping->size());
  // Diagnostics count buckets by length wherever they live.
  EXPECT_EQ(coordinate_kernel_diagnostics(k).workspace_bytes, static_cast<double>(28 + 12 + 20 + unpacker + 2 * 12));
}

}  // namespace
}  // namespace kesu::coordinate
