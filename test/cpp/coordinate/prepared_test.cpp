// Prepared opening: a snapshot and its street index loaded side by side and attached, shared
// by file identity, the snapshot's error first, nothing kept after a failure; and attaching
// an index to a kernel.
#include <chrono>

#include "../../../tools/street_cch_files.h"
#include "coordinate/endpoint_access.h"
#include "coordinate/prepared_opening.h"
#include "coordinate/street_cch_index.h"
#include "street/street_fixture.h"

namespace kesu::coordinate {
namespace {

using namespace street::testing;
using street::load_street_snapshot;
using street_search::StreetCchLoadInput;

// Two graphs, each with its own index: the 9-node lattice and a two-node graph, so an index can be
// paired with the wrong snapshot.
class PreparedOpening : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(snapshot_, snapshot_bytes(lattice_json()));
    tools::write_street_cch_files(snapshot_, structure_, metric_);
    // Another graph, with its own index.
    write_file(other_, snapshot_bytes(R"({"nodes": [[8.47, 49.48], [8.471, 49.48]], "twoWay": [[0, 1]]})"));
    tools::write_street_cch_files(other_, other_structure_, other_metric_);
  }
  TempDir dir_{"prepared"};
  const std::string snapshot_ = dir_.file("lattice"), structure_ = dir_.file("lattice.structure"),
                    metric_ = dir_.file("lattice.metric");
  const std::string other_ = dir_.file("other"), other_structure_ = dir_.file("other.structure"),
                    other_metric_ = dir_.file("other.metric");
};

// Opening the same three files twice yields the same snapshot, structure and metric objects rather
// than new mappings.
TEST_F(PreparedOpening, AttachesTheIndexAndSharesEveryMapping) {
  auto first = open_prepared(snapshot_, {structure_, metric_});
  ASSERT_TRUE(first.ok()) << first.error().message;
  ASSERT_TRUE(first->street_cch && first->street_cch_load_result);
  const street_search::StreetCchLoadResult& result = *first->street_cch_load_result;
  EXPECT_EQ(result.node_count, 9u);
  EXPECT_EQ(result.cch_arc_count, first->street_cch->structure->cch_arc_count());
  // 10000 units per meter makes one unit a tenth of a millimetre.
  EXPECT_EQ(result.distance_units_per_meter, 10000.0);
  EXPECT_EQ(result.workspace_bytes, 0);
  EXPECT_GT(result.load_ns, 0);
  // A new kernel's token is 0; attaching advances it once while clearing the caches.
  EXPECT_EQ(first->query_token, 1u) << "attaching cleared the endpoint caches";

  auto second = open_prepared(snapshot_, {structure_, metric_});
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(first->snapshot, second->snapshot);
  EXPECT_EQ(first->street_cch->structure, second->street_cch->structure);
  EXPECT_EQ(first->street_cch->metric, second->street_cch->metric);
  // Count 2: the two kernels' attachments; the sharing cache keeps no owning reference, as the
  // expiry test below shows.
  EXPECT_EQ(first->street_cch->structure.use_count(), 2);
}

TEST_F(PreparedOpening, TheSnapshotsErrorComesFirstAndNothingIsKept) {
  const std::string missing = dir_.file("missing");
  struct Case {
    std::string snapshot;
    StreetCchLoadInput input;
    std::string message;
  };
  // An empty name gives the folder itself, so the snapshot fails before the missing index files
  // are tried; swapping a structure for a metric, or a metric for a structure, fails on the magic;
  // the sixth case mixes the right structure with the wrong metric.
  const Case cases[] = {
      {dir_.file(""), {missing, missing}, "Unable to open street snapshot: not a regular file"},
      {snapshot_, {missing, metric_}, "No such file or directory"},
      {snapshot_, {structure_, structure_}, "bad metric magic in " + structure_},
      {snapshot_, {metric_, metric_}, "bad magic in " + metric_},
      {snapshot_, {other_structure_, other_metric_}, "Street CCH index does not match the active street snapshot."},
      {snapshot_, {structure_, other_metric_}, "Street CCH index does not match the active street snapshot."},
  };
  // This holds its own share of the snapshot; a count of 1 after each failure means the failed
  // open released every share it took.
  auto alive = load_street_snapshot(snapshot_);
  ASSERT_TRUE(alive.ok());
  for (const Case& c : cases) {
    auto opened = open_prepared(c.snapshot, c.input);
    ASSERT_FALSE(opened.ok()) << c.message;
    // Only the prefix is compared, so a message may continue past the expected text.
    EXPECT_EQ(opened.error().message.substr(0, c.message.size()), c.message);
    EXPECT_EQ(alive->use_count(), 1) << "no share of the snapshot left behind: " << c.message;
  }
}

