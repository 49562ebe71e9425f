// A new kernel state: one more owner of its snapshot, everything else empty or absent.
#include "access/endpoint_cache.h"
#include "coordinate/coordinate_kernel.h"
#include "street/street_fixture.h"

namespace kesu::coordinate {
namespace {

using namespace street::testing;

// Two kernels opened from one path share a single snapshot object, and nothing else owns it, so
// the count is exactly 2 while both results live; every other member of a new kernel is null, zero
// or holds no reserved storage.
TEST(KernelState, StartsEmptyAroundOneShareOfTheSnapshot) {
  TempDir dir("kernel-state");
  const std::string path = dir.file("lattice");
  write_file(path, snapshot_bytes(lattice_json()));
  auto first = new_coordinate_kernel(path);
  auto second = new_coordinate_kernel(path);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first->snapshot.get(), second->snapshot.get());
  EXPECT_EQ(first->snapshot.use_count(), 2);
  const CoordinateKernel& k = *first;
  EXPECT_FALSE(k.street_cch_load_result);
  EXPECT_FALSE(k.street_cch);
  EXPECT_FALSE(k.access_profile);
  EXPECT_FALSE(k.terminal_access_graph);
  EXPECT_FALSE(k.origin_frontier || k.destination_frontier);
  EXPECT_EQ(k.query_token, 0u);
  // The cache budget starts at the library's maximum rather than at zero.
  EXPECT_EQ(k.endpoint_cache_budget, access::endpoint_cache_max_bytes());
  for (const access::EndpointCache* cache : {&k.origin_cache, &k.destination_cache}) {
    EXPECT_TRUE(cache->entries.empty());
    // Capacity, not size, is checked: a new kernel reserves no storage until a later call asks for
    // it.
    EXPECT_EQ(cache->insertion_order.capacity(), 0u);
    EXPECT_EQ(cache->frontier_bytes, 0u);
  }
  for (const auto* search :
       {&k.origin_search, &k.destination_search, &k.forward_path_search, &k.backward_path_search}) {
    // The three capacities are summed, so a reservation in any one of the four searches would make
    // the sum nonzero.
    EXPECT_EQ(search->distances.capacity() + search->local_heap.capacity() + search->window_ranges.capacity(), 0u);
  }
  EXPECT_EQ(k.origin_snap_scratch.candidates.capacity() + k.origin_snap_scratch.visited.slot_capacity(), 0u);
  // The generation starts at 0, so this sum is 0 only if both parts are.
  EXPECT_EQ(k.origin_reduction.generation + k.origin_reduction.member_labels.capacity(), 0u);
  EXPECT_EQ(k.surface_snap_cache.keys.capacity() + k.surface_snap_cache.candidate_bytes, 0u);

  // A missing file reports the operating system's own message, with no prefix added by the kernel.
  auto missing = new_coordinate_kernel(dir.file("missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "No such file or directory");
}

}  // namespace
}  // namespace kesu::coordinate
