#include "coordinate/prepared_opening.h"

#include <chrono>
#include <optional>

#include "common/elapsed.h"
#include "common/worker_pool.h"
#include "coordinate/street_cch_index.h"
#include "street/snapshot_loading.h"

namespace kesu::coordinate {

Result<CoordinateKernel> open_prepared(const std::string& path, const street_search::StreetCchLoadInput& input) {
  const auto t0 = std::chrono::steady_clock::now();
  std::optional<Result<street::SharedStreetSnapshot>> snapshot;
  std::optional<Result<street_search::SharedStreetCch>> index;
  // Side by side on the pool (in place on a worker); one after the other, snapshot first,
  // when there is no pool. Both finish before either result is looked at.
  fork_join([&] { snapshot = street::load_street_snapshot(path); },
            [&] { index = street_search::load_shared_street_cch(input); });
  if (!snapshot->ok()) {
    return std::move(*snapshot).error();  // a loaded index is released with `index`
  }
  CoordinateKernel kernel = build_kernel_state(std::move(*snapshot).value());
  if (!index->ok()) {
    return std::move(*index).error();
  }
  auto attached = attach_street_cch(kernel, std::move(*index).value());
  if (!attached.ok()) {
    return std::move(attached).error();
  }
  kernel.street_cch_load_result->load_ns = nanoseconds_since(t0);
  return kernel;
}

}  // namespace kesu::coordinate
