/*
 * Installs a terminal access graph on a kernel and replaces the old one only after the load
 * succeeds.
 */
#include "coordinate/terminal_access.h"

#include "access/terminal_configuration.h"
#include "coordinate/endpoint_access.h"

namespace kesu::coordinate {

Result<void> configure_terminal_access(CoordinateKernel& kernel, const std::string& path) {
  auto graph = access::share_terminal_access_graph(*kernel.snapshot, path);
  if (!graph.ok()) return std::move(graph).error();
  kernel.terminal_access_graph = std::move(graph).value();
  // Endpoint results cached under the previous overlay would be stale once the graph changes.
  clear_endpoint_caches(kernel);
  return {};
}

}  // namespace kesu::coordinate
