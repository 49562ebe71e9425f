// Where the drive hierarchy comes from (built, persisted, mapped), which metric a query reads,
// and the traffic metric's customization.
//
// A path names one set of weights: mapped metric files are accepted only when customizing the
// kernel's own weights over the mapped structure gives them bit for bit, so files left from
// other speeds, swapped, or made for another graph never price a route.
//
// Persisting stages all three files first (each written, synced and closed under its own
// temporary name) and renames them only then. A failure removes this call's temporaries and
// the targets this call renamed, and nothing else: another builder's files stay.
#include "drive/drive_cch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <new>
#include <optional>
#include <utility>

#include "kesu/cch/nested_dissection.h"

namespace kesu::drive {
namespace {

// Fixed error texts. customize_traffic picks kPersistedTrafficMismatch over kTrafficMismatch
// whenever the hierarchy is mapped.
constexpr const char* kAllOrNone = "Drive CCH requires all three immutable artifact paths or none.";
constexpr const char* kIncomplete = "Drive CCH artifacts are incomplete; rebuild the structure and both metrics together.";
constexpr const char* kMismatch = "Drive CCH artifacts do not match the resident drive graph.";
constexpr const char* kTrafficMismatch = "Drive CCH traffic metric does not match the resident input graph.";
constexpr const char* kPersistedTrafficMismatch =
    "Persisted Drive CCH traffic metric does not match the resident input graph.";

// Below this many cells a matrix is answered pair by pair: a one-to-one query walks two
// elimination paths, while the many-to-many sweep first sets up state over every node.
constexpr std::uint64_t kPairwiseCells = 64;

// The text of whatever the library threw; allocation failures get a plain text of their own.
std::string error_text(const std::exception& e) {
  // The what() text of std::bad_alloc is implementation-defined, so a fixed text replaces it.
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) {
    return "allocation failed";
  }
  return e.what();
}

// Coordinates are narrowed for the dissection order. Clamping to the float range keeps a huge
// double out of a conversion the language leaves undefined, so 1e300 becomes the largest float.
float to_float(double degrees) {
  constexpr double limit = std::numeric_limits<float>::max();
  return static_cast<float>(std::clamp(degrees, -limit, limit));
}

// Any successful stat counts, whatever kind of entry the path names. A stat failure for any
// reason, not only absence, counts as missing.
bool exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// A target this call renamed into place, with the identity of the file it put there.
struct RenamedTarget {
  std::string path;
  // known is false when the temporary could not be lstat'ed before its rename. Such a target is
  // then unlinked on failure with no identity check.
  bool known = false;
  dev_t device = 0;
  ino_t inode = 0;
};

// A known target is unlinked only while its device and inode still match the file this call
// renamed there, so a file another builder has since renamed over it stays. lstat looks at the
// path itself and does not follow a symlink.
void remove_renamed(const std::vector<RenamedTarget>& renamed) {
  for (const RenamedTarget& target : renamed) {
    struct stat now {};
    if (!target.known ||
        (::lstat(target.path.c_str(), &now) == 0 && now.st_dev == target.device && now.st_ino == target.inode)) {
      ::unlink(target.path.c_str());
    }
  }
}

}  // namespace

Result<void> persist_drive_cch_artifacts(const cch::Cch& structure, const cch::CchMetric& time,
                                         const cch::CchMetric& distance, const DriveCchPaths& paths) {
  std::vector<RenamedTarget> renamed;
  try {
    // All three are staged before any rename, so a failure while writing renames nothing and
    // leaves the targets untouched.
    cch::StagedFile staged[] = {cch::write_cch_bundle_with_customization(structure, *paths.structure),
                                cch::write_cch_metric(time, *paths.timeMetric),
                                cch::write_cch_metric(distance, *paths.distanceMetric)};
    renamed.reserve(3);
    for (cch::StagedFile& file : staged) {
      RenamedTarget target{file.target_path()};
      struct stat info {};
      // The identity comes from the temporary before commit, because a rename keeps the inode. An
      // lstat of the target after commit could already see another builder's file.
      if (::lstat(file.temporary_path().c_str(), &info) == 0) {
        target.known = true;
        target.device = info.st_dev;
        target.inode = info.st_ino;
      }
      file.commit();
      // Recorded only after commit returns, so a commit that throws does not put its target on the
      // removal list.
      renamed.push_back(std::move(target));
    }
  } catch (const std::exception& e) {
    // The staged files not yet renamed removed their temporaries as they went.
    remove_renamed(renamed);
    return CallError::generic("Unable to persist the Drive CCH artifacts atomically: " + error_text(e));
  }
  return {};
}

