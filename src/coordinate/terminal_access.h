// The kernel's terminal access overlay: configureTerminalAccess installs the shared graph of a
// file (access/terminal_configuration.h), hasAuthorizedEndpointAccess says whether one is in.
#pragma once

#include <string>

#include "common/call_error.h"
#include "coordinate/coordinate_kernel.h"

namespace kesu::coordinate {

// `configureTerminalAccess`: installs the graph of the file at `path` (shared when a kernel on
// the same snapshot holds that file version's graph, else loaded and checked), then clears the
// endpoint caches and advances the query token. A failure changes nothing on the kernel.
Result<void> configure_terminal_access(CoordinateKernel& kernel, const std::string& path);

// `hasAuthorizedEndpointAccess`: whether a graph is installed. A capability flag only: it says
// endpoints may attach through the overlay, not that any caller was authorised for anything.
inline bool has_terminal_access(const CoordinateKernel& kernel) { return kernel.terminal_access_graph != nullptr; }

}  // namespace kesu::coordinate
