// Paged arrays and the path unpacker's memory guard.
#include <gtest/gtest.h>

#include <random>

#include "cch/graph_fixture.h"
#include "kesu/cch/error.h"
#include "kesu/cch/metric/customize.h"
#include "kesu/cch/order.h"
#include "kesu/cch/paged.h"
#include "kesu/cch/path.h"
#include "kesu/cch/structure.h"

namespace kesu::cch {
namespace {

TEST(PagedArray, PagesAttachOnWriteAndReadTheDefaultOtherwise) {
  PagedArray empty(0, 1);
  EXPECT_THROW(empty.get(0), CchError);

  PagedArray a(257, 0x7fffffff);
  EXPECT_THROW(a.slot(257), CchError);
  a.slot(256) = 9;  // position 0 of the second page only
  EXPECT_EQ(a.pages_in_use(), 1u);
  EXPECT_EQ(a.get(256), 9u);
  EXPECT_EQ(a.get(0), 0x7fffffffu);
  EXPECT_EQ(a.pages_in_use(), 1u);

  PagedArray b(1000, 0x7fffffff);
  b.slot(300) = 1;
  EXPECT_EQ(b.get(301), 0x7fffffffu);  // a neighbour on the same page
  EXPECT_EQ(b.get(999), 0x7fffffffu);
  b.reset(5);
  EXPECT_EQ(b.get(300), 5u);
  EXPECT_EQ(b.pages_in_use(), 0u);
  EXPECT_EQ(b.free_pages(), 1u);
  b.slot(0) = 2;  // a recycled page is refilled with the new default
  EXPECT_EQ(b.get(1), 5u);
  b.clear();
  EXPECT_EQ(b.get(0), 0u);
  EXPECT_EQ(b.get(300), 0u);
  EXPECT_EQ(b.free_pages(), 0u);
}

TEST(PagedArray, FreeListIsBounded) {
  PagedArray a(2000 * 256, 0);
  for (std::uint64_t p = 0; p < 2000; ++p) {
    a.slot(p * 256 + 3) = 1;
  }
  EXPECT_EQ(a.pages_in_use(), 2000u);
  a.reset(0);
  EXPECT_EQ(a.free_pages(), 1024u);
  // Retained bytes: 8 per list entry of capacity plus 1 KiB per held page.
  const std::uint64_t pages_term = 1024u * 1024u;
  EXPECT_GE(a.retained_bytes(), pages_term + 8u * 2000u);

  PagedByteArray bytes(5000 * 256, 0);
  for (std::uint64_t p = 0; p < 5000; ++p) {
    bytes.slot(p * 256) = 1;
  }
  bytes.reset(0);
  EXPECT_EQ(bytes.free_pages(), 4096u);
}

TEST(PathUnpacker, MemoryGuardDoesNotChangeResults) {
  const test::OwnedGraph g = test::random_street_graph(21, 60, 50);
  const Cch cch = build_cch(g.input(), order_by_degree(g.input()));
  const CchMetric metric = customize(cch, g.weight);
  const CchView view = view_of(cch);
  const CchMetricView mv = view_of(metric);

  // A limit so small that nearly every query passes it and starts from an empty workspace.
  PathUnpacker guarded_unpacker(view, 16 * 1024);
  std::mt19937 rng(3);
  std::uniform_int_distribution<std::uint32_t> node(0, g.node_count() - 1);
  bool guard_hit = false;
  for (int i = 0; i < 60; ++i) {
    const std::uint32_t s = node(rng), t = node(rng);
    guard_hit |= guarded_unpacker.memory_bytes() > 16 * 1024;
    const auto got = guarded_unpacker.shortest_path(mv, s, t);
    PathUnpacker fresh(view);
    EXPECT_EQ(got, fresh.shortest_path(mv, s, t));
  }
  EXPECT_TRUE(guard_hit);

  OwnedPathUnpacker owned(cch);
  EXPECT_EQ(owned.shortest_path(mv, 0, 0), std::vector<std::uint32_t>{0});
  EXPECT_THROW(owned.shortest_path(mv, 0, g.node_count()), CchError);
}

}  // namespace
}  // namespace kesu::cch