DriveCch::~DriveCch() = default;

std::uint32_t DriveCch::cch_arc_count() const {
  // The mapped structure answers even after a traffic customization has loaded owned_ for it.
  // load_customizable has checked that the two are equal.
  return mapped_structure_ ? mapped_structure_->cch_arc_count() : owned_->cch_arc_count();
}

cch::CchView DriveCch::view() const { return mapped_structure_ ? mapped_structure_->view() : cch::view_of(*owned_); }

cch::CchMetricView DriveCch::metric_view(DriveMetric metric) const {
  // Traffic replaces only the time metric. Distance queries always read the base weights.
  if (metric == DriveMetric::Time && traffic_active_) {
    return cch::view_of(traffic_);
  }
  if (mapped_structure_) {
    // For a mapped hierarchy owned_time_ and owned_distance_ are never filled, so the mapped files
    // are the only base metrics.
    return metric == DriveMetric::Time ? mapped_time_->view() : mapped_distance_->view();
  }
  return cch::view_of(metric == DriveMetric::Time ? owned_time_ : owned_distance_);
}

cch::CchQuery& DriveCch::query() {
  // Built once over view(). view() does not change for the object's life, because a mapped
  // structure always takes precedence over a later owned_.
  if (!query_) {
    query_ = std::make_unique<cch::CchQuery>(view());
  }
  return *query_;
}

cch::CchQuery* DriveCch::run_pair(DriveMetric metric, std::uint32_t source, std::uint32_t target) {
  cch::CchQuery& q = query();
  // path, time_arc_path, matrix and PairRoutes all share this query, so the previous pair's
  // sources and targets must be cleared first.
  q.reset();
  q.add_source(source);
  q.add_target(target);
  q.run(metric_view(metric));
  return q.distance() < cch::kUnreachable ? &q : nullptr;
}

Result<std::optional<std::vector<std::uint32_t>>> DriveCch::path(DriveMetric metric, std::uint32_t source,
                                                                 std::uint32_t target) {
  try {
    const cch::CchQuery* q = run_pair(metric, source, target);
    std::vector<std::uint32_t> nodes = q ? q->node_path() : std::vector<std::uint32_t>();
    // An empty node path from a reachable query also becomes nullopt, the same answer as an
    // unreachable target.
    return nodes.empty() ? std::nullopt : std::optional<std::vector<std::uint32_t>>(std::move(nodes));
  } catch (const std::exception& e) {
    return CallError::generic(error_text(e));
  }
}

Result<std::optional<std::vector<cch::detail::UnpackTask>>> DriveCch::time_arc_path(std::uint32_t source,
                                                                                      std::uint32_t target) {
  try {
    const cch::CchQuery* q = run_pair(DriveMetric::Time, source, target);
    return q ? std::optional<std::vector<cch::detail::UnpackTask>>(q->arc_path()) : std::nullopt;
  } catch (const std::exception& e) {
    return CallError::generic(error_text(e));
  }
}

Result<const cch::ArcPathSums*> DriveCch::time_path_sums(const cch::ArcPathSums::Step& step) {
  // Sums are cached separately for the base and the traffic time metric, so switching traffic off
  // and on reuses each one. customize_traffic drops only the traffic sums.
  auto& sums = traffic_active_ ? traffic_time_sums_ : base_time_sums_;
  // The outer optional means "built" and the inner one holds what build returned. A build that
  // yields nothing is remembered and not retried. step is read only at this first build, and later
  // calls get the cached sums whatever step they pass.
  if (!sums) {
    try {
      sums.emplace(cch::ArcPathSums::build(view(), metric_view(DriveMetric::Time), step));
    } catch (const std::exception& e) {
      return CallError::generic(error_text(e));
    }
  }
  return sums->has_value() ? &**sums : nullptr;
}

