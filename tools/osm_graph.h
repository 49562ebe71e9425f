// Reads an OpenStreetMap extract into a walking graph for benchmarks and sample data:
// every node of every walkable highway way is a graph node, each way segment gives an arc
// in both directions, and an arc's weight is its great-circle length in units of 1/10000 m
// (the street distance unit of the routing kernel).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace osmium {
class TagList;
}

namespace kesu::tools {

inline constexpr double kDistanceUnitsPerMeter = 10000.0;

// What a reader left out of the ways it keeps, and of the nodes. A way is cut at each node the
// extract does not hold (as at the edge of a clipped extract) or holds without a usable position
// (a negative id, a coordinate outside -90..90 / -180..180); its parts between usable nodes stay.
// Of nodes sharing an id, the first in the file gives the position.
struct OsmWayCuts {
  std::uint64_t ways_cut = 0;           // kept in parts
  std::uint64_t ways_dropped = 0;       // no segment between usable nodes left
  std::uint64_t missing_node_refs = 0;  // references to nodes the extract does not hold
  std::uint64_t invalid_node_refs = 0;  // references to a negative id or a position out of range
  std::uint64_t duplicate_nodes = 0;    // nodes (of id 0 or more) whose id an earlier node has
};

// A graph read from OpenStreetMap ways; the reader that built it gives the weight unit.
struct OsmGraph {
  std::vector<std::uint32_t> first_out;  // CSR offsets, node_count + 1
  std::vector<std::uint32_t> head;
  std::vector<std::uint32_t> weight;
  std::vector<double> lon;
  std::vector<double> lat;
  std::vector<std::int64_t> osm_id;
  // Per arc, unrounded: its length in metres and travel time in seconds (driving graphs only).
  std::vector<double> metres;
  std::vector<double> seconds;
  OsmWayCuts cuts;
};

using WalkingGraph = OsmGraph;  // weights in 1/10000 m

// Which highway ways give arcs: those a pedestrian may use, those but footways (the streets
// under a footway overlay), or every one (for a larger graph).
enum class HighwayFilter { walkable, walkable_without_footways, all };

// Whether a way with these tags is a walkable street: OpenStreetMap's default access for
// pedestrians (every highway but motorways), unless a tag forbids walking (foot=no or private;
// motorroad=yes, access=no or private without a foot tag that allows it); a motorway only where
// a foot tag allows it (yes, designated, permissive). foot=use_sidepath keeps the way: the path
// beside it may be missing from the extract.
bool is_walkable(const osmium::TagList& tags);

// Sorted or not (ways before their nodes). Throws std::runtime_error naming the file and what is
// wrong when it cannot be read.
WalkingGraph read_walking_graph(const std::string& path, HighwayFilter filter = HighwayFilter::walkable);

}  // namespace kesu::tools
