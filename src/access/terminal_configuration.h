// The terminal access graph a kernel installs (coordinate/terminal_access.h installs it). Graphs
// are shared process-wide through a registry keyed by the file's identity together with the
// snapshot it was checked against, so a kernel on another snapshot never receives a graph whose
// node ids are not its own: it loads and checks the file afresh. The registry holds graphs
// weakly; a graph dies with the last kernel that holds it.
#pragma once

#include <cstddef>
#include <string>

#include "common/call_error.h"
#include <memory>

#include "street/street_snapshot.h"
#include "street/terminal_graph.h"

namespace kesu::access {

// The graph of the file at `path` for `snapshot`: shared when a kernel on the same snapshot
// holds that file version's graph, else loaded and checked.
Result<std::shared_ptr<const street::TerminalAccessGraph>> share_terminal_access_graph(
    const street::StreetSnapshot& snapshot, const std::string& path);

// Entries of the registry, dead ones included (for tests).
std::size_t terminal_access_registry_entries();

}  // namespace kesu::access
