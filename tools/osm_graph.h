// Reads an OpenStreetMap extract into a walking graph for benchmarks and sample data:
// every node of every walkable highway way is a graph node, each way segment gives an arc
// in both directions, and an arc's weight is its great-circle length in units of 1/10000 m
// (the street distance unit of the routing kernel).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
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

// What a walker cannot cross at grade: a waterway (river, canal, stream), a railway (rail,
// light rail, narrow gauge; not a tram line), a motorway (or its link), a motorroad (a road of
// any class tagged motorroad=yes, or a trunk road or link) that is_walkable closes to walkers,
// a water area (natural=water, waterway=riverbank: a closed way, or the outer and inner ways
// of a multipolygon), and an earthwork: a road for through traffic (motorway to tertiary, and
// their links) in a cutting or on an embankment (cutting=yes, embankment=yes), whatever its
// foot tags, which a walker beside it walks along, not across, but where another way crosses
// it (a sidewalk runs along a cutting or an embankment, not across it). A road a foot tag opens
// is a street; any other road closed to walkers is crossed at grade, and so is no barrier: a
// driveway, a bus corridor, and a main road (foot=no on a secondary road), whose sidewalks and
// crossings a roads-only extract lacks. A lesser road on an embankment (a residential street,
// a lane along a dyke) is a street walkers walk along and is no barrier either. A way of one of
// these kinds runs at grade unless it is tagged as a bridge or a tunnel (any value but "no": a
// waterway in a culvert is tunnel=culvert). The kinds in the order a walk barred by several is
// counted under the first; an earthwork bars the walkways the snapshot tool draws, not the walks
// across between stops standing together, whose own crossing a roads-only extract lacks.
enum class BarrierKind : std::uint8_t { waterway, railway, motorway, motorroad, water, earthwork };
inline constexpr std::size_t kBarrierKinds = 6;
inline constexpr const char* kBarrierKindNames[kBarrierKinds] = {"waterway", "railway", "motorway", "motorroad", "water", "earthwork"};

// The barrier kind of a way with these tags as a line, on a bridge or in a tunnel too, or none.
// A water area is no line: see water_area.
std::optional<BarrierKind> barrier_kind(const osmium::TagList& tags);
// What a way of a barrier kind must share with another, besides its kind, for the two to be one
// track or road where they meet end to end: the value that makes it a barrier (railway=rail,
// highway=secondary_link, waterway=river) and, of a railway, its service and usage (a siding or
// a spur, service=siding or spur, is a track of its own beside the main line, usage=main, and so
// is a branch line, usage=branch); nothing of a water area, whose ways are one line where they
// share a node. Bridges, tunnels, names, speeds and the foot tags may differ.
std::string barrier_line_tags(const osmium::TagList& tags, BarrierKind kind);
// Whether a closed way or a multipolygon with these tags is a water area.
bool water_area(const osmium::TagList& tags);
// Whether a way with these tags runs at grade: neither a bridge nor a tunnel.
bool runs_at_grade(const osmium::TagList& tags);

// The ways of the barrier kinds, as a reader gathered them: way w's nodes are positions
// first[w] to first[w + 1] of the node columns, a node the extract lacks or holds without a
// usable position (which cuts the way) with node_id -1; line_tags[w] numbers its
// barrier_line_tags (ways of equal numbers share them). The ways of one water multipolygon, its
// outer and inner rings, are one line whether they share a node or not: `same_line` pairs them.
// What crosses a water area is a walkable way on a bridge or in a tunnel: their segments, as
// lon, lat of one end and of the other, are `raised`.
struct BarrierWays {
  std::vector<BarrierKind> kind;        // per way
  std::vector<std::uint8_t> at_grade;   // per way
  std::vector<std::uint32_t> line_tags;  // per way
  std::vector<std::uint32_t> first{0};  // per way, and one past the last
  std::vector<std::int64_t> node_id;
  std::vector<double> lon;
  std::vector<double> lat;
  std::vector<std::array<std::uint32_t, 2>> same_line;
  std::vector<double> raised;
};

// Sorted or not (ways before their nodes). Throws std::runtime_error naming the file and what is
// wrong when it cannot be read. With `barriers`, the ways of the barrier kinds are gathered into
// it in the same read (and the ways of water multipolygons that are no water area of their own
// in one more read of the ways, where there are such).
WalkingGraph read_walking_graph(const std::string& path, HighwayFilter filter = HighwayFilter::walkable,
                                BarrierWays* barriers = nullptr);

}  // namespace kesu::tools
