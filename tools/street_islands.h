// Street islands: fragments of street that no street joins to any other (a car park, a
// driveway, a square, a path whose link the mapping misses). A point whose nearest street is
// such a fragment reaches nothing beyond it, and neither does a stop whose street it is.
//
// The city's streets are the component with the most nodes (then the most metres, then the one
// met first); any other component of fewer than kIslandNodes nodes and less than kIslandMetres
// of street (a segment run both ways counted once) is an island, and the other components (the
// city's, and larger networks apart from it, such as a village on a river island) are networks.
// Pruning leaves out every island that no stop's snap lands on, so that a point beside one snaps
// to the streets beyond it, as routing engines do before they link places to their streets.
//
// An island a stop snaps onto is never left out: a point on it or beside it (its nearest street
// the island's, which may be the only street within the kernel's snapping limit) reaches the stop
// along the island, where left out it would reach nothing or walk out to the streets beyond and
// back. It is joined where it can be: each of its nodes with a point of a network that a stop
// snaps onto (the city's streets, a town's own) within the kernel's snapping limit, 160 m, gets a
// walkway to the nearest such point whose straight line crosses no barrier but beside a crossing
// at grade of it (street_barriers.h): a node, or a point along a two-way segment (to the whole
// metre along it, a metre or more from both ends), where the segment is split and the point added
// as a node, as the kernel attaches a point to the street beside it, so that a walkway beside a
// long segment leads straight to it, not round by its far ends. Every such node gets one, not only
// those nearest the streets, so that each network beside the island, and each street a point
// beside it would walk to, is reached over it. An island with a walkway of kWalkwayMetres or less
// is counted as joined within that, the others as joined within the snapping limit. A walkway is
// an edge each way of the straight metres flagged as not reciprocal, so that no snap ever lands on
// it. An island joined so counts as the streets of stops for the islands still apart, which are
// joined to it the same way (a stop's island beyond a river, beside an island joined over the
// bridge), and one that no walkway joins even so stays as it is, its stops reached from the island
// alone.
//
// A network a stop snaps onto that lies apart from the city's streets (a square of pedestrian
// areas beside a street, a town whose paths to the city the extract misses) is joined to them
// first, as an island is but within kWalkwayMetres: each of its nodes with a point of the city's
// streets within that gets a walkway to the nearest that no barrier bars, and a network joined
// so counts as the city's streets for those still apart, round after round. Whether it is
// reached no longer hangs on an island between it and the streets, which a node's one walkway to
// its nearest point may leave joined to the streets alone. A town beyond a motorroad, a railway
// or a river stays apart, its stops reached by walks in the town.
//
// A network no stop snaps onto (a footway network the extract leaves apart from the city's
// streets) is never joined: the kernel moves a point whose street it is onto the streets of the
// stops, and would keep it there once a walkway had joined it to a stop, reaching that stop
// alone.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "street_barriers.h"
#include "street_snapshot_writer.h"

namespace kesu::tools {

inline constexpr std::uint32_t kIslandNodes = 50;
inline constexpr double kIslandMetres = 2000;
inline constexpr double kWalkwayMetres = 80;
inline constexpr std::uint32_t kLeftOut = 0xFFFFFFFF;

struct StreetIslands {
  std::uint64_t islands = 0;  // found
  std::uint64_t dropped = 0;  // left out: no stop snapping onto them
  std::uint64_t dropped_nodes = 0;
  double dropped_metres = 0;
  std::uint64_t joined = 0;       // a stop snapping onto them, given walkways to networks of stops
  std::uint64_t joined_near = 0;  // of those, the islands with a walkway of kWalkwayMetres or less
  std::uint64_t joined_far = 0;   // and those whose walkways are all longer, within the snapping limit
  std::uint64_t kept = 0;         // a stop snapping onto them, no walkway joining them: as they were
  std::uint64_t walkways = 0;     // two edges each, after the graph's own and the pieces of split ones
  double walkway_metres = 0;
  std::uint64_t walkways_barred = 0;  // island nodes whose nearest point in reach lies across a barrier
  std::uint64_t networks_joined = 0;  // networks of stops apart from the city's streets given walkways to them
  std::uint64_t network_walkways = 0;
  double network_walkway_metres = 0;
  std::uint64_t network_walkways_barred = 0;  // their nodes whose nearest point in reach lies across a barrier
  // The island and network nodes whose nearest point in reach lies across a barrier, by the kind
  // that barred it (the first, of a node barred in several rounds).
  std::array<std::uint64_t, kBarrierKinds> barred_by_kind{};
  std::uint64_t street_nodes = 0;  // nodes added along segments, where walkways (islands' and networks') meet them
  std::vector<std::uint32_t> node_of_input;  // per input node: its position in the graph left, or kLeftOut
  std::vector<std::uint32_t> edge_of_input;  // per input edge: the same (of a split one, its first piece)
};

// Per stop, the nodes of a graph its snap lands on: none, one, or the two ends of a street.
using StopSnaps = std::vector<std::vector<std::uint32_t>>;

// The nodes of `graph` that the kernel's own snap of each stop's point lands on, as it snaps the
// anchors of an access profile: its nearest street node within 160 m, or the two ends of the
// two-way street within 80 m. Snaps on the snapshot of the graph, made in memory. Throws
// std::invalid_argument naming the stop (its position in `stops`) for a point the snap refuses.
StopSnaps stop_snaps(const StreetGraphInput& graph, const std::vector<std::array<double, 2>>& stops);

// Prunes the islands of `graph` for the stops at `stops` (snapped as stop_snaps snaps them), and
// joins its networks of stops, as the comment above says, the walkways checked against
// `barriers` when given. The nodes and edges left keep their order and their source ids (an
// input position that served as one keeps its rank); the nodes added along segments come after
// the nodes (in the order of their segments' ends and along them; source ids -1, -2, ... where
// the graph has source ids). Each edge between a split segment's ends, either way, is split into
// pieces that run its way with its reciprocal flag and their shares of its metres (the same both
// ways, summing to its metres): its first piece, from its own start, in its place, the others
// after the edges, and the walkways after those, the networks' first. Throws std::invalid_argument for a graph the writer would refuse for
// its columns or edges.
StreetIslands prune_street_islands(StreetGraphInput& graph, const std::vector<std::array<double, 2>>& stops,
                                   const BarrierCheck* barriers = nullptr);

// The same for stops that snap onto the nodes `stop_node` flags (one flag per node), a stop on
// each.
StreetIslands prune_street_islands(StreetGraphInput& graph, const std::vector<std::uint8_t>& stop_node,
                                   const BarrierCheck* barriers = nullptr);

}  // namespace kesu::tools
