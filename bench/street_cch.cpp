// Street contraction-hierarchy figures on a snapshot converted from an .osm.pbf: the index
// build (nested-dissection order, contraction, customization, both files written and synced),
// openPrepared with the built index, and node-to-node probes on it. Figures that need access
// profiles are printed as null here; bench/street_cch.js adds them through Node. Prints
// readable lines, then one JSON object as its last line.
// Usage: bench_street_cch <roads.osm.pbf> [<gtfs.zip>] [probe count]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "cch_figures.h"
#include "coordinate/coordinate_kernel.h"
#include "coordinate/prepared_opening.h"
#include "coordinate/street_cch_index.h"
#include "street_snapshot_writer.h"

namespace {

using kesu::bench::Clock;
using kesu::bench::ms_since;
using kesu::bench::percentile;
namespace ss = kesu::street_search;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <roads.osm.pbf> [<gtfs.zip>] [probe count]\n", argv[0]);
    return 2;
  }
  // The probe count is the third argument and defaults to 20000; strtoull gives 0 for text that is
  // not a number, and then no probes run.
  const std::size_t probes = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 20000;
  // The folder name carries the process id; it is removed on both the success and the failure
  // exit.
  const auto scratch = std::filesystem::temp_directory_path() / ("kesu-bench-street-cch-" + std::to_string(::getpid()));
  std::filesystem::create_directories(scratch);
  const std::string snapshot_path = (scratch / "roads.snapshot").string();
  const std::string structure_path = (scratch / "street.cch").string();
  const std::string metric_path = (scratch / "street.metric").string();
  try {
    auto t0 = Clock::now();
    const kesu::tools::StreetSnapshotLayout layout =
        kesu::tools::write_street_snapshot(kesu::tools::street_graph_from_osm(argv[1]), snapshot_path);
    std::printf("snapshot: %llu nodes, %llu edges (converted in %.1f ms)\n",
                static_cast<unsigned long long>(layout.node_count), static_cast<unsigned long long>(layout.edge_count),
                ms_since(t0));
    // The build, five times; each run writes and renames both files again.
    std::vector<double> total, order, structure, customization, persistence;
    // Declared outside the loop so the last run's arc count and file sizes are left for the
    // printed line.
    ss::StreetCchBuildResult built;
    for (int run = 0; run < 5; ++run) {
      // Each run takes a fresh builder kernel, so no run reuses state from an earlier one.
      auto builder = kesu::coordinate::new_coordinate_kernel(snapshot_path);
      if (!builder.ok()) throw std::runtime_error(builder.error().message);
      auto result =
          kesu::coordinate::build_street_cch_index(builder.value(), {structure_path, metric_path, std::nullopt});
      if (!result.ok()) throw std::runtime_error(result.error().message);
      built = result.value();
      // The build reports nanoseconds; dividing by 1e6 gives milliseconds.
      total.push_back(built.totalNs / 1e6);
      order.push_back(built.orderNs / 1e6);
      structure.push_back(built.structureNs / 1e6);
      customization.push_back(built.customizationNs / 1e6);
      persistence.push_back(built.persistenceNs / 1e6);
    }
    // The reported build time is the median of the five totals, and each phase gets its own median
    // too.
    const double index_build_ms = percentile(total, 0.5);
    std::printf("index build: median %.1f ms (order %.1f, contraction %.1f, customization %.2f, files %.1f ms); "
                "%u upward arcs, %.1f MB structure, %.1f MB metric\n",
                index_build_ms, percentile(order, 0.5), percentile(structure, 0.5), percentile(customization, 0.5),
                percentile(persistence, 0.5), built.cchArcCount, built.structureBytes / 1e6, built.metricBytes / 1e6);

    // Opened with nothing shared: each kernel is released before the next opening.
    std::vector<double> open_ms;
    for (int run = 0; run < 7; ++run) {
      t0 = Clock::now();
      // opened goes out of scope at the end of each iteration, so the kernel is released before
      // the next opening.
      auto opened = kesu::coordinate::open_prepared(snapshot_path, {structure_path, metric_path});
      // The time is recorded before the error check, so a failed opening is still timed before it
      // throws.
      open_ms.push_back(ms_since(t0));
      if (!opened.ok()) throw std::runtime_error(opened.error().message);
    }
    const double open_prepared_ms = percentile(open_ms, 0.5);
    // A separate kernel is opened and kept for the probes.
    auto kernel = kesu::coordinate::open_prepared(snapshot_path, {structure_path, metric_path});
    if (!kernel.ok()) throw std::runtime_error(kernel.error().message);
    std::printf("openPrepared: median %.2f ms\n", open_prepared_ms);

    std::mt19937_64 rng(2016);
    // Node ids are drawn from 0 to node_count - 1.
    std::uniform_int_distribution<std::uint32_t> node(0, kernel->snapshot->node_count() - 1);
    std::vector<double> one, many;
    std::size_t reached = 0;
    for (std::size_t i = 0; i < probes; ++i) {
      // One source node with 0 as its start value and one target node; the last field is true on
      // odd i, the half the printed line calls reverse.
      ss::StreetCchProbeInput input{{node(rng)}, {0}, {node(rng)}, i % 2 == 1};
      t0 = Clock::now();
      auto result = kesu::coordinate::probe_street_cch(kernel.value(), input);
      one.push_back(ms_since(t0) * 1000);
      if (!result.ok()) throw std::runtime_error(result.error().message);
      // A negative distance means the target was not reached, so only distances of 0 or more are
      // counted.
      reached += result->distancesM[0] >= 0;
    }
    // One source to 100 targets, probes / 20 times (1000 with the default count).
    for (std::size_t i = 0; i < probes / 20; ++i) {
      ss::StreetCchProbeInput input{{node(rng)}, {0}, {}, false};
      for (int t = 0; t < 100; ++t) input.targetNodes.push_back(node(rng));
      t0 = Clock::now();
      auto result = kesu::coordinate::probe_street_cch(kernel.value(), input);
      many.push_back(ms_since(t0) * 1000);
      if (!result.ok()) throw std::runtime_error(result.error().message);
    }
    const double probe_median = percentile(one, 0.5);
    std::printf("probe: %zu node pairs (half reverse, %zu reached), median %.2f us, p95 %.2f us; "
                "one source to 100 targets: median %.1f us\n",
                probes, reached, probe_median, percentile(one, 0.95), percentile(many, 0.5));

    // The profile figures are printed as null and the rest as numbers; this JSON object is the
    // last line.
    std::printf(
        "{\"indexBuildMs\":%.3f,\"openPreparedMs\":%.3f,\"bucketBuildMs\":null,\"cchEndpointMedianUs\":null,"
        "\"cchEndpointP95Us\":null,\"cchEndpointsMedianUs\":null,\"probeMedianUs\":%.3f,\"snapshotLoadMs\":null}\n",
        index_build_ms, open_prepared_ms, probe_median);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_street_cch: %s\n", e.what());
    std::filesystem::remove_all(scratch);
    return 1;
  }
  std::filesystem::remove_all(scratch);
  return 0;
}