Result<void> DriveCch::run_time_side(std::span<const std::uint32_t> nodes, bool sources) {
  try {
    if (!pairs_) {
      // Created once over the shared query and kept, so sources and targets run in separate calls
      // stay paired by their list positions.
      pairs_ = std::make_unique<cch::PairRoutes>(query());
    }
    // The metric is read at each call. If traffic is switched between the sources run and the
    // targets run, the two sides run under different metrics, which the header forbids.
    const cch::CchMetricView metric = metric_view(DriveMetric::Time);
    sources ? pairs_->run_sources(metric, nodes) : pairs_->run_targets(metric, nodes);
    return {};
  } catch (const std::exception& e) {
    return CallError::generic(error_text(e));
  }
}

Result<void> DriveCch::run_time_sources(std::span<const std::uint32_t> sources) {
  return run_time_side(sources, true);
}

Result<void> DriveCch::run_time_targets(std::span<const std::uint32_t> targets) {
  return run_time_side(targets, false);
}

Result<cch::StepSums> DriveCch::time_pair_sums(const cch::ArcPathSums& sums, std::size_t source, std::size_t target,
                                               const cch::PairRoutes::Meeting& meeting, std::uint64_t& nodes) {
  try {
    // pairs_ exists only after run_time_sources or run_time_targets has run, so one of them must
    // be called first.
    return pairs_->route_sums(sums, source, target, meeting, nodes);
  } catch (const std::exception& e) {
    return CallError::generic(error_text(e));
  }
}

Result<std::vector<std::uint32_t>> DriveCch::matrix(DriveMetric metric, std::span<const std::uint32_t> sources,
                                                    std::span<const std::uint32_t> targets) {
  try {
    // When either side is empty the result is an empty vector, not a row of cells.
    if (sources.empty() || targets.empty()) {
      return std::vector<std::uint32_t>();
    }
    // The product is taken in 64 bits so that it cannot wrap. For example, 8 sources by 8 targets
    // give 64 cells, which are answered pair by pair, while 8 by 9 give 72 cells, which go to the
    // many-to-many sweep.
    const std::uint64_t cells = std::uint64_t{sources.size()} * targets.size();
    if (cells > kPairwiseCells) {
      return cch::query_matrix(view(), metric_view(metric), sources, targets);
    }
    // Row-major: cell = source position × targets.size() + target position, which is the order the
    // nested loops visit.
    std::vector<std::uint32_t> out(cells);
    std::size_t cell = 0;
    for (std::uint32_t s : sources) {
      for (std::uint32_t t : targets) {
        const cch::CchQuery* q = run_pair(metric, s, t);
        out[cell++] = q ? q->distance() : cch::kUnreachable;
      }
    }
    return out;
  } catch (const std::exception& e) {
    return CallError::generic(error_text(e));
  }
}

Result<void> DriveCch::load_customizable() {
  try {
    // Read from the path the structure was mapped from. The file may have been replaced since the
    // mapping, and the comparison below catches that.
    auto loaded = std::make_unique<const cch::Cch>(cch::load_customizable_cch(structure_path_));
    // The traffic metric is queried over the mapped structure: it must be the same one.
    const cch::CchView a = cch::view_of(*loaded), b = mapped_structure_->view();
    const bool same = std::ranges::equal(a.rank, b.rank) &&
                      std::ranges::equal(a.elimination_tree_parent, b.elimination_tree_parent) &&
                      std::ranges::equal(a.up_first_out, b.up_first_out) && std::ranges::equal(a.up_head, b.up_head) &&
                      std::ranges::equal(a.down_first_out, b.down_first_out) &&
                      std::ranges::equal(a.down_head, b.down_head) && std::ranges::equal(a.down_to_up, b.down_to_up);
    if (!same) {
      return CallError::generic(
          "Unable to load the Drive CCH customization structure: the structure file changed after it was mapped");
    }
    // owned_ and customizer_ are assigned only after the load, the check and the customizer all
    // succeed. On failure owned_ stays null and the next customize_traffic tries again.
    auto customizer = std::make_unique<const cch::Customizer>(cch::prepare_customization(*loaded));
    owned_ = std::move(loaded);
    customizer_ = std::move(customizer);
    return {};
  } catch (const std::exception& e) {
    return CallError::generic("Unable to load the Drive CCH customization structure: " + error_text(e));
  }
}

