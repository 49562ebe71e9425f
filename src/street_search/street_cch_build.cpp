// The street CCH index build: the snapshot's forward CSR becomes the library's input graph
// (input arc i is street edge i, so the metric is in the snapshot's edge order), ordered by
// nested dissection over the node coordinates or by degree, contracted, customized with the
// edge lengths in units, and written through the library's staged writers.
#include "street_search/street_cch_build.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "common/path_parent.h"
#include "kesu/cch/files.h"
#include "kesu/cch/nested_dissection.h"
#include "kesu/cch/order.h"
#include "kesu/cch/pool.h"
#include "street_search/street_cch_units.h"

namespace kesu::street_search {
namespace {

using Clock = std::chrono::steady_clock;

// Returns the span as nanoseconds in a double.
double ns_between(Clock::time_point from, Clock::time_point to) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count());
}

constexpr const char* kMissingDirectory = "Street CCH destination directory does not exist.";
constexpr const char* kBadStrategy = "Street CCH orderStrategy must be inertial or degree.";
constexpr const char* kSamePaths = "structurePath and metricPath name the same file";

// An empty path is rejected without calling stat.
bool stat_directory(const std::string& path, struct stat& info) {
  return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The final component of a path, trailing separators dropped.
std::string last_component(const std::string& path) {
  // For example, "data/idx/" gives "idx", and a path with no slash is returned whole.
  const std::string p = without_trailing_separators(path);
  const std::size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// True when both paths name one entry of one directory (also through links between
// directories): writing the second file would then replace the first.
bool same_directory_entry(const std::string& a, const std::string& b) {
  // Entries with different final names can never be the same entry, so this check skips any
  // filesystem access.
  if (last_component(a) != last_component(b)) return false;
  const std::optional<std::string> parent_a = lexical_parent(a), parent_b = lexical_parent(b);
  // When either path has no lexical parent, only textual equality can show that they match.
  if (!parent_a || !parent_b) return without_trailing_separators(a) == without_trailing_separators(b);
  // A bare name lives in the working directory.
  const std::string dir_a = parent_a->empty() ? "." : *parent_a, dir_b = parent_b->empty() ? "." : *parent_b;
  struct stat info_a {}, info_b {};
  // If either directory cannot be stat'ed as a directory, the comparison falls back to the
  // directory strings.
  if (!stat_directory(dir_a, info_a) || !stat_directory(dir_b, info_b)) return dir_a == dir_b;
  // The device and inode pair identifies a directory however it is spelled, so "a/../b/f" and
  // "b/f", or two paths through a symlinked directory, compare equal.
  return info_a.st_dev == info_b.st_dev && info_a.st_ino == info_b.st_ino;
}

Result<std::uint64_t> file_size(const std::string& path) {
  struct stat info {};
  // The error text comes from `errno`, read right after the failed stat.
  if (::stat(path.c_str(), &info) != 0) return CallError::generic(os_failure_text(errno));
  return static_cast<std::uint64_t>(info.st_size);
}

std::string three_decimals(double value) {
  char text[64];
  // The value is formatted with three decimals into a fixed buffer, and snprintf truncates rather
  // than overruns.
  std::snprintf(text, sizeof text, "%.3f", value);
  return text;
}

std::vector<std::uint32_t> inertial_order(std::uint32_t node_count, std::span<const std::uint32_t> offsets,
                                          std::span<const std::uint32_t> targets, std::span<const double> lats,
                                          std::span<const double> lons) {
  // This expands the CSR offsets into one tail per arc. For example, offsets [0,2,3] give tails
  // [0,0,1].
  std::vector<std::uint32_t> tail(targets.size());
  for (std::uint32_t node = 0; node < node_count; ++node) {
    std::fill(tail.begin() + offsets[node], tail.begin() + offsets[node + 1], node);
  }
  // The coordinates are narrowed to float for the dissection call.
  const std::vector<float> lat(lats.begin(), lats.end());
  const std::vector<float> lon(lons.begin(), lons.end());
  return cch::order_by_inertial_dissection(node_count, tail, targets, lat, lon);
}

}  // namespace

std::vector<std::uint32_t> collect_street_metric_units(std::span<const double> distances_m) {
  std::vector<std::uint32_t> units(distances_m.size());
  // The conversion runs in parallel over chunks of 32768 edges. Each index is written by exactly
  // one chunk, so the order matches the input.
  cch::parallel_for_ranges(0, distances_m.size(), std::size_t{1} << 15, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) units[i] = street_distance_units(distances_m[i]);
  });
  return units;
}