// A failed attach leaves index, token and caches untouched; a successful one clears the caches,
// drops the retained frontier and moves the token from 0xFFFFFFFF to 1, skipping 0.
TEST_F(PreparedOpening, AttachingReplacesTheIndexOrLeavesTheKernelAsItWas) {
  auto kernel = new_coordinate_kernel(snapshot_);
  ASSERT_TRUE(kernel.ok());
  CoordinateKernel& k = *kernel;
  k.origin_frontier = std::make_shared<street_search::EndpointFrontier>();
  k.origin_cache.entries[{1, 2, 3}] = k.origin_frontier;
  k.origin_cache.insertion_order.push_back({1, 2, 3});
  k.origin_cache.frontier_bytes = 100;
  k.query_token = 0xFFFFFFFF;

  auto mismatch = street_search::load_shared_street_cch({other_structure_, other_metric_});
  ASSERT_TRUE(mismatch.ok());
  EXPECT_EQ(attach_street_cch(k, *mismatch).error().message,
            "Street CCH index does not match the active street snapshot.");
  EXPECT_FALSE(k.street_cch);
  EXPECT_EQ(k.query_token, 0xFFFFFFFFu);
  EXPECT_EQ(k.origin_cache.entries.size(), 1u);

  auto index = street_search::load_shared_street_cch({structure_, metric_});
  ASSERT_TRUE(index.ok());
  auto attached = attach_street_cch(k, *index);
  ASSERT_TRUE(attached.ok());
  EXPECT_EQ(k.query_token, 1u);
  EXPECT_TRUE(k.origin_cache.entries.empty());
  EXPECT_EQ(k.origin_cache.frontier_bytes, 0u);
  // Clearing keeps the insertion order's storage for reuse.
  EXPECT_GT(k.origin_cache.insertion_order.capacity(), 0u) << "storage kept";
  EXPECT_FALSE(k.origin_frontier);
  const street_search::StreetCch* first = k.street_cch.get();
  ASSERT_TRUE(attach_street_cch(k, *index).ok());
  // Attaching the same index again builds a new attachment over the same mappings.
  EXPECT_NE(k.street_cch.get(), first) << "a new attachment, same mappings";
  EXPECT_EQ(k.street_cch->structure, index->structure);

  EXPECT_EQ(coordinate::advance_query_token(0), 1u);
  EXPECT_EQ(coordinate::advance_query_token(41), 42u);
}

// Shared index files live only while a user holds them; a load after they expire adds at most one
// entry, since misses purge dead ones.
TEST_F(PreparedOpening, IndexFilesAreSharedUntilTheirLastUserLetsGo) {
  const std::size_t entries = street_search::street_cch_structure_entries();
  std::weak_ptr<const cch::MappedCch> structure;
  {
    auto index = street_search::load_shared_street_cch({structure_, metric_});
    ASSERT_TRUE(index.ok());
    structure = index->structure;
    auto again = street_search::load_shared_street_cch({structure_, metric_});
    EXPECT_EQ(again->structure, index->structure);
  }
  EXPECT_TRUE(structure.expired());
  auto reloaded = street_search::load_shared_street_cch({structure_, metric_});
  ASSERT_TRUE(reloaded.ok());
  EXPECT_LE(street_search::street_cch_structure_entries(), entries + 1) << "dead entries purged on a miss";
  // The structure is read before the metric: both bad, the structure's error.
  EXPECT_EQ(street_search::load_shared_street_cch({dir_.file("none"), metric_}).error().message,
            "No such file or directory");
  // A good structure with a missing metric fails with the same system message.
  EXPECT_EQ(street_search::load_shared_street_cch({structure_, dir_.file("none")}).error().message,
            "No such file or directory");
}

}  // namespace
}  // namespace kesu::coordinate
