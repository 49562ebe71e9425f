#include "street_search/street_cch_loading.h"

#include <chrono>

#include "access/endpoint_access.h"
#include "common/elapsed.h"
#include "street/shared_file_registry.h"
#include "street_search/street_cch_buckets.h"

namespace kesu::street_search {
namespace {

template <class T>
street::SharedFileRegistry<const T>& registry() {
  static auto* instance = new street::SharedFileRegistry<const T>();  // lives until the process ends
  return *instance;
}

// One file through its registry. The reader opens the path itself, so the identity is read
// again afterwards: a file replaced meanwhile is refused rather than published under the
// identity of the file it replaced.
template <class T, class Open>
Result<std::shared_ptr<const T>> load_shared(const std::string& path, Open open) {
  auto identity = street::read_file_identity(path);
  if (!identity.ok()) return std::move(identity).error();
  return registry<T>().share_or_load(*identity, [&]() -> Result<std::shared_ptr<const T>> {
    std::shared_ptr<const T> loaded;
    try {
      loaded = std::make_shared<const T>(open(path));
    } catch (const cch::CchError& e) {
      return CallError::generic(e.what());
    }
    auto again = street::read_file_identity(path);
    if (!again.ok() || !(*again == *identity)) {
      return CallError::generic("file changed while loading");
    }
    return loaded;
  });
}

}  // namespace

Result<SharedStreetCch> load_shared_street_cch(const StreetCchLoadInput& input) {
  auto structure = load_shared<cch::MappedCch>(input.structure_path, cch::open_cch_bundle);
  if (!structure.ok()) return std::move(structure).error();
  auto metric = load_shared<cch::MappedCchMetric>(input.metric_path, cch::open_cch_metric);
  if (!metric.ok()) return std::move(metric).error();
  return SharedStreetCch{std::move(structure).value(), std::move(metric).value()};
}

Result<StreetCchLoadResult> attach_street_cch(coordinate::CoordinateKernel& kernel, SharedStreetCch index) {
  const auto t0 = std::chrono::steady_clock::now();
  if (index.metric->cch_arc_count() != index.structure->cch_arc_count() ||
      index.structure->node_count() != kernel.snapshot->header().node_count) {
    return CallError::generic(kStreetCchMismatch);
  }
  auto attached = std::make_unique<StreetCch>();
  attached->structure = std::move(index.structure);
  attached->metric = std::move(index.metric);
  kernel.street_cch = std::move(attached);
  if (kernel.access_profile) {
    // An installed profile always gets its buckets on the new index, whatever it asked for.
    if (auto built = build_profile_target_buckets(*kernel.access_profile, *kernel.street_cch); !built.ok()) {
      // The new index stays without the buckets that failed; no frontier of the old one may
      // outlive it.
      access::clear_endpoint_caches(kernel);
      return std::move(built).error();
    }
  }
  access::clear_endpoint_caches(kernel);
  StreetCchLoadResult result;
  result.node_count = kernel.street_cch->structure->node_count();
  result.cch_arc_count = kernel.street_cch->structure->cch_arc_count();
  result.load_ns = nanoseconds_since(t0);
  kernel.street_cch_load_result = result;
  return result;
}

Result<StreetCchLoadResult> load_street_cch_index(coordinate::CoordinateKernel& kernel, const StreetCchLoadInput& input) {
  const auto t0 = std::chrono::steady_clock::now();
  auto shared = load_shared_street_cch(input);
  if (!shared.ok()) return std::move(shared).error();
  auto attached = attach_street_cch(kernel, std::move(shared).value());
  if (!attached.ok()) return std::move(attached).error();
  kernel.street_cch_load_result->load_ns = nanoseconds_since(t0);
  return *kernel.street_cch_load_result;
}

std::size_t street_cch_structure_entries() { return registry<cch::MappedCch>().entry_count(); }
std::size_t street_cch_metric_entries() { return registry<cch::MappedCchMetric>().entry_count(); }

}  // namespace kesu::street_search
