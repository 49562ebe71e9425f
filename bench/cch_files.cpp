// Contraction-hierarchy file figures on a walking graph read from an .osm.pbf: writing the
// query-only and the customizable structure file and the metric file (staged, synced and
// renamed), then opening and validating them and reloading the customizable structure.
// Prints readable lines, then one JSON object as its last line.
// Usage: bench_cch_files <file.osm.pbf> [runs] [directory for the files]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "kesu/cch/files.h"
#include "kesu/cch/metric/customize.h"
#include "kesu/cch/order.h"
#include "kesu/cch/structure.h"
#include "cch_figures.h"
#include "osm_graph.h"
#include "scratch_dir.h"

int main(int argc, char** argv) {
  using namespace kesu::cch;
  using kesu::bench::median_ms;
  // The exit code is 2 when the file argument is missing.
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <file.osm.pbf> [runs] [directory]\n", argv[0]);
    return 2;
  }
  // At least one run is made: a zero, negative or non-numeric count gives 1.
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  std::string directory;
  if (argc > 3) {
    directory = argv[3];
  } else {
    // Without a directory argument, a fresh scratch directory is made. An empty name means it
    // could not be created, and perror reports the error behind it.
    directory = kesu::bench::make_scratch_dir("kesu-bench-cch-files");
    if (directory.empty()) {
      std::perror("mkdtemp");
      return 1;
    }
  }
  try {
    const kesu::tools::WalkingGraph graph = kesu::tools::read_walking_graph(argv[1]);
    const CchInputGraph input{graph.first_out, graph.head, graph.weight};
    // The structure and metric are built once, untimed, and every run below writes the same data.
    const Cch cch = build_cch(input, order_by_degree(input));
    const CchMetric metric = customize(cch, graph.weight);
    std::printf("graph: %u nodes, %zu arcs, %u cch arcs (degree order)\n", input.node_count(), graph.head.size(),
                cch.cch_arc_count());

    const std::string query_path = directory + "/query.cch";
    const std::string custom_path = directory + "/custom.cch";
    const std::string metric_path = directory + "/distance.metric";
    // Each timed run includes commit, so the figure covers the whole write. Every run writes again
    // to the same path.
    const double write_query_ms = median_ms(runs, [&] { write_cch_query_index(cch, query_path).commit(); });
    const double write_custom_ms =
        median_ms(runs, [&] { write_cch_bundle_with_customization(cch, custom_path).commit(); });
    const double write_metric_ms = median_ms(runs, [&] { write_cch_metric(metric, metric_path).commit(); });
    // Open and load results are discarded, so only their time counts. They read the files that the
    // last write runs left.
    const double open_query_ms = median_ms(runs, [&] { (void)open_cch_bundle(query_path); });
    const double open_metric_ms = median_ms(runs, [&] { (void)open_cch_metric(metric_path); });
    const double load_custom_ms = median_ms(runs, [&] { (void)load_customizable_cch(custom_path); });

    const auto size_of = [](const std::string& path) { return std::filesystem::file_size(path); };
    const auto query_bytes = size_of(query_path), custom_bytes = size_of(custom_path),
               metric_bytes = size_of(metric_path);
    std::printf("query-only structure: %ju bytes, write %.2f ms, open and validate %.2f ms\n",
                static_cast<std::uintmax_t>(query_bytes), write_query_ms, open_query_ms);
    // The payload is taken as the size difference between the customizable file and the query-only
    // file: 120 MB against 80 MB shows 40 MB.
    std::printf("customizable structure: %ju bytes (payload %ju), write %.2f ms, load %.2f ms\n",
                static_cast<std::uintmax_t>(custom_bytes), static_cast<std::uintmax_t>(custom_bytes - query_bytes),
                write_custom_ms, load_custom_ms);
    std::printf("metric: %ju bytes, write %.2f ms, open %.3f ms (median of %d runs each)\n",
                static_cast<std::uintmax_t>(metric_bytes), write_metric_ms, open_metric_ms, runs);
    std::printf(
        "{\"nodes\":%u,\"cchArcs\":%u,\"queryBytes\":%ju,\"customizableBytes\":%ju,\"metricBytes\":%ju,"
        "\"writeQueryMs\":%.3f,\"writeCustomizableMs\":%.3f,\"writeMetricMs\":%.3f,\"openQueryMs\":%.3f,"
        "\"openMetricMs\":%.3f,\"loadCustomizableMs\":%.3f}\n",
        input.node_count(), cch.cch_arc_count(), static_cast<std::uintmax_t>(query_bytes),
        static_cast<std::uintmax_t>(custom_bytes), static_cast<std::uintmax_t>(metric_bytes), write_query_ms,
        write_custom_ms, write_metric_ms, open_query_ms, open_metric_ms, load_custom_ms);
    // A directory given on the command line is left in place with its files. Only a scratch
    // directory made here is removed, both on success and on failure.
    if (argc <= 3) {
      std::filesystem::remove_all(directory);
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_cch_files: %s\n", e.what());
    if (argc <= 3) {
      std::filesystem::remove_all(directory);
    }
    return 1;
  }
}
