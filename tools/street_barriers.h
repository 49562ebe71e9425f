// Barriers: what a walker cannot cross at grade (a waterway, a railway, a motorway, a motorroad,
// a water area, a road in a cutting or on an embankment: see BarrierKind in osm_graph.h), and
// where the ways a walker may use cross them (a bridge, a level crossing, a footbridge, an
// underpass, a ford). The straight walks the tools make may not cross a barrier unless a
// crossing of that very line lies within kBarrierCrossingMetres: for the walks across between
// stops standing together (tools/lib/stop-walks.js), any crossing of the line within that of
// the walk (an earthwork bars none of them); for the walkways the snapshot tool draws
// (street_islands.h), straight edges of the walking graph, a crossing at grade (a level
// crossing, a junction, a ford) within that of each point where the walkway meets the line,
// where a walker crosses at grade a few metres aside as the walkway does. Beside a bridge or an
// underpass a walker takes the bridge, which the graph reaches along its own ways where a
// walker can: a walkway at grade beside it, as one from a bridge's deck (a fragment a stop
// snaps onto, over a motorroad) down across the road below, crosses where no walker can.
//
// A barrier line is one track, road or river: the ways that continue one another end to end
// with one kind and line tags (barrier_line_tags: a main line's ways, usage=main, its bridges
// and tunnels included), where more meet at a node the most nearly straight on; a spur or a
// siding that leaves it at a switch, a branch, a ramp, is a line of its own. A water area's
// ways are one line where they share a node, and a water multipolygon's ways (its outer and
// inner rings) whether they share nodes or not. A road that passes under a railway bridge
// crosses the railway's line there, though not a stretch at grade. Only the stretches at grade
// bar a walk; a crossing counts for the line it crosses alone, so a bridge over a river lets no
// walk across the canal beside it, and a service road's level crossing of a spur no walkway
// across the main line 20 m from it. A crossing is where a segment of a walkable way crosses a
// segment of a line, or where a walkable way that touches a line passes to its other side (a
// level crossing, a ford: a node the two share, the way going on across; a street past a ramp's
// end): a path that ends on a river's line, or runs along it sharing its nodes, crosses nothing,
// nor does a road on an embankment open to walkers where it runs on past its end (onto its
// bridge): it is the road itself.
// A water area's outline is crossed by the walkable ways on a bridge or in a tunnel alone, and a
// walk crosses the water where it meets the outline at two points or more (in and out): one from
// a path drawn inside the outline, as a pier or a riverside path may be, that only leaves it,
// crosses none.
//
// The geometry is a local plane around each walk (metres east and north of its first end, the
// east scale at its middle latitude); the segments at grade and the crossings are filed in a
// grid of cells kBarrierCellMetres wide, so that a walk looks at the few cells about it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "osm_graph.h"
#include "street_snapshot_writer.h"

namespace kesu::tools {

inline constexpr double kBarrierCrossingMetres = 25;
inline constexpr double kBarrierCellMetres = 100;

struct StreetBarriers {
  std::vector<BarrierKind> line_kind;        // per line that has a stretch at grade
  std::vector<double> segments;              // per segment at grade: lon, lat of one end, of the other
  std::vector<std::uint32_t> segment_line;
  std::vector<double> crossings;             // per crossing: lon, lat (to 1e-7 degrees)
  std::vector<std::uint32_t> crossing_line;
  // Per crossing: 1 where a walkable way meets the line at a node they share and goes on across
  // (a level crossing, a junction, a ford), 0 where it passes over or under it (a bridge, an
  // underpass, a tunnel).
  std::vector<std::uint8_t> crossing_at_grade;
  std::array<std::uint64_t, kBarrierKinds> lines_by_kind{};
};

// The barrier lines of `ways` that have a stretch at grade, their segments at grade, and where
// the edges of `walking` (the walkable ways, before any pruning) cross each line, each crossing
// of a line at one point once. Throws std::invalid_argument for ways whose columns differ in
// length, for segments that would be filed under more than 16,777,216 cells (or looked for in
// that many and 16 an edge), as ways of hundreds of kilometres between two nodes would, and for
// edges that would look at more of the lines' segments filed about them than that, as thousands
// of ways drawn on one spot would.
StreetBarriers street_barriers(const BarrierWays& ways, const StreetGraphInput& walking);

// The barriers as one JSON object, what tools/lib/street-barriers.js reads:
//   { kinds: ["waterway", "railway", "motorway", "motorroad", "water", "earthwork"],
//     lineKinds: [kind per line],
//     segments: [lon, lat, lon, lat per segment], segmentLines: [line per segment],
//     crossings: [lon, lat per crossing], crossingLines: [line per crossing],
//     crossingsAtGrade: [1 or 0 per crossing] }
std::string barriers_json(const StreetBarriers& barriers);

// Which crossings beside a walk let it across a line: any within kBarrierCrossingMetres of it
// (a walk across between stops), or, for a walkway, one at grade within that of each point where
// it meets the line (so that a walkway beside a line's junction crosses the line there, not at
// its far end, 100 m along, where the line's ramps go on).
enum class CrossingsBeside { any, at_grade };

// Whether a straight walk crosses a barrier with no crossing of that line beside it.
class BarrierCheck {
 public:
  // Throws std::invalid_argument for segments at grade filed under more than 16,777,216 cells,
  // and for crossings without their at-grade flags.
  explicit BarrierCheck(const StreetBarriers& barriers);

  // Of the lines the walk from a to b crosses at grade with no crossing of them beside it (as
  // `beside` says; an earthwork only for a walkway), the first kind (in BarrierKind's order);
  // none when there is no such line.
  std::optional<BarrierKind> barred(double lon_a, double lat_a, double lon_b, double lat_b,
                                    CrossingsBeside beside = CrossingsBeside::any) const;

 private:
  const StreetBarriers& barriers_;
  double widest_lat_ = 0;  // of the segments and crossings, which the grid's cells are wide enough for
  std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> segment_cells_;
  std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> crossing_cells_;
};

}  // namespace kesu::tools
