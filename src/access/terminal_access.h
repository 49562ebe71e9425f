// Terminal access: an overlay walking graph of terminal nodes and edges joined to the street
// graph and shared process-wide by file identity, and the attachment of an endpoint through
// it. Configuring an overlay and its attachment search come with the terminal-access work; the
// kernel state holds the optional installed graph from the start, and endpoint attachment
// reaches the search through TerminalAccessSearch.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/call_error.h"
#include "common/memory_estimate.h"
#include "street/snapping.h"
#include "street/street_snapshot.h"

namespace kesu::access {

// The installed overlay graph (its columns come with the terminal-access work).
struct TerminalAccessGraph {};

// An endpoint attached through the overlay: the public street nodes its walk reached, and
// the (distance, node) entries the walk started from; a seed node at or above the snapshot's
// nodeCount is an overlay node.
struct TerminalAttachment {
  std::vector<street::SnapCandidate> candidates;
  std::vector<street::SnapCandidate> seeds;
};

// The attachment search over an overlay: none when the street candidates already reach a
// public component the overlay marks, else the walk's attachment. Direction 0 is an origin,
// 1 a destination.
class TerminalAccessSearch {
 public:
  virtual ~TerminalAccessSearch() = default;
  virtual Result<std::shared_ptr<const TerminalAttachment>> attach(
      const TerminalAccessGraph& graph, const street::StreetSnapshot& snapshot,
      std::span<const street::SnapCandidate> candidates, std::uint8_t direction, double longitude, double latitude,
      double walk_limit_m) const = 0;
};

// The search of this build.
const TerminalAccessSearch& terminal_access_search();

inline std::uint64_t terminal_attachment_bytes(const TerminalAttachment& attachment) {
  return list_bytes(attachment.candidates) + list_bytes(attachment.seeds);
}

inline std::uint64_t terminal_graph_heap_bytes(const TerminalAccessGraph&) { return 0; }

}  // namespace kesu::access
