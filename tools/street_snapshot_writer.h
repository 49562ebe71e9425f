// The one writer of street accelerator snapshots. It takes a plain street graph (node
// coordinates with source ids, directed edges in metres), numbers the nodes cell by cell and
// by source id within a cell, derives the reciprocal flags, the reverse arrays and the
// connected components, and lays everything out behind the 4096-byte JSON header. The
// OpenStreetMap converter, the benchmarks and the tests all make their snapshots with it;
// tests describe small graphs as JSON (see README.md).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "osm_graph.h"

namespace kesu::tools {

struct StreetGraphInput {
  struct Edge {
    std::uint32_t from = 0;
    std::uint32_t to = 0;
    double meters = 0;
    int reciprocal = -1;  // -1: 1 exactly when an edge runs the other way; 0 or 1 forces the flag
  };
  std::vector<double> lon;
  std::vector<double> lat;
  std::vector<std::int64_t> source_id;  // empty: the input index is the source id
  std::vector<Edge> edges;              // directed; a two-way street is two edges
  double cell_degrees = 0.0025;
  bool components = true;  // write componentByNode and componentLengthKm
};

struct StreetSnapshotLayout {
  std::vector<std::uint32_t> node_of_input;  // snapshot node id of each input node
  std::vector<std::uint32_t> edge_of_input;  // snapshot edge position of each input edge
  std::uint64_t node_count = 0;
  std::uint64_t edge_count = 0;
  std::uint64_t bytes = 0;
};

// The root of x in the union-find forest `parent` (a root is its own parent), the path to it halved.
std::uint32_t find_root(std::vector<std::uint32_t>& parent, std::uint32_t x);

// The component of each node, named by its smallest node, with the edges' directions ignored.
std::vector<std::uint32_t> component_roots(const StreetGraphInput& graph);

// Each edge's reciprocal flag: the one it forces, else 1 exactly when an edge runs the other way.
std::vector<std::uint8_t> reciprocal_flags(const StreetGraphInput& graph);

// Throws std::invalid_argument for a graph the writer cannot write for its columns or edges
// (the grid is checked when it is laid out).
void check_street_graph(const StreetGraphInput& graph);

// The bytes of the snapshot file. Throws std::invalid_argument for a graph it cannot write
// (an edge naming a missing node, a coordinate out of range, too many nodes or edges).
std::string encode_street_snapshot(const StreetGraphInput& graph, StreetSnapshotLayout* layout = nullptr);

// Writes the snapshot under a temporary name next to `path` and renames it into place.
StreetSnapshotLayout write_street_snapshot(const StreetGraphInput& graph, const std::string& path);

// A graph from its JSON description. Throws std::invalid_argument on a malformed one.
StreetGraphInput street_graph_from_json(const std::string& text);

// The walking graph of an .osm.pbf extract (sorted or not, ways cut at unusable nodes), arcs in
// metres, exact duplicate arcs dropped. Throws std::runtime_error naming the file and what is
// wrong when it cannot be read.
StreetGraphInput street_graph_from_osm(const std::string& path);

// The same from a walking graph already read.
StreetGraphInput street_graph_from_walking(WalkingGraph walking);

// The great-circle length of a segment in metres (radius 6371008.8 m).
double great_circle_m(double lon_a, double lat_a, double lon_b, double lat_b);

}  // namespace kesu::tools
