// Installing a terminal access graph on a kernel. Graphs are shared process-wide through a
// registry keyed by the file's identity together with the snapshot it was checked against, so
// a kernel on another snapshot never receives a graph whose node ids are not its own: it loads
// and checks the file afresh. The registry holds graphs weakly; a graph dies with the last
// kernel that holds it.
#pragma once

#include <cstddef>
#include <string>

#include "common/call_error.h"
#include "coordinate/coordinate_kernel.h"

namespace kesu::access {

// `configureTerminalAccess`: installs the graph of the file at `path` (shared when a kernel on
// the same snapshot holds that file version's graph, else loaded and checked), then clears the
// endpoint caches and advances the query token. A failure changes nothing on the kernel.
Result<void> configure_terminal_access(coordinate::CoordinateKernel& kernel, const std::string& path);

// `hasAuthorizedEndpointAccess`: whether a graph is installed. A capability flag only: it says
// endpoints may attach through the overlay, not that any caller was authorised for anything.
inline bool has_terminal_access(const coordinate::CoordinateKernel& kernel) {
  return kernel.terminal_access_graph != nullptr;
}

// Entries of the registry, dead ones included (for tests).
std::size_t terminal_access_registry_entries();

}  // namespace kesu::access
