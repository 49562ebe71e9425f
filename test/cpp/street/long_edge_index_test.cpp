// The long-edge index: which two-way edges it files, where, and what a query hands back.
#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

#include "street/long_edge_index.h"

#include <gtest/gtest.h>

namespace kesu::street {
namespace {

struct Edges {
  std::vector<double> lats, lons;
  std::vector<std::uint32_t> offsets{0}, targets;
  std::vector<std::uint8_t> flags;

  std::uint32_t node(double lon, double lat) {
    lons.push_back(lon);
    lats.push_back(lat);
    return static_cast<std::uint32_t>(lats.size() - 1);
  }
  // Edges must be added in ascending order of their source node.
  void edge(std::uint32_t from, std::uint32_t to, std::uint8_t flag) {
    while (offsets.size() <= from) offsets.push_back(static_cast<std::uint32_t>(targets.size()));
    targets.push_back(to);
    flags.push_back(flag);
  }
  Result<LongEdgeIndex> try_build(const GridFrame& frame, std::uint64_t cell_entry_limit) {
    while (offsets.size() <= lats.size()) offsets.push_back(static_cast<std::uint32_t>(targets.size()));
    return LongEdgeIndex::build(frame, lats, lons, offsets, targets, flags, cell_entry_limit);
  }
  LongEdgeIndex build(const GridFrame& frame) {
    auto index = try_build(frame, UINT64_MAX);
    EXPECT_TRUE(index.ok());
    return index.ok() ? std::move(index).value() : LongEdgeIndex();
  }
};

std::set<std::uint64_t> query(const LongEdgeIndex& index, const GridFrame& frame, double lon, double lat) {
  std::set<std::uint64_t> found;
  index.query(frame, lon, lat, [&](std::uint64_t packed) { found.insert(packed); });
  return found;
}

TEST(LongEdgeIndex, FilesTwoWayEdgesSpanning160MetresOnceFromTheSmallerNode) {
  Edges g;
  const GridFrame frame{49.0, 8.0, 0.001};
  const auto a = g.node(8.4, 49.4), b = g.node(8.4, 49.4018);    // 200 m north-south
  const auto c = g.node(8.41, 49.4), d = g.node(8.4113, 49.4013);  // 145 m in both spans
  const auto e = g.node(8.42, 49.4), f = g.node(8.42, 49.41);     // one way, 1.1 km
  const auto p = g.node(8.43, 60.0), q = g.node(8.4315, 60.0);    // 0.0015 x 111320 = 167 m at latitude 60
  g.edge(a, b, 1);
  g.edge(b, a, 1);
  g.edge(c, d, 1);
  g.edge(d, c, 1);
  g.edge(e, f, 0);
  g.edge(f, e, 1);  // flagged, but from the larger node
  g.edge(p, q, 1);
  g.edge(q, p, 1);
  const LongEdgeIndex index = g.build(frame);
  EXPECT_EQ(query(index, frame, 8.4, 49.4009), (std::set<std::uint64_t>{pack_edge(a, b)}));
  EXPECT_TRUE(query(index, frame, 8.4106, 49.4006).empty());
  EXPECT_TRUE(query(index, frame, 8.42, 49.405).empty());
  EXPECT_EQ(query(index, frame, 8.4307, 60.0), (std::set<std::uint64_t>{pack_edge(p, q)}));
  EXPECT_TRUE(index.items().empty());
}

TEST(LongEdgeIndex, MoreThan4096CellsMakeALongItem) {
  const GridFrame frame{0.0, 0.0, 0.0001};
  Edges g;
  const auto a = g.node(0.00005, 0.00005), b = g.node(0.40955, 0.00005);  // columns 0 .. 4095
  const auto c = g.node(0.00005, 0.00015), d = g.node(0.40965, 0.00015);  // columns 0 .. 4096
  g.edge(a, b, 1);
  g.edge(b, a, 1);
  g.edge(c, d, 1);
  g.edge(d, c, 1);
  const LongEdgeIndex index = g.build(frame);
  EXPECT_EQ(index.cell_count(), 4096u);  // the first edge's cells
  ASSERT_EQ(index.items().size(), 1u);
  EXPECT_EQ(index.items()[0].first, c);
  EXPECT_EQ(index.items()[0].max_lon, 0.40965);
  // Both come back near their middles, the long item through its box.
  EXPECT_EQ(query(index, frame, 0.2, 0.0001), (std::set<std::uint64_t>{pack_edge(a, b), pack_edge(c, d)}));
  EXPECT_TRUE(query(index, frame, 0.2, 0.01).empty());
}

TEST(LongEdgeIndex, TheCellMapHoldsNoMorePackedEdgesThanItsLimit) {
  const GridFrame frame{0.0, 0.0, 0.001};
  Edges g;
  const auto a = g.node(0.0005, 0.0005), b = g.node(0.0095, 0.0005);  // 10 cells
  const auto c = g.node(0.0005, 0.0015), d = g.node(0.0025, 0.0055);  // 3 x 5 cells
  const auto e = g.node(0.0005, 0.0095), f = g.node(5.0, 0.0095);     // 5000 cells: a long item, not counted
  g.edge(a, b, 1);
  g.edge(c, d, 1);
  g.edge(e, f, 1);
  auto exact = g.try_build(frame, 25);
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact->items().size(), 1u);
  EXPECT_EQ(query(*exact, frame, 0.002, 0.004), (std::set<std::uint64_t>{pack_edge(c, d)}));
  auto over = g.try_build(frame, 24);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message, "Street accelerator snapshot long edges cover too many grid cells.");
  EXPECT_EQ(over.error().status, Status::GenericFailure);
  // The limit of a file: one packed edge per byte, and one edge's worth of cells more.
  EXPECT_EQ(LongEdgeIndex::cell_entry_limit(0), 4096u);
  EXPECT_EQ(LongEdgeIndex::cell_entry_limit(2'140'248), 4096u + 2'140'248u);
}

