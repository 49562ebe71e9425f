/*
 * Loads a street snapshot, builds the contraction-hierarchy structure and metric files from its
 * graph, and returns the built index's node and arc counts; a failed load or build becomes a
 * std::runtime_error.
 */
#include "street_cch_files.h"

#include <stdexcept>

#include "street/snapshot_loading.h"
#include "street_search/street_cch_build.h"

namespace kesu::tools {

StreetCchFiles write_street_cch_files(const std::string& snapshot_path, const std::string& structure_path,
                                      const std::string& metric_path) {
  auto snapshot = street::load_street_snapshot(snapshot_path);
  if (!snapshot.ok()) throw std::runtime_error(snapshot.error().message);
  auto built = street_search::build_street_cch_index(**snapshot, {structure_path, metric_path, std::nullopt});
  if (!built.ok()) throw std::runtime_error(built.error().message);
  // Both counts come from the build's result, not from the snapshot.
  return {built->nodeCount, built->cchArcCount};
}

}  // namespace kesu::tools
