/*
 * Ties a street contraction-hierarchy index to a CoordinateKernel. attach_street_cch checks a
 * loaded pair against the snapshot, installs it, rebuilds the access profile's buckets and clears
 * the endpoint caches. load_street_cch_index loads the pair first and widens loadNs to cover both
 * steps. Building and probing only pass the kernel's snapshot, and for probing the attached index,
 * to street_search.
 */
#include "coordinate/street_cch_index.h"

#include <chrono>

#include "common/elapsed.h"
#include "coordinate/endpoint_access.h"
#include "street_search/street_cch_buckets.h"

namespace kesu::coordinate {

Result<street_search::StreetCchLoadResult> attach_street_cch(CoordinateKernel& kernel,
                                                             street_search::SharedStreetCch index) {
  const auto t0 = std::chrono::steady_clock::now();
  // The check runs before anything is moved, so a mismatch leaves the kernel's earlier index and
  // caches as they were.
  if (index.metric->cch_arc_count() != index.structure->cch_arc_count() ||
      index.structure->node_count() != kernel.snapshot->header().node_count) {
    return CallError::generic(street_search::kStreetCchMismatch);
  }
  auto attached = std::make_unique<street_search::StreetCch>();
  attached->structure = std::move(index.structure);
  attached->metric = std::move(index.metric);
  // The earlier index is released here, before the buckets are built, so a failure in building
  // them cannot fall back to it.
  kernel.street_cch = std::move(attached);
  if (kernel.access_profile) {
    // An installed profile always gets its buckets on the new index, whatever it asked for.
    if (auto built = street_search::build_profile_target_buckets(*kernel.access_profile, *kernel.street_cch);
        !built.ok()) {
      // The new index stays without the buckets that failed; no frontier of the old one may
      // outlive it.
      clear_endpoint_caches(kernel);
      return std::move(built).error();
    }
  }
  // Clearing advances the query token, so tokens and frontiers handed out against the previous
  // index are refused afterwards.
  clear_endpoint_caches(kernel);
  street_search::StreetCchLoadResult result;
  result.node_count = kernel.street_cch->structure->node_count();
  result.cch_arc_count = kernel.street_cch->structure->cch_arc_count();
  result.load_ns = nanoseconds_since(t0);
  kernel.street_cch_load_result = result;
  return result;
}

Result<street_search::StreetCchLoadResult> load_street_cch_index(CoordinateKernel& kernel,
                                                                 const street_search::StreetCchLoadInput& input) {
  const auto t0 = std::chrono::steady_clock::now();
  auto shared = street_search::load_shared_street_cch(input);
  if (!shared.ok()) return std::move(shared).error();
  auto attached = attach_street_cch(kernel, std::move(shared).value());
  if (!attached.ok()) return std::move(attached).error();
  // attach set load_ns to its own time; overwriting it with the time since t0 adds the load as
  // well.
  kernel.street_cch_load_result->load_ns = nanoseconds_since(t0);
  return *kernel.street_cch_load_result;
}

Result<street_search::StreetCchBuildResult> build_street_cch_index(const CoordinateKernel& kernel,
                                                                   const street_search::StreetCchBuildInput& input) {
  return street_search::build_street_cch_index(*kernel.snapshot, input);
}

Result<street_search::StreetCchProbeResult> probe_street_cch(CoordinateKernel& kernel,
                                                             const street_search::StreetCchProbeInput& input) {
  // get() passes null when no index is attached.
  return street_search::probe_street_cch(*kernel.snapshot, kernel.street_cch.get(), input);
}

}  // namespace kesu::coordinate
