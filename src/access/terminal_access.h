// Terminal access: an overlay walking graph of terminal nodes and edges joined to the street
// graph and shared process-wide by file identity, and the attachment of an endpoint through
// it. Configuring an overlay comes with the terminal-access work; the kernel state holds the
// optional installed graph from the start.
#pragma once

#include <vector>

#include "street/snapping.h"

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

}  // namespace kesu::access