Result<void> DriveCch::verify_mapped_metrics(const DriveGraphArrays& graph) const {
  try {
    // The structure is rebuilt from the mapped view with the graph's own arcs and no weights.
    // nullopt means the file's structure cannot be laid over this graph.
    const std::optional<cch::Cch> structure =
        cch::customizable_cch_of(mapped_structure_->view(), cch::CchInputGraph{graph.firstOut, graph.heads, {}});
    if (!structure) {
      return CallError::generic(kMismatch);
    }
    const cch::Customizer customizer = cch::prepare_customization(*structure);
    // The buffer is reused for both metrics, and customize_into overwrites it each time.
    cch::CchMetric expected;
    const std::pair<std::span<const std::uint32_t>, const cch::MappedCchMetric*> metrics[] = {
        {graph.timeUnits, &*mapped_time_}, {graph.distanceUnits, &*mapped_distance_}};
    for (const auto& [weights, mapped] : metrics) {
      cch::customize_into(customizer, weights, expected);
      const cch::CchMetricView file = mapped->view();
      if (!std::ranges::equal(expected.forward, file.forward) || !std::ranges::equal(expected.backward, file.backward)) {
        return CallError::generic(kMismatch);
      }
    }
    return {};
  } catch (const std::exception& e) {
    return CallError::generic(error_text(e));
  }
}

Result<void> DriveCch::customize_traffic(std::span<const std::uint32_t> weights) {
  // A mapped hierarchy has no customizer until its structure is loaded. Once owned_ is set this
  // branch is skipped.
  if (mapped() && !owned_) {
    // A payload is read only when it is made for as many input arcs as the graph has edges:
    // what it inflates to is then bounded by the graph and the mapped sections, whatever its
    // compressed stream holds.
    if (mapped_structure_->has_payload() && weights.size() != mapped_structure_->input_arc_count()) {
      return CallError::generic(kPersistedTrafficMismatch);
    }
    if (auto loaded = load_customizable(); !loaded.ok()) {
      return loaded;
    }
  }
  // Exactly one weight per input arc is required. A graph with 1000 edges needs 1000 weights, and
  // 999 is refused before any customization.
  if (weights.size() != owned_->input_arc_count()) {
    return CallError::generic(mapped() ? kPersistedTrafficMismatch : kTrafficMismatch);
  }
  try {
    // The customization writes into the spare buffer, so traffic_ and the flags stay unchanged if
    // it throws.
    cch::customize_into(*customizer_, weights, spare_traffic_);
  } catch (const std::exception& e) {
    return CallError::generic(error_text(e));
  }
  // The swap makes the old traffic metric's storage the next spare buffer.
  std::swap(traffic_, spare_traffic_);
  // Sums built over the old traffic metric no longer apply. The base sums stay valid.
  traffic_time_sums_.reset();
  has_traffic_ = true;
  traffic_active_ = true;
  return {};
}

Result<std::unique_ptr<DriveCch>> build_drive_cch_in_memory(const DriveGraphArrays& graph) {
  try {
    // The constructor is private, so make_unique cannot call it.
    std::unique_ptr<DriveCch> out(new DriveCch());
    // Arc tails are derived from the CSR offsets for the inertial dissection, which also reads the
    // float coordinates.
    const std::vector<std::uint32_t> tails = cch::arc_tails(graph.firstOut);
    std::vector<float> lat(graph.lats.size()), lon(graph.lons.size());
    std::transform(graph.lats.begin(), graph.lats.end(), lat.begin(), to_float);
    std::transform(graph.lons.begin(), graph.lons.end(), lon.begin(), to_float);
    const std::vector<std::uint32_t> order =
        cch::order_by_inertial_dissection_fixed_balance(graph.nodeCount, tails, graph.heads, lat, lon);
    // The structure is built with the time weights as input, and both base metrics are then
    // customized with the same customizer.
    const cch::CchInputGraph input{graph.firstOut, graph.heads, graph.timeUnits};
    out->owned_ = std::make_unique<const cch::Cch>(cch::build_cch(input, order));
    out->customizer_ = std::make_unique<const cch::Customizer>(cch::prepare_customization(*out->owned_));
    out->owned_time_ = cch::customize_new_metric(*out->customizer_, graph.timeUnits);
    out->owned_distance_ = cch::customize_new_metric(*out->customizer_, graph.distanceUnits);
    // The source tag records where the hierarchy came from.
    out->source_ = kSourceInMemory;
    return out;
  } catch (const std::exception& e) {
    return CallError::generic("Unable to build the Drive CCH: " + error_text(e));
  }
}

