// The drive kernel's contraction hierarchy with its base time and distance metrics, built in
// memory, or built once, persisted as three files (structure, time metric, distance metric)
// and mapped, or mapped from files an earlier run persisted. It also holds the traffic metric
// and answers the hierarchy queries the routing needs: one shortest node path, a many-to-many
// weight matrix, and the fastest routes of many pairs with the sums along them. The hierarchy
// itself is the cch library's; this class only decides where it comes from and which metric
// a query reads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/call_error.h"
#include "kesu/cch/files.h"
#include "kesu/cch/metric/customize.h"
#include "kesu/cch/pair_routes.h"
#include "kesu/cch/path_sums.h"
#include "kesu/cch/query.h"
#include "kesu/cch/structure.h"

namespace kesu::drive {

// Which weights a hierarchy query reads. Time is the traffic metric while traffic is active.
enum class DriveMetric { Time, Distance };

inline constexpr const char* kSourceInMemory = "in_memory";
inline constexpr const char* kSourceExisting = "existing_mmap";
inline constexpr const char* kSourceBuilt = "built_mmap";

// The graph as the hierarchy build reads it; an arc's id is its CSR position.
struct DriveGraphArrays {
  std::uint32_t nodeCount = 0;
  std::span<const double> lats;
  std::span<const double> lons;
  std::span<const std::uint32_t> firstOut;
  std::span<const std::uint32_t> heads;
  std::span<const std::uint32_t> timeUnits;
  std::span<const std::uint32_t> distanceUnits;
};

struct DriveCchPaths {
  std::optional<std::string> structure;
  std::optional<std::string> timeMetric;
  std::optional<std::string> distanceMetric;
};

class DriveCch {
 public:
  DriveCch(const DriveCch&) = delete;
  DriveCch& operator=(const DriveCch&) = delete;
  ~DriveCch();

  const std::string& source() const { return source_; }
  bool mapped() const { return mapped_structure_.has_value(); }
  std::uint32_t cch_arc_count() const;
  // What the hierarchy holds in memory (memory.cpp): its owned structure, customizer and
  // metrics, the query state and sums made on demand, and of each mapped file the part that
  // is read in place (a structure's customization payload is only read by a traffic
  // customization, which then holds the structure it loads).
  std::uint64_t memory_bytes() const;

  // The node sequence of a shortest path, source and target included ([source] when they are
  // equal); nullopt when the target is unreachable.
  Result<std::optional<std::vector<std::uint32_t>>> path(DriveMetric metric, std::uint32_t source,
                                                         std::uint32_t target);
  // Row-major sources x targets weights, 0x7fffffff for unreachable; empty when a side is.
  Result<std::vector<std::uint32_t>> matrix(DriveMetric metric, std::span<const std::uint32_t> sources,
                                            std::span<const std::uint32_t> targets);

  // The upward arcs of a fastest path on the time metric (see CchQuery::arc_path); nullopt
  // when the target is unreachable.
  Result<std::optional<std::vector<cch::detail::UnpackTask>>> time_arc_path(std::uint32_t source,
                                                                            std::uint32_t target);
  // Per hierarchy arc of the time metric in force, the sums of `step` over the path it stands
  // for, built at the first request; null when that metric's paths are not expanded through
  // an unpack index.
  Result<const cch::ArcPathSums*> time_path_sums(const cch::ArcPathSums::Step& step);

  // The fastest routes on the time metric in force between every source and every target, the
  // ones time_arc_path finds pair by pair (see cch::PairRoutes): the upward searches of the
  // sources, or of the targets. Each side is then named by the positions in its list, until
  // it runs again; both sides must run under the same time metric.
  Result<void> run_time_sources(std::span<const std::uint32_t> sources);
  Result<void> run_time_targets(std::span<const std::uint32_t> targets);
  // A pair's hierarchy time (0x7fffffff: no route) and where its route turns down.
  cch::PairRoutes::Meeting time_pair(std::size_t source, std::size_t target) const {
    return pairs_->meet(source, target);
  }
  // The sums of `sums` (from time_path_sums) along a pair's route, and its node count: what
  // they give over time_arc_path.
  Result<cch::StepSums> time_pair_sums(const cch::ArcPathSums& sums, std::size_t source, std::size_t target,
                                       const cch::PairRoutes::Meeting& meeting, std::uint64_t& nodes);

