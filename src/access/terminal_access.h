// Terminal access: loading the overlay walking graph a kernel may have installed (its tables
// are street/terminal_graph.h) and the attachment of an endpoint through it.
//
// With a graph installed an endpoint does not start from its street snap alone: overlay nodes
// and two-way overlay edges near the point may replace the snap, and a search walks the overlay
// and the street graph (forward for an origin, backward for a destination) until it reaches
// public nodes of the boundary components the file names. Its result, a
// TerminalAccessAttachment, carries the reached nodes and every label, so a path through the
// overlay can be rebuilt later.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "access/terminal_access_file.h"
#include "common/call_error.h"
#include "street/file_identity.h"
#include "street/snapping.h"
#include "street/street_snapshot.h"
#include "street/terminal_graph.h"

namespace kesu::access {

// One direction of an overlay edge under a point.
struct TerminalEdgePosition {
  std::uint32_t edge = 0;  // position e in the file
  double fraction = 0;     // along the edge from its from node
  std::uint32_t from_node = 0;
  double distance_m = 0;  // of the point from the edge
};

// ---- loading -----------------------------------------------------------------------------

// The largest terminal access file a load reads: far above any real overlay (one holding every
// street of a metropolitan region as walkways takes about 10 MB), so that a file's length,
// which a sparse file gets for nothing, cannot make a load read and hold gigabytes.
inline constexpr std::uint64_t kMaxTerminalAccessFileBytes = std::uint64_t{64} << 20;

// Reads, checks against `snapshot` and builds the graph of the file at `path`. With `expected`
// the opened file must still be that version. The file is read only as far as the parser gets:
// a text that goes wrong early (a hole reads as NUL bytes) is refused without reading on, and a
// file beyond kMaxTerminalAccessFileBytes is refused unread. Errors: "Cannot open terminal
// access graph: {}", "Invalid terminal access graph: {}", the componentLengthKm, nodeLons and
// nodeLats views', "Terminal access graph dimensions or public graph identity differ.",
// "Terminal access node is invalid or does not match its public node." and "Terminal access
// edge is invalid.".
Result<std::shared_ptr<const street::TerminalAccessGraph>> load_terminal_access_graph(
    const street::StreetSnapshot& snapshot, const std::string& path, const street::FileIdentity* expected);

// The graph built from an already parsed file (the checks and tables of the load).
Result<std::shared_ptr<const street::TerminalAccessGraph>> build_terminal_access_graph(
    const street::StreetSnapshot& snapshot, TerminalAccessFile file);

// ---- attachment search -------------------------------------------------------------------

// The attachment of the point (longitude, latitude) with street snap `candidates` through the
// overlay: none when the snap stands (no overlay position nearer, every candidate a public
// boundary node), else the search's result. Direction 0 walks forward (an origin), 1 backward
// (a destination); the walk ends at `maximum_distance_m`. Errors: those of the snapshot's
// views and of terminal_node_coordinate.
Result<std::shared_ptr<const street::TerminalAccessAttachment>> attach_through_terminal_access(
    const street::TerminalAccessGraph& graph, const street::StreetSnapshot& snapshot,
    std::span<const street::SnapCandidate> candidates, std::uint8_t direction, double longitude, double latitude,
    double maximum_distance_m);

// Where the point lies on the overlay edge joining two seeds, in each direction that exists:
// none unless there are exactly two seeds, the foot lies between them and an overlay edge
// joins them.
Result<std::vector<TerminalEdgePosition>> project_onto_terminal_edge(const street::TerminalAccessGraph& graph,
                                                                     const street::StreetSnapshot& snapshot,
                                                                     std::span<const street::SnapCandidate> seeds,
                                                                     double longitude, double latitude);

// The attachment search as endpoint attachment reaches it, so tests can put another in its place.
class TerminalAccessSearch {
 public:
  virtual ~TerminalAccessSearch() = default;
  virtual Result<std::shared_ptr<const street::TerminalAccessAttachment>> attach(
      const street::TerminalAccessGraph& graph, const street::StreetSnapshot& snapshot,
      std::span<const street::SnapCandidate> candidates, std::uint8_t direction, double longitude, double latitude,
      double walk_limit_m) const = 0;
};

// attach_through_terminal_access.
const TerminalAccessSearch& terminal_access_search();

}  // namespace kesu::access