Result<std::unique_ptr<DriveCch>> map_drive_cch_artifacts(const std::string& structure_path,
                                                          const std::string& time_path,
                                                          const std::string& distance_path, std::uint32_t node_count,
                                                          const char* source) {
  std::unique_ptr<DriveCch> out(new DriveCch());
  try {
    // Each file is opened in its own try block, so the error names the file that failed.
    out->mapped_structure_ = cch::open_cch_bundle(structure_path);
  } catch (const std::exception& e) {
    return CallError::generic("Unable to mmap Drive CCH structure: " + error_text(e));
  }
  try {
    out->mapped_time_ = cch::open_cch_metric(time_path);
  } catch (const std::exception& e) {
    return CallError::generic("Unable to mmap Drive time metric: " + error_text(e));
  }
  try {
    out->mapped_distance_ = cch::open_cch_metric(distance_path);
  } catch (const std::exception& e) {
    return CallError::generic("Unable to mmap Drive distance metric: " + error_text(e));
  }
  const std::uint32_t arcs = out->mapped_structure_->cch_arc_count();
  // The structure must have the graph's node count, and both metrics must have as many arcs as the
  // structure.
  if (out->mapped_structure_->node_count() != node_count || out->mapped_time_->cch_arc_count() != arcs ||
      out->mapped_distance_->cch_arc_count() != arcs) {
    return CallError::generic(kMismatch);
  }
  out->structure_path_ = structure_path;
  out->source_ = source;
  return out;
}

Result<std::unique_ptr<DriveCch>> open_or_build_drive_cch(const DriveGraphArrays& graph, const DriveCchPaths& paths) {
  // Counts the paths that were given: 0 builds in memory, 3 goes on, and 1 or 2 is refused.
  const int given = int(paths.structure.has_value()) + int(paths.timeMetric.has_value()) +
                    int(paths.distanceMetric.has_value());
  if (given == 0) {
    return build_drive_cch_in_memory(graph);
  }
  if (given != 3) {
    return CallError::generic(kAllOrNone);
  }
  // The files on disk are counted the same way: 3 are mapped, 0 are built and persisted, and any
  // other count means a partial set that is refused.
  const int present = int(exists(*paths.structure)) + int(exists(*paths.timeMetric)) +
                      int(exists(*paths.distanceMetric));
  if (present != 3 && present != 0) {
    return CallError::generic(kIncomplete);
  }
  if (present == 0) {
    auto built = build_drive_cch_in_memory(graph);
    if (!built.ok()) {
      return std::move(built).error();
    }
    const DriveCch& in_memory = *built.value();
    // The in-memory build exists only to write the files. It is released at the end of this block,
    // and the hierarchy actually returned is the mapped one.
    if (auto written = persist_drive_cch_artifacts(*in_memory.owned_, in_memory.owned_time_, in_memory.owned_distance_, paths);
        !written.ok()) {
      return std::move(written).error();
    }
  }  // the built hierarchy is released before the files are mapped
  auto mapped = map_drive_cch_artifacts(*paths.structure, *paths.timeMetric, *paths.distanceMetric, graph.nodeCount,
                                        present == 3 ? kSourceExisting : kSourceBuilt);
  if (!mapped.ok()) {
    return mapped;
  }
  // Also for files this call just built: another builder of other weights may have renamed
  // its own files over them since.
  if (auto verified = mapped.value()->verify_mapped_metrics(graph); !verified.ok()) {
    return std::move(verified).error();
  }
  return mapped;
}

}  // namespace kesu::drive