  bool traffic_active() const { return traffic_active_; }
  // Traffic is switched on only while a traffic metric exists.
  void set_traffic_active(bool active) { traffic_active_ = active && has_traffic_; }
  // Customizes the traffic metric from one weight per input arc and switches traffic on. On
  // failure the previous traffic metric and the flag stay as they were.
  Result<void> customize_traffic(std::span<const std::uint32_t> weights);

 private:
  friend Result<std::unique_ptr<DriveCch>> open_or_build_drive_cch(const DriveGraphArrays& graph,
                                                                    const DriveCchPaths& paths);
  friend Result<std::unique_ptr<DriveCch>> build_drive_cch_in_memory(const DriveGraphArrays& graph);

  friend Result<std::unique_ptr<DriveCch>> map_drive_cch_artifacts(const std::string& structure_path,
                                                                    const std::string& time_path,
                                                                    const std::string& distance_path,
                                                                    std::uint32_t node_count, const char* source);
  DriveCch() = default;

  cch::CchView view() const;
  cch::CchMetricView metric_view(DriveMetric metric) const;
  cch::CchQuery& query();
  // Runs the query from source to target; the query when the target is reachable, else null.
  cch::CchQuery* run_pair(DriveMetric metric, std::uint32_t source, std::uint32_t target);
  Result<void> load_customizable();
  // A mapped hierarchy's two metrics must be what customizing the graph's own weights over the
  // mapped structure gives (the input-arc mapping taken from the graph, not from the file):
  // files customized from other weights, given in swapped order, or made for a graph the
  // structure does not carry are refused before they price a route.
  Result<void> verify_mapped_metrics(const DriveGraphArrays& graph) const;
  Result<void> run_time_side(std::span<const std::uint32_t> nodes, bool sources);

  std::string source_;
  // In memory: the built structure with its customizer. Mapped: the structure loaded from the
  // structure file at the first traffic customization.
  std::unique_ptr<const cch::Cch> owned_;
  std::unique_ptr<const cch::Customizer> customizer_;
  cch::CchMetric owned_time_;
  cch::CchMetric owned_distance_;
  std::optional<cch::MappedCch> mapped_structure_;
  std::optional<cch::MappedCchMetric> mapped_time_;
  std::optional<cch::MappedCchMetric> mapped_distance_;
  std::string structure_path_;
  std::unique_ptr<cch::CchQuery> query_;  // made at the first query, kept
  std::unique_ptr<cch::PairRoutes> pairs_;  // made at the first search of pairs over query_, kept
  // The traffic metric and the buffers the next one is customized into: a failed
  // customization never leaves a half-written metric in use.
  cch::CchMetric traffic_;
  cch::CchMetric spare_traffic_;
  // Step sums of the base and the traffic time metric, once asked for (empty inside: none).
  std::optional<std::optional<cch::ArcPathSums>> base_time_sums_;
  std::optional<std::optional<cch::ArcPathSums>> traffic_time_sums_;
  bool has_traffic_ = false;
  bool traffic_active_ = false;
};

// All three paths or none. None: build in memory. All: map the files when all three exist,
// build, persist and map when none does, fail otherwise. Mapped metrics are checked against
// the graph's weights (DriveCch::verify_mapped_metrics).
Result<std::unique_ptr<DriveCch>> open_or_build_drive_cch(const DriveGraphArrays& graph, const DriveCchPaths& paths);

Result<std::unique_ptr<DriveCch>> build_drive_cch_in_memory(const DriveGraphArrays& graph);

// Stages the three files, then renames them into place. On failure removes this call's
// temporaries and the targets it renamed (when they still hold its files), nothing else.
Result<void> persist_drive_cch_artifacts(const cch::Cch& structure, const cch::CchMetric& time,
                                         const cch::CchMetric& distance, const DriveCchPaths& paths);

// Maps the three files and compares their counts with each other and the node count; what
// the metrics hold is left to open_or_build_drive_cch.
Result<std::unique_ptr<DriveCch>> map_drive_cch_artifacts(const std::string& structure_path,
                                                          const std::string& time_path,
                                                          const std::string& distance_path, std::uint32_t node_count,
                                                          const char* source);

}  // namespace kesu::drive