Result<StreetCchFileSizes> persist_street_cch_files(const cch::Cch& hierarchy, const cch::CchMetric& metric,
                                                    const std::string& structure_path,
                                                    const std::string& metric_path) {
  // This check comes before staging, so a clash leaves the disk untouched.
  if (same_directory_entry(structure_path, metric_path)) return CallError::generic(kSamePaths);
  try {
    // Both files are complete and synced before either rename; an uncommitted one is removed
    // when its StagedFile goes out of scope.
    cch::StagedFile structure = cch::write_cch_query_index(hierarchy, structure_path);
    cch::StagedFile weights = cch::write_cch_metric(metric, metric_path);
    // Renames happen only after both writers have returned, and the structure is renamed before
    // the metric. A throw from either writer therefore leaves no file committed.
    structure.commit();
    weights.commit();
  } catch (const cch::CchError& e) {
    // Writer and commit failures arrive as `CchError` and keep only their message.
    return CallError::generic(e.what());
  }
  StreetCchFileSizes sizes;
  // The sizes are read from the final paths after both renames.
  auto structure_bytes = file_size(structure_path);
  if (!structure_bytes.ok()) return std::move(structure_bytes).error();
  auto metric_bytes = file_size(metric_path);
  if (!metric_bytes.ok()) return std::move(metric_bytes).error();
  sizes.structure_bytes = structure_bytes.value();
  sizes.metric_bytes = metric_bytes.value();
  return sizes;
}

Result<StreetCchBuildResult> build_street_cch_index(const street::StreetSnapshot& snapshot,
                                                    const StreetCchBuildInput& input) {
  const Clock::time_point start = Clock::now();
  // This check runs before any snapshot array is read, so the missing-directory error comes first.
  if (!parent_directory_exists(input.structurePath) || !parent_directory_exists(input.metricPath)) {
    return CallError::generic(kMissingDirectory);
  }

  // Each array is fetched by name from the snapshot, and the first missing or mistyped one ends
  // the build with its error.
  auto offsets = street::uint32_array_view(snapshot, "edgeOffsets");
  if (!offsets.ok()) return std::move(offsets).error();
  auto targets = street::uint32_array_view(snapshot, "edgeTargets");
  if (!targets.ok()) return std::move(targets).error();
  auto distances = street::float64_array_view(snapshot, "edgeDistances");
  if (!distances.ok()) return std::move(distances).error();
  auto lats = street::float64_array_view(snapshot, "nodeLats");
  if (!lats.ok()) return std::move(lats).error();
  auto lons = street::float64_array_view(snapshot, "nodeLons");
  if (!lons.ok()) return std::move(lons).error();

  for (const double d : *distances) {
    // The comparison is written as a positive range test so that NaN, for which every comparison
    // is false, is rejected as well.
    if (!(d >= 0.0 && d <= kMaxStreetDistanceMeters)) {  // NaN fails too; -0 passes
      return CallError::generic("Street CCH metric requires finite non-negative edges no longer than " +
                                three_decimals(kMaxStreetDistanceMeters) + " m.");
    }
  }
  // The units are computed once and feed both the input graph and the customization, so the metric
  // matches the graph's arcs one for one.
  const std::vector<std::uint32_t> units = collect_street_metric_units(*distances);
  const cch::CchInputGraph graph{*offsets, *targets, units};
  const std::uint32_t node_count = snapshot.node_count();

  StreetCchBuildResult result;
  result.nodeCount = node_count;
  result.edgeCount = snapshot.edge_count();
  try {
    Clock::time_point phase = Clock::now();
    // Any strategy other than "degree", including an absent one, means inertial, except that
    // unknown strings are refused just below.
    const bool degree = input.orderStrategy == "degree";
    if (!degree && input.orderStrategy.has_value() && *input.orderStrategy != "inertial") {
      return CallError::generic(kBadStrategy);
    }
    // Refused before the expensive phases; persistence would refuse it anyway.
    if (same_directory_entry(input.structurePath, input.metricPath)) {
      return CallError::generic(std::string("Unable to persist street CCH index: ") + kSamePaths);
    }
    const std::vector<std::uint32_t> order =
        degree ? cch::order_by_degree(graph) : inertial_order(node_count, *offsets, *targets, *lats, *lons);
    result.orderNs = ns_between(phase, Clock::now());

    phase = Clock::now();
    // A graph that the order fills in towards a clique is refused while the structure is built.
    const cch::Cch hierarchy = cch::build_cch(graph, order);
    result.structureNs = ns_between(phase, Clock::now());
    result.cchArcCount = hierarchy.cch_arc_count();

    phase = Clock::now();
    // Customization receives the same `units` as the input graph, so metric arc weights follow the
    // snapshot's edge order.
    const cch::CchMetric metric = cch::customize(hierarchy, units);
    result.customizationNs = ns_between(phase, Clock::now());

    phase = Clock::now();
    auto sizes = persist_street_cch_files(hierarchy, metric, input.structurePath, input.metricPath);
    // Persistence errors get the same prefix as the early same-path refusal.
    if (!sizes.ok()) return CallError::generic("Unable to persist street CCH index: " + sizes.error().message);
    // One timestamp ends both the persistence phase and the total, so the phases add up to no more
    // than the total.
    const Clock::time_point end = Clock::now();
    result.persistenceNs = ns_between(phase, end);
    result.totalNs = ns_between(start, end);
    result.structureBytes = static_cast<double>(sizes->structure_bytes);
    result.metricBytes = static_cast<double>(sizes->metric_bytes);
  } catch (const cch::CchError& e) {
    return CallError::generic(e.what());
  } catch (const cch::NestedDissectionError& e) {
    return CallError::generic(e.what());
  }
  return result;
}

}  // namespace kesu::street_search
