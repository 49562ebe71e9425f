#include "coordinate/coordinate_kernel.h"

#include "common/worker_pool.h"
#include "street/snapshot_loading.h"

namespace kesu::coordinate {

CoordinateKernel build_kernel_state(street::SharedStreetSnapshot snapshot) {
  CoordinateKernel kernel;
  kernel.endpoint_cache_budget = access::endpoint_cache_max_bytes();
  kernel.snapshot = std::move(snapshot);
  return kernel;
}

Result<CoordinateKernel> new_coordinate_kernel(const std::string& path) {
  (void)endpoint_access_pool();
  // A snapshot this call loads is warmed through the descriptor its load opened; one shared with
  // a live kernel was warmed as that kernel loaded it.
  FileDescriptor opened;
  auto snapshot = street::load_street_snapshot(path, &opened);
  if (!snapshot.ok()) {
    return std::move(snapshot).error();
  }
  if (opened.valid()) street::start_street_prefetch(std::move(opened), snapshot.value()->mapping_length());
  return build_kernel_state(std::move(snapshot).value());
}

}  // namespace kesu::coordinate
