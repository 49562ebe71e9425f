// Building the street contraction hierarchy of a street snapshot and persisting it as a
// query-only structure file and a metric file of customized street distances. The snapshot is
// only read: the new files become usable when a kernel loads them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/call_error.h"
#include "kesu/cch/metric/customize.h"
#include "kesu/cch/structure.h"
#include "street/street_snapshot.h"
#include "street_search/street_cch.h"

namespace kesu::street_search {

struct StreetCchBuildInput {
  std::string structurePath;
  std::string metricPath;
  std::optional<std::string> orderStrategy;  // "inertial" (also when absent) or "degree"
};

struct StreetCchBuildResult {
  std::uint32_t nodeCount = 0;
  std::uint32_t edgeCount = 0;
  std::uint32_t cchArcCount = 0;
  double distanceUnitsPerMeter = kStreetDistanceUnitsPerMeter;
  double orderNs = 0;
  double structureNs = 0;
  double customizationNs = 0;
  double persistenceNs = 0;
  double totalNs = 0;
  double structureBytes = 0;
  double metricBytes = 0;
};

// Orders, contracts and customizes the hierarchy of `snapshot`, then writes both
// files. Failures, in this order: a missing destination directory, an unusable snapshot array,
// an edge the unit range cannot hold, an unknown order strategy, a failed write.
Result<StreetCchBuildResult> build_street_cch_index(const street::StreetSnapshot& snapshot,
                                                    const StreetCchBuildInput& input);

// One unit value per edge distance, in input order, converted in parallel.
std::vector<std::uint32_t> collect_street_metric_units(std::span<const double> distances_m);

struct StreetCchFileSizes {
  std::uint64_t structure_bytes = 0;
  std::uint64_t metric_bytes = 0;
};

// Stages both files (created exclusively, synced), renames the structure into place and then
// the metric, and reads their sizes. Two paths naming one directory entry are refused before
// anything is written. The error is the message of the failure, without prefix; every
// temporary file is gone by then.
Result<StreetCchFileSizes> persist_street_cch_files(const cch::Cch& hierarchy, const cch::CchMetric& metric,
                                                    const std::string& structure_path,
                                                    const std::string& metric_path);

}  // namespace kesu::street_search
