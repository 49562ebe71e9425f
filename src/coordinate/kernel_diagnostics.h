// What a CoordinateKernel costs: `diagnostics` reports the shared snapshot and a resident byte
// total, `memoryUsageJson` splits the kernel's memory into ten counters (mapped files apart
// from heap, shared apart from this kernel's own, caches apart from workspaces). Both are
// estimates from the capacities of the kernel's lists and tables, and change nothing.
#pragma once

#include <cstdint>
#include <string>

#include "coordinate/coordinate_kernel.h"

namespace kesu::coordinate {

struct CoordinateKernelDiagnostics {
  std::uint32_t shared_street_owners = 0;
  std::uint32_t snapshot_version = 0;
  double snapshot_bytes = 0;
  std::uint32_t node_count = 0;
  std::uint32_t edge_count = 0;
  std::uint32_t reverse_edge_count = 0;
  double reverse_graph_bytes = 0;
  double workspace_bytes = 0;
  double access_profile_bytes = 0;
  double native_resident_bytes = 0;
};

CoordinateKernelDiagnostics coordinate_kernel_diagnostics(const CoordinateKernel& kernel);

// The ten counters as one compact JSON object, keys in ascending byte order.
std::string memory_usage_json(const CoordinateKernel& kernel);

}  // namespace kesu::coordinate