TEST(LongEdgeIndex, AWindowOfTooManyCellsScansTheMapWithTheAnswerOfProbing) {
  Edges g;
  for (int i = 0; i < 20; ++i) {
    const auto u = g.node(8.4 + i * 0.0002, 49.4), v = g.node(8.4 + i * 0.0002 + 0.0001, 49.403);
    g.edge(u, v, 1);
    g.edge(v, u, 1);
  }
  const GridFrame fine{49.0, 8.0, 0.00001};  // the 160 m window spans ~22,000 cells: a full scan
  const LongEdgeIndex index = g.build(fine);
  for (double lon : {8.399, 8.4, 8.4013, 8.4039, 8.405}) {
    const double lat = 49.4015;
    const double dlon = 80.0 / std::max(std::abs(std::cos(lat * kRadiansPerDegree)) * 111320, 1000.0);
    const double dlat = LongEdgeIndex::kWindowHalfLatDegrees;
    // Probing by hand: an edge is met when its cell range and the window's cell range meet.
    std::set<std::uint64_t> probed;
    for (std::uint32_t u = 0; u < g.lats.size(); u += 2) {
      const std::uint32_t v = u + 1;
      const bool rows = fine.row(g.lats[u]) <= fine.row(lat + dlat) && fine.row(g.lats[v]) >= fine.row(lat - dlat);
      const bool columns = fine.column(std::min(g.lons[u], g.lons[v])) <= fine.column(lon + dlon) &&
                           fine.column(std::max(g.lons[u], g.lons[v])) >= fine.column(lon - dlon);
      if (rows && columns) probed.insert(pack_edge(u, v));
    }
    EXPECT_EQ(query(index, fine, lon, lat), probed) << lon;
    EXPECT_FALSE(probed.empty());
  }
}

TEST(LongEdgeIndex, CellsOutsideTheGridAndSaturatedNumbers) {
  Edges g;
  const GridFrame frame{49.0, 8.0, 0.001};
  const auto a = g.node(7.0, 48.0), b = g.node(7.0, 48.01);  // below and left of the grid
  g.edge(a, b, 1);
  g.edge(b, a, 1);
  const LongEdgeIndex index = g.build(frame);
  EXPECT_EQ(query(index, frame, 7.0, 48.005).size(), 1u);
  const GridFrame tiny{49.0, 8.0, 5e-324};  // every number saturates; still no fault
  const LongEdgeIndex saturated = g.build(tiny);
  EXPECT_EQ(query(saturated, tiny, 7.0, 48.005).size(), 1u);
}

}  // namespace
}  // namespace kesu::street
