#include "street_search/street_cch_loading.h"

#include <sys/stat.h>

#include "common/regular_file.h"
#include "street/shared_file_registry.h"

namespace kesu::street_search {
namespace {

template <class T>
street::SharedFileRegistry<const T>& registry() {
  static auto* instance = new street::SharedFileRegistry<const T>();  // lives until the process ends
  return *instance;
}

// One file through its registry. The reader opens the path itself, so the file is looked at
// again afterwards: one replaced meanwhile is refused rather than published under the identity of
// the file it replaced. It is told by its metadata (describes_same_version), not its name: a
// descriptor's name (/proc/self/fd/<n>) gives the name its file has now, which a rename over it
// changes ("<name> (deleted)") while the descriptor holds the very file loaded.
template <class T, class Open>
Result<std::shared_ptr<const T>> load_shared(const std::string& path, Open open) {
  auto identity = street::read_file_identity(path);
  if (!identity.ok()) return std::move(identity).error();
  return registry<T>().share_or_load(*identity, [&]() -> Result<std::shared_ptr<const T>> {
    std::shared_ptr<const T> loaded;
    try {
      loaded = std::make_shared<const T>(open(path));
    } catch (const cch::CchFileError& e) {
      return CallError::system(e.what(), e.os_error());
    } catch (const cch::CchError& e) {
      return CallError::generic(e.what());
    }
    struct stat again {};
    if (stat_file(path, again) != 0 || !street::describes_same_version(*identity, again)) {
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

std::size_t street_cch_structure_entries() { return registry<cch::MappedCch>().entry_count(); }
std::size_t street_cch_metric_entries() { return registry<cch::MappedCchMetric>().entry_count(); }

}  // namespace kesu::street_search
