// The long-edge index: which two-way edges it files, where, and what a query hands back.
#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include "street/long_edge_index.h"

#include <gtest/gtest.h>

namespace kesu::street {
namespace {

struct Edges {
  std::vector<double> lats, lons;
  std::vector<std::uint32_t> offsets{0}, targets;
  std::vector<std::uint8_t> flags;
  std::vector<std::uint32_t> grid{0};  // spatialOffsets: no held grid cells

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
  Result<LongEdgeIndex> try_build(const GridFrame& frame) {
    while (offsets.size() <= lats.size()) offsets.push_back(static_cast<std::uint32_t>(targets.size()));
    return LongEdgeIndex::build(frame, lats, lons, offsets, targets, flags, grid);
  }
  LongEdgeIndex::Filing filing(const GridFrame& frame) {
    while (offsets.size() <= lats.size()) offsets.push_back(static_cast<std::uint32_t>(targets.size()));
    return LongEdgeIndex::count_filing(frame, lats, lons, offsets, targets, flags, grid);
  }
  // spatialOffsets of `cells` cells after the one holding node 0.
  void hold_grid_cells(std::size_t cells) {
    grid.assign(cells + 2, 1);
    grid[0] = 0;
  }
  LongEdgeIndex build(const GridFrame& frame) {
    auto index = try_build(frame);
    EXPECT_TRUE(index.ok());
    return index.ok() ? std::move(index).value() : LongEdgeIndex();
  }
};

// The edges a query hands back, each of which it must hand back once.
std::set<std::uint64_t> query(const LongEdgeIndex& index, const GridFrame& frame, double lon, double lat) {
  std::set<std::uint64_t> found;
  index.query(frame, lon, lat, [&](std::uint64_t packed) { EXPECT_TRUE(found.insert(packed).second) << packed; });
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
  EXPECT_EQ(index.filed_cell_count(), 4096u);  // the first edge's cells
  ASSERT_EQ(index.items().size(), 1u);
  EXPECT_EQ(index.items()[0].first, c);
  EXPECT_EQ(index.items()[0].max_lon, 0.40965);
  // Both come back near their middles, the long item through its box.
  EXPECT_EQ(query(index, frame, 0.2, 0.0001), (std::set<std::uint64_t>{pack_edge(a, b), pack_edge(c, d)}));
  EXPECT_TRUE(query(index, frame, 0.2, 0.01).empty());
}

TEST(LongEdgeIndex, FiledCellsAreBoundByTheSegmentsAndGridCellsTheFileHolds) {
  // A 64 x 64 patch and a strip of `strip` cells in one row, then short segments, parallel
  // copies of the strip's edge and held grid cells. Two segments and no held cell allow
  // 4096 + 2 x 4 cells.
  const GridFrame frame{0.0, 0.0, 0.001};
  auto build = [&](int strip, int short_segments, int parallel, std::size_t held) {
    Edges g;
    const auto a = g.node(0.0005, 0.0005), b = g.node(0.0635, 0.0635);
    const auto c = g.node(0.0005, 0.1005), d = g.node(0.0005 + 0.001 * (strip - 1), 0.1005);
    const auto e = g.node(0.2, 0.2), f = g.node(0.2001, 0.2);
    g.edge(a, b, 1);
    for (int k = 0; k <= parallel; ++k) g.edge(c, d, 1);
    for (int k = 0; k < short_segments; ++k) g.edge(e, f, 1);
    if (held > 0) g.hold_grid_cells(held);
    return g.try_build(frame);
  };
  EXPECT_EQ(LongEdgeIndex::cell_entry_limit(2, 0), 4104u);
  auto met = build(8, 0, 0, 0);
  ASSERT_TRUE(met.ok());
  EXPECT_EQ(met->filed_cell_count(), 4104u);
  auto over = build(9, 0, 0, 0);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message, "Street accelerator snapshot long edges cover too many grid cells.");
  EXPECT_EQ(over.error().status, Status::GenericFailure);
  EXPECT_TRUE(build(9, 1, 0, 0).ok()) << "a short segment allows 4 cells more";
  EXPECT_TRUE(build(9, 0, 0, 1).ok()) << "a held grid cell allows 1 more";
  // Parallel copies count as the segments they are, but the pair is filed once.
  auto parallel = build(9, 0, 3, 0);
  ASSERT_TRUE(parallel.ok());
  EXPECT_EQ(parallel->filed_cell_count(), 4105u);
  EXPECT_EQ(parallel->filed_edge_count(), 2u);
  // Held cells: from the first cell that holds a node on, whatever the file's length.
  const std::vector<std::uint32_t> offsets{0, 0, 0, 2, 2, 5};
  EXPECT_EQ(LongEdgeIndex::held_grid_cells(offsets), 3u);
  EXPECT_EQ(LongEdgeIndex::held_grid_cells(std::vector<std::uint32_t>{0}), 0u);
}

// What a writer asks before it writes a snapshot: the filing counted alone refuses exactly what
// the build refuses, and counts the cells the build files.
TEST(LongEdgeIndex, TheFilingCountedAloneIsTheBuildsVerdict) {
  const GridFrame frame{0.0, 0.0, 0.001};
  std::mt19937 rng(17);
  std::uniform_real_distribution<double> at(0.0005, 0.0995), span(-0.012, 0.012);
  int refused = 0, built = 0;
  for (int round = 0; round < 60; ++round) {
    // Hubs of two-way spokes (some parallel, some one way), short segments, held grid cells.
    Edges g;
    const int hubs = 1 + round % 3, spokes = 10 + static_cast<int>(rng() % 200);
    for (int h = 0; h < hubs; ++h) {
      const auto hub = g.node(at(rng), at(rng));
      for (int k = 0; k < spokes; ++k) {
        const auto end = g.node(g.lons[hub] + span(rng), g.lats[hub] + span(rng));
        const std::uint8_t flag = rng() % 8 != 0;
        for (int copy = rng() % 6 == 0 ? 2 : 1; copy > 0; --copy) g.edge(hub, end, flag);
      }
    }
    const auto e = g.node(0.2, 0.2), f = g.node(0.2001, 0.2);
    for (int k = static_cast<int>(rng() % 400); k > 0; --k) g.edge(e, f, 1);
    if (round % 2 == 1) g.hold_grid_cells(rng() % 3000);
    const LongEdgeIndex::Filing filing = g.filing(frame);
    auto index = g.try_build(frame);
    ASSERT_EQ(filing.fits(), index.ok()) << "round " << round;
    EXPECT_EQ(filing.fits(), filing.cells <= filing.cell_limit);
    if (index.ok()) {
      EXPECT_EQ(index->filed_cell_count(), filing.cells) << "round " << round;
      EXPECT_EQ(index->filed_edge_count(), filing.filed_edges) << "round " << round;
    }
    ++(index.ok() ? built : refused);
  }
  EXPECT_GT(built, 5);
  EXPECT_GT(refused, 5);
}

TEST(LongEdgeIndex, AWindowOfTooManyCellsGivesTheAnswerOfProbing) {
  Edges g;
  for (int i = 0; i < 20; ++i) {
    const auto u = g.node(8.4 + i * 0.0002, 49.4), v = g.node(8.4 + i * 0.0002 + 0.0001, 49.403);
    g.edge(u, v, 1);
    g.edge(v, u, 1);
  }
  const GridFrame fine{49.0, 8.0, 0.00001};  // the 160 m window spans ~22,000 cells
  g.hold_grid_cells(1000 * 1000);            // what a file of 0.01 x 0.01 degrees holds on this grid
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

// Seeded random long and short edges, parallel and repeated ones among them, some outside the
// grid, on grids from 1e-6 to 0.01 degrees: every query hands back each edge once, exactly the
// edges whose cell range meets the window's (or, past 4096 cells, whose box meets it).
TEST(LongEdgeIndexDifferential, QueriesEqualTheBruteForceReading) {
  std::mt19937_64 rng(37);
  std::uniform_real_distribution<double> unit(0, 1);
  const double cells[] = {1e-6, 4e-6, 2e-5, 0.0001, 0.0007, 0.0025, 0.01};
  int compared = 0, found = 0, items = 0;
  for (int round = 0; round < 70; ++round) {
    const double cell = cells[round % 7];
    const GridFrame frame{49.0, 8.0, cell};
    const double spread = std::max(cell * 3000, 0.01);  // degrees the nodes spread over
    Edges g;
    const int n = 10 + static_cast<int>(unit(rng) * 40);
    for (int i = 0; i < n; ++i) {
      const double lon = 8.0 + (unit(rng) - 0.05) * spread, lat = 49.0 + (unit(rng) - 0.05) * spread;
      if (unit(rng) < 0.5) {
        g.node(lon, lat);
      } else {  // a near axis-parallel partner 160 m to 4096 cells away: filed in the cells
        const double along = std::max(0.00144, unit(rng) * 4000 * cell), across = unit(rng) * 3 * cell;
        g.node(unit(rng) < 0.5 ? lon + along : lon + across, unit(rng) < 0.5 ? lat + across : lat + along);
      }
    }
    std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint8_t>> edges;
    for (int k = 0; k < 3 * n; ++k) {
      const auto u = static_cast<std::uint32_t>(unit(rng) * n);
      const auto v = unit(rng) < 0.5 && u + 1 < static_cast<std::uint32_t>(n) ? u + 1 : static_cast<std::uint32_t>(unit(rng) * n);
      const std::uint8_t flag = unit(rng) < 0.85;
      const int copies = unit(rng) < 0.1 ? 3 : 1;
      for (int c = 0; c < copies; ++c) edges.emplace_back(u, v, flag);
      if (unit(rng) < 0.7) edges.emplace_back(v, u, flag);
    }
    std::stable_sort(edges.begin(), edges.end(), [](const auto& a, const auto& b) { return std::get<0>(a) < std::get<0>(b); });
    for (const auto& [u, v, flag] : edges) g.edge(u, v, flag);
    g.hold_grid_cells(3 << 20);
    const LongEdgeIndex index = g.build(frame);
    items += static_cast<int>(index.items().size());
    for (int q = 0; q < 30; ++q) {
      double lon = 8.0 + (unit(rng) - 0.1) * spread * 1.2, lat = 49.0 + (unit(rng) - 0.1) * spread * 1.2;
      if (q % 2 == 0 && !edges.empty()) {  // near an edge
        const auto& [u, v, flag] = edges[static_cast<std::size_t>(unit(rng) * edges.size())];
        const double t = unit(rng);
        lon = g.lons[u] + t * (g.lons[v] - g.lons[u]) + (unit(rng) - 0.5) * 0.002;
        lat = g.lats[u] + t * (g.lats[v] - g.lats[u]) + (unit(rng) - 0.5) * 0.002;
      }
      const double dlat = LongEdgeIndex::kWindowHalfLatDegrees;
      const double dlon = 80.0 / std::max(std::abs(std::cos(lat * kRadiansPerDegree)) * 111320, 1000.0);
      std::set<std::uint64_t> expected;
      for (const auto& [u, v, flag] : edges) {
        if (u >= v || flag != 1 || !(std::abs(g.lats[u] - g.lats[v]) * 111320 >= 160 || std::abs(g.lons[u] - g.lons[v]) * 111320 >= 160)) {
          continue;
        }
        const double lo_lon = std::min(g.lons[u], g.lons[v]), hi_lon = std::max(g.lons[u], g.lons[v]);
        const double lo_lat = std::min(g.lats[u], g.lats[v]), hi_lat = std::max(g.lats[u], g.lats[v]);
        const __int128 span = (static_cast<__int128>(frame.row(hi_lat)) - frame.row(lo_lat) + 1) *
                              (static_cast<__int128>(frame.column(hi_lon)) - frame.column(lo_lon) + 1);
        const bool near = span <= 4096 ? frame.row(lo_lat) <= frame.row(lat + dlat) && frame.row(hi_lat) >= frame.row(lat - dlat) &&
                                             frame.column(lo_lon) <= frame.column(lon + dlon) && frame.column(hi_lon) >= frame.column(lon - dlon)
                                       : lo_lat <= lat + dlat && hi_lat >= lat - dlat && lo_lon <= lon + dlon && hi_lon >= lon - dlon;
        if (near) expected.insert(pack_edge(u, v));
      }
      ASSERT_EQ(query(index, frame, lon, lat), expected) << "round " << round << " query " << q;
      found += static_cast<int>(expected.size());
      ++compared;
    }
  }
  EXPECT_EQ(compared, 70 * 30);
  EXPECT_GT(found, 1000);
  EXPECT_GT(items, 50);
}

}  // namespace
}  // namespace kesu::street
