// The walking reader on extracts written here: a way is cut at each node the file lacks or
// cannot place (a negative id, a latitude past 90) and the cuts are counted; a file whose ways
// come before its nodes reads as the sorted one, and of nodes sharing an id the first is used;
// a corrupt file is refused with its name. The barrier ways read beside the walking graph: water
// areas as closed ways and as multipolygons (their rings one line, sorted or not, a relation
// after its ways or before them), and the walkable ways on a bridge that cross them.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <osmium/builder/attr.hpp>
#include <osmium/io/pbf_output.hpp>
#include <osmium/io/writer.hpp>
#include <osmium/memory/buffer.hpp>

#include "../../../tools/osm_graph.h"
#include "street_fixture.h"

namespace {

using Refs = std::vector<osmium::object_id_type>;
using kesu::street::testing::TempDir;
using kesu::tools::OsmWayCuts;
using kesu::tools::read_walking_graph;

// Nodes 1..5 along a street 73 m apart, node 6 at latitude 91, node -7 beside node 5; node 8 is
// not in the file. With `repeats`, node 1 again right after it and node 3 again at the end, both
// elsewhere. One residential way per entry of `ways`.
void write_extract(const std::string& path, const std::vector<Refs>& ways, bool ways_first = false, bool repeats = false) {
  using namespace osmium::builder::attr;
  osmium::memory::Buffer buffer{4096, osmium::memory::Buffer::auto_grow::yes};
  const auto add_nodes = [&] {
    for (osmium::object_id_type id = 1; id <= 5; ++id) {
      osmium::builder::add_node(buffer, _id(id), _location(8.6 + 0.001 * static_cast<double>(id), 49.4));
      if (repeats && id == 1) osmium::builder::add_node(buffer, _id(1), _location(8.7, 49.6));
    }
    osmium::builder::add_node(buffer, _id(6), _location(8.6, 91.0));
    osmium::builder::add_node(buffer, _id(-7), _location(8.606, 49.4));
    if (repeats) osmium::builder::add_node(buffer, _id(3), _location(8.7, 49.5));
  };
  const auto add_ways = [&] {
    osmium::object_id_type id = 100;
    for (const Refs& refs : ways) {
      osmium::builder::add_way(buffer, _id(id++), _nodes(refs), _tag("highway", "residential"));
    }
  };
  if (ways_first) add_ways();
  add_nodes();
  if (!ways_first) add_ways();
  osmium::io::Writer writer{path, osmium::io::overwrite::allow};
  writer(std::move(buffer));
  writer.close();
}

std::vector<std::uint64_t> counts(const OsmWayCuts& c) {
  return {c.ways_cut, c.ways_dropped, c.missing_node_refs, c.invalid_node_refs};
}

TEST(OsmReader, WaysAreCutAtUnusableNodesAndTheCutsCounted) {
  struct Case {
    Refs refs;
    std::vector<std::int64_t> nodes;  // OSM ids of the graph nodes, in reading order
    std::size_t arcs;
    std::vector<std::uint64_t> cuts;  // cut, dropped, missing, invalid
  };
  const std::vector<Case> cases = {
      {{1, 2, 3}, {1, 2, 3}, 4, {0, 0, 0, 0}},
      {{1, 2, 8}, {1, 2}, 2, {1, 0, 1, 0}},              // clipped at its last node
      {{8, 1, 2, 6, 3, 4, 5}, {1, 2, 3, 4, 5}, 6, {1, 0, 1, 1}},
      {{1, 2, -7, 5}, {1, 2}, 2, {1, 0, 0, 1}},          // a negative id
      {{1, 6, 2, 8, 3}, {}, 0, {0, 1, 1, 1}},            // no two usable nodes in a row
      {{8, 8, 1, 1, 6}, {}, 0, {0, 1, 2, 1}},            // a node repeated is no segment
      {{1, 2, 2, 8}, {1, 2}, 2, {1, 0, 1, 0}},
      {{4}, {4}, 0, {0, 0, 0, 0}},                       // a whole way keeps its lone node
  };
  TempDir dir("osm-reader");
  for (const Case& c : cases) {
    std::string text;
    for (const auto id : c.refs) text += std::to_string(id) + " ";
    write_extract(dir.file("x.osm.pbf"), {c.refs});
    const kesu::tools::WalkingGraph graph = read_walking_graph(dir.file("x.osm.pbf"));
    EXPECT_EQ(graph.osm_id, c.nodes) << text;
    EXPECT_EQ(graph.head.size(), c.arcs) << text;
    EXPECT_EQ(counts(graph.cuts), c.cuts) << text;
  }
}

TEST(OsmReader, AFileWithItsWaysFirstReadsAsTheSortedOne) {
  const std::vector<Refs> ways = {{1, 2, 3}, {3, 4, 8, 5}, {5, 4}, {6, 1}, {-7, 5, 4}};
  TempDir dir("osm-reader");
  write_extract(dir.file("sorted.osm.pbf"), ways);
  write_extract(dir.file("unsorted.osm.pbf"), ways, true);
  const auto sorted = read_walking_graph(dir.file("sorted.osm.pbf"));
  const auto unsorted = read_walking_graph(dir.file("unsorted.osm.pbf"));
  EXPECT_EQ(sorted.osm_id, (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(unsorted.osm_id, sorted.osm_id);
  EXPECT_EQ(unsorted.first_out, sorted.first_out);
  EXPECT_EQ(unsorted.head, sorted.head);
  EXPECT_EQ(unsorted.weight, sorted.weight);
  EXPECT_EQ(unsorted.lat, sorted.lat);
  EXPECT_EQ(counts(unsorted.cuts), counts(sorted.cuts));
  EXPECT_EQ(counts(sorted.cuts), (std::vector<std::uint64_t>{2, 1, 1, 2}));

  // Nodes given twice: the first position, whichever comes first in the file, counted.
  for (const bool ways_first : {false, true}) {
    write_extract(dir.file("repeats.osm.pbf"), ways, ways_first, true);
    const auto repeats = read_walking_graph(dir.file("repeats.osm.pbf"));
    EXPECT_EQ(repeats.osm_id, sorted.osm_id);
    EXPECT_EQ(repeats.lon, sorted.lon);
    EXPECT_EQ(repeats.lat, sorted.lat);
    EXPECT_EQ(repeats.weight, sorted.weight);
    EXPECT_EQ(repeats.cuts.duplicate_nodes, 2u);
  }
  EXPECT_EQ(sorted.cuts.duplicate_nodes, 0u);
}

// A lake (a multipolygon: an outer ring of two ways, an island's inner ring), a pond (a closed
// way), a riverbank's closed way that is also a ring of a multipolygon, a river, a footbridge
// over the lake, a path at grade into it, and a way tagged as water but not closed.
void write_water_extract(const std::string& path, bool ways_first, bool relations_first) {
  using namespace osmium::builder::attr;
  osmium::memory::Buffer buffer{4096, osmium::memory::Buffer::auto_grow::yes};
  const std::vector<std::array<double, 2>> points = {
      {0, 0}, {0.01, 0}, {0.01, 0.01}, {0, 0.01},                   // 1-4: the lake's outer ring
      {0.004, 0.004}, {0.006, 0.004}, {0.006, 0.006},               // 5-7: its island
      {0.02, 0}, {0.03, 0}, {0.03, 0.01},                           // 8-10: the pond
      {0.005, -0.001}, {0.005, 0.002}, {0.002, 0.012}, {0.002, 0.009},  // 11-14: the bridge, the path
      {0.04, 0}, {0.05, 0}, {0.05, 0.01}, {0.04, 0.01},             // 15-18: the riverbank
  };
  const auto add_nodes = [&] {
    for (std::size_t k = 0; k < points.size(); ++k) {
      osmium::builder::add_node(buffer, _id(static_cast<osmium::object_id_type>(k + 1)), _location(8.6 + points[k][0], 49.4 + points[k][1]));
    }
  };
  const auto add_ways = [&] {
    osmium::builder::add_way(buffer, _id(100), _nodes({1, 2, 3}));
    osmium::builder::add_way(buffer, _id(101), _nodes({3, 4, 1}));
    osmium::builder::add_way(buffer, _id(102), _nodes({5, 6, 7, 5}));
    osmium::builder::add_way(buffer, _id(103), _nodes({8, 9, 10, 8}), _tag("natural", "water"));
    osmium::builder::add_way(buffer, _id(104), _nodes({11, 12}), _tag("highway", "footway"), _tag("bridge", "yes"));
    osmium::builder::add_way(buffer, _id(105), _nodes({13, 14}), _tag("highway", "path"));
    osmium::builder::add_way(buffer, _id(106), _nodes({15, 16, 17, 18, 15}), _tag("waterway", "riverbank"));
    osmium::builder::add_way(buffer, _id(107), _nodes({15, 18}), _tag("waterway", "river"));
    osmium::builder::add_way(buffer, _id(108), _nodes({8, 9, 10}), _tag("natural", "water"));
  };
  const auto add_relations = [&] {
    osmium::builder::add_relation(buffer, _id(200), _member(osmium::item_type::way, 100, "outer"),
                                  _member(osmium::item_type::way, 101, "outer"), _member(osmium::item_type::way, 102, "inner"),
                                  _member(osmium::item_type::way, 999, "outer"), _tag("type", "multipolygon"), _tag("natural", "water"));
    osmium::builder::add_relation(buffer, _id(201), _member(osmium::item_type::way, 106, "outer"), _tag("type", "multipolygon"),
                                  _tag("waterway", "riverbank"));
    osmium::builder::add_relation(buffer, _id(202), _member(osmium::item_type::way, 105, ""), _tag("type", "multipolygon"),
                                  _tag("landuse", "grass"));
  };
  if (relations_first) add_relations();
  if (ways_first) add_ways();
  add_nodes();
  if (!ways_first) add_ways();
  if (!relations_first) add_relations();
  osmium::io::Writer writer{path, osmium::io::overwrite::allow};
  writer(std::move(buffer));
  writer.close();
}

TEST(OsmReader, WaterAreasAreReadAsClosedWaysAndMultipolygonsTheirRingsOneLine) {
  using kesu::tools::BarrierKind;
  TempDir dir("osm-reader");
  for (const auto& [ways_first, relations_first] : {std::pair{false, false}, {true, false}, {false, true}}) {
    const std::string what = std::string(ways_first ? "ways first" : "sorted") + (relations_first ? ", relations first" : "");
    write_water_extract(dir.file("water.osm.pbf"), ways_first, relations_first);
    kesu::tools::BarrierWays ways;
    const auto graph = read_walking_graph(dir.file("water.osm.pbf"), kesu::tools::HighwayFilter::walkable, &ways);
    EXPECT_EQ(graph.osm_id.size(), 4u) << what;
    // Each way once, in the order read, the multipolygon's after the others where its relation
    // comes after them; the unclosed way tagged as water is none.
    std::vector<std::pair<BarrierKind, std::vector<std::int64_t>>> read;
    for (std::size_t w = 0; w < ways.kind.size(); ++w) {
      read.emplace_back(ways.kind[w], std::vector<std::int64_t>(ways.node_id.begin() + ways.first[w], ways.node_id.begin() + ways.first[w + 1]));
    }
    std::sort(read.begin(), read.end());
    const std::vector<std::pair<BarrierKind, std::vector<std::int64_t>>> expected = {
        {BarrierKind::waterway, {15, 18}},       {BarrierKind::water, {1, 2, 3}},         {BarrierKind::water, {3, 4, 1}},
        {BarrierKind::water, {5, 6, 7, 5}},      {BarrierKind::water, {8, 9, 10, 8}},     {BarrierKind::water, {15, 16, 17, 18, 15}}};
    EXPECT_EQ(read, expected) << what;
    EXPECT_TRUE(std::all_of(ways.at_grade.begin(), ways.at_grade.end(), [](std::uint8_t g) { return g == 1; })) << what;
    // The lake's three rings paired as one line; the riverbank, its own multipolygon's only ring,
    // needs no pair.
    std::vector<std::array<std::int64_t, 2>> pairs;
    for (const auto& [a, b] : ways.same_line) pairs.push_back({ways.node_id[ways.first[a]], ways.node_id[ways.first[b]]});
    EXPECT_EQ(pairs, (std::vector<std::array<std::int64_t, 2>>{{1, 3}, {3, 5}})) << what;
    // The footbridge's one segment is raised; the path at grade is not.
    ASSERT_EQ(ways.raised.size(), 4u) << what;
    EXPECT_DOUBLE_EQ(ways.raised[1], 49.4 - 0.001) << what;
  }
}

TEST(OsmReader, ACorruptFileIsRefusedWithItsName) {
  TempDir dir("osm-reader");
  const std::string path = dir.file("x.osm.pbf");
  write_extract(path, {{1, 2, 3}});
  std::filesystem::resize_file(path, std::filesystem::file_size(path) - 4);
  try {
    read_walking_graph(path);
    FAIL() << "a truncated file was read";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              path + ": corrupt PBF data: the file ends inside a block (it may be cut short: is it still being written?)");
  }
}

}  // namespace
