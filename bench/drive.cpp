// Drive kernel figures on the driving graph of an .osm.pbf, given as the host gives it (metres
// and seconds per edge): kernel construction with its hierarchy, traffic re-customization,
// exact routes (two candidates per side, as a point snapped onto an edge gives, and node to
// node, each timed as its own set), routes whose bound sends them to the label search, 25 x 25,
// 100 x 100 and 1,000 x 1,000 matrices, and the persisted hierarchy: built and written, then
// opened again with its metrics checked against the weights, beside a bare mapping of the same
// files (the ratio is what the check costs). Prints one JSON line.
// Then one more: a label search on a chain of 25 diamonds, whose 2^25 routes are all Pareto
// optimal, so that it runs into the label budget.
// Usage: bench_drive <file.osm.pbf> [route count]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "cch_figures.h"
#include "drive/drive_kernel.h"
#include "osm_drive_graph.h"
#include "scratch_dir.h"

namespace {

using kesu::bench::Clock;
using kesu::bench::ms_since;
using kesu::bench::percentile;
using namespace kesu::drive;

DriveKernelInput input_of(const kesu::tools::DrivingGraph& g) {
  DriveKernelInput in;
  in.nodeCount = static_cast<std::uint32_t>(g.lat.size());
  in.nodeLats = kesu::Column<double>::owned(g.lat);
  in.nodeLons = kesu::Column<double>::owned(g.lon);
  in.edgeOffsets = kesu::Column<std::uint32_t>::owned(g.first_out);
  in.edgeTargets = kesu::Column<std::uint32_t>::owned(g.head);
  in.edgeDistances = kesu::Column<double>::owned(g.metres);
  in.edgeTravelTimes = kesu::Column<double>::owned(g.seconds);
  return in;
}

template <class T>
T must(kesu::Result<T> r) {
  if (!r.ok()) {
    std::fprintf(stderr, "bench_drive: %s\n", r.error().message.c_str());
    std::exit(1);
  }
  return std::move(r).value();
}

// A point on a random edge: both ends of the edge, with the along-edge metres to each.
struct EdgePoint {
  std::uint32_t from, to;
  double to_from_m, to_to_m;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_drive <file.osm.pbf> [route count]\n");
    return 2;
  }
  const int routes = argc > 2 ? std::atoi(argv[2]) : 2000;
  kesu::tools::DrivingGraph graph;
  try {
    graph = kesu::tools::read_driving_graph(argv[1]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_drive: %s\n", e.what());
    return 1;
  }
  const std::uint32_t n = static_cast<std::uint32_t>(graph.lat.size());
  const std::uint32_t m = static_cast<std::uint32_t>(graph.head.size());

  auto t0 = Clock::now();
  DriveKernel kernel = must(new_drive_kernel(input_of(graph)));
  const double build_ms = ms_since(t0);

  std::mt19937 rng(42);
  std::uniform_int_distribution<std::uint32_t> node(0, n - 1), edge(0, m - 1);
  std::vector<std::uint32_t> tail(m);
  for (std::uint32_t v = 0; v < n; ++v) {
    for (std::uint32_t e = graph.first_out[v]; e < graph.first_out[v + 1]; ++e) tail[e] = v;
  }
  const auto edge_point = [&] {
    const std::uint32_t e = edge(rng);
    const double f = std::uniform_real_distribution<double>(0, 1)(rng);
    return EdgePoint{tail[e], graph.head[e], f * graph.metres[e], (1 - f) * graph.metres[e]};
  };
  const auto exact_query = [&](const EdgePoint& a, const EdgePoint& b, double bound) {
    return DriveQueryInput{{a.from, a.to}, {a.to_from_m, a.to_to_m}, {b.from, b.to}, {b.to_from_m, b.to_to_m},
                           bound, std::nullopt};
  };

  // Exact routes under a bound no route reaches. Each figure's queries run as their own set,
  // so that none starts with the search space of the one before it in cache.
  constexpr double kGenerous = 1e6;
  std::vector<double> exact_us, node_us;
  std::vector<std::pair<EdgePoint, EdgePoint>> pairs;
  std::uint64_t checksum = 0;
  for (int i = 0; i < routes; ++i) pairs.emplace_back(edge_point(), edge_point());
  const auto time_routes_us = [&](std::vector<double>& us, auto&& query_of) {
    us.clear();
    for (const auto& [a, b] : pairs) {
      const DriveQueryInput q = query_of(a, b);
      t0 = Clock::now();
      const DriveExactResult r = must(route_exact(kernel, q));
      us.push_back(ms_since(t0) * 1000);
      checksum += r.nodeIndices.size();
    }
  };
  for (int pass = 0; pass < 2; ++pass) {
    time_routes_us(exact_us, [&](const EdgePoint& a, const EdgePoint& b) { return exact_query(a, b, kGenerous); });
    time_routes_us(node_us, [&](const EdgePoint& a, const EdgePoint& b) {
      return DriveQueryInput{{a.from}, {0}, {b.to}, {0}, kGenerous, std::nullopt};
    });
  }

  // Bounds halfway between the shortest and the fastest route's distance: the label search.
  std::vector<double> fallback_ms;
  std::uint64_t fallback_labels = 0;
  for (const auto& [a, b] : pairs) {
    if (fallback_ms.size() >= 100) break;
    const DriveExactResult direct = must(route_exact(kernel, DriveQueryInput{{a.from}, {0}, {b.to}, {0}, kGenerous, {}}));
    if (direct.status != "ready") continue;
    auto shortest = must(kernel.cch->path(DriveMetric::Distance, a.from, b.to));
    if (!shortest) continue;
    const WitnessTotals walk = must(validate_drive_witness(kernel, *shortest, DriveMetric::Distance));
    const double fast_m = *direct.distanceMeters, short_m = walk.distance / 100;
    if (fast_m < short_m + 1) continue;
    const DriveQueryInput tight{{a.from}, {0}, {b.to}, {0}, (fast_m + short_m) / 2, std::nullopt};
    t0 = Clock::now();
    const DriveExactResult r = must(route_exact(kernel, tight));
    fallback_ms.push_back(ms_since(t0));
    fallback_labels += r.generatedLabels;
  }

  // Matrices of single-candidate groups. A call holds at most 100,000 cells, so 1,000 x 1,000
  // goes as a host sends it: ten calls of 100 origins by the same 1,000 targets.
  const auto matrix_ms = [&](std::uint32_t size, int runs) {
    const std::uint32_t rows = std::min<std::uint32_t>(size, 100000 / size);
    DriveMatrixInput targets;
    for (std::uint32_t i = 0; i < size; ++i) {
      targets.targetNodes.push_back(node(rng));
      targets.targetSnapMeters.push_back(0);
      targets.targetOffsets.push_back(i);
    }
    targets.targetOffsets.push_back(size);
    targets.maximumDistanceMeters = kGenerous;
    std::vector<DriveMatrixInput> calls;
    for (std::uint32_t first = 0; first < size; first += rows) {
      DriveMatrixInput& q = calls.emplace_back(targets);
      q.originOffsets = {0};
      for (std::uint32_t i = first; i < std::min(first + rows, size); ++i) {
        q.originNodes.push_back(node(rng));
        q.originSnapMeters.push_back(0);
        q.originOffsets.push_back(i - first + 1);
      }
    }
    return kesu::bench::median_ms(runs, [&] {
      for (const DriveMatrixInput& q : calls) checksum += must(route_matrix(kernel, q)).readyPairs;
    });
  };
  // The first matrix on a metric also sums the witness steps per hierarchy arc, once.
  const double matrix_first = matrix_ms(2, 1);
  const double matrix25 = matrix_ms(25, 7), matrix100 = matrix_ms(100, 7), matrix1000 = matrix_ms(1000, 3);

  // Traffic: a new snapshot each time, slowing 1% of the edges.
  std::vector<double> traffic_ms;
  for (int k = 0; k < 7; ++k) {
    DriveTrafficInput traffic{"snapshot-" + std::to_string(k), {}, {}};
    for (std::uint32_t i = 0; i < m / 100; ++i) {
      const std::uint32_t e = edge(rng);
      traffic.edgeIndices.push_back(e);
      traffic.edgeTimeUnits.push_back(kernel.timeUnits[e] * 2 + 100);
    }
    const DriveExactResult r =
        must(route_exact(kernel, DriveQueryInput{{0}, {0}, {1}, {0}, kGenerous, std::move(traffic)}));
    traffic_ms.push_back(r.traffic.customizationNs / 1e6);
  }

  // Opening the persisted hierarchy: the constructor's mapped open, which checks that the
  // metric files are the customization of the kernel's weights, beside mapping the same files
  // without that check.
  const std::string dir = kesu::bench::make_scratch_dir("kesu-bench-drive");
  if (dir.empty()) {
    std::fprintf(stderr, "bench_drive: cannot make a scratch directory\n");
    return 1;
  }
  const DriveCchPaths paths{dir + "/structure.cch", dir + "/time.metric", dir + "/distance.metric"};
  DriveKernelInput with_paths = input_of(graph);
  with_paths.cchStructurePath = paths.structure;
  with_paths.cchTimeMetricPath = paths.timeMetric;
  with_paths.cchDistanceMetricPath = paths.distanceMetric;
  t0 = Clock::now();
  const std::string built_source = must(new_drive_kernel(std::move(with_paths))).cch->source();
  const double persist_ms = ms_since(t0);
  const DriveGraphArrays arrays{n, graph.lat, graph.lon, kernel.edgeOffsets.span(), kernel.edgeTargets.span(),
                                kernel.timeUnits.span(), kernel.distanceUnits.span()};
  std::string mapped_source;
  const double mapped_ms = kesu::bench::median_ms(9, [&] { mapped_source = must(open_or_build_drive_cch(arrays, paths))->source(); });
  const double unchecked_ms = kesu::bench::median_ms(9, [&] {
    must(map_drive_cch_artifacts(*paths.structure, *paths.timeMetric, *paths.distanceMetric, n, kSourceExisting));
  });
  std::filesystem::remove_all(dir);
  if (built_source != kSourceBuilt || mapped_source != kSourceExisting) {
    std::fprintf(stderr, "bench_drive: persisted hierarchy reported %s, then %s\n", built_source.c_str(),
                 mapped_source.c_str());
    return 1;
  }

  std::printf(
      "{\"nodes\":%u,\"edges\":%u,\"buildMs\":%.1f,\"persistBuildMs\":%.1f,\"mappedOpenMs\":%.2f,"
      "\"mappedOpenUncheckedMs\":%.2f,\"mappedOpenCheckRatio\":%.1f,\"trafficCustomizeMs\":%.2f,\"exactMedianUs\":%.1f,"
      "\"exactP99Us\":%.1f,\"fallbackMedianMs\":%.2f,\"matrix25Ms\":%.2f,\"matrix100Ms\":%.2f,\"matrix1000Ms\":%.1f,"
      "\"nodeExactMedianUs\":%.1f,\"matrixFirstMs\":%.2f,\"fallbackRoutes\":%zu,\"fallbackMeanMs\":%.1f,\"fallbackLabelsMean\":%.0f,\"checksum\":%llu}\n",
      n, m, build_ms, persist_ms, mapped_ms, unchecked_ms, mapped_ms / unchecked_ms, percentile(traffic_ms, 0.5), percentile(exact_us, 0.5), percentile(exact_us, 0.99),
      percentile(fallback_ms, 0.5), matrix25, matrix100, matrix1000, percentile(node_us, 0.5), matrix_first, fallback_ms.size(),
      fallback_ms.empty() ? 0.0 : std::accumulate(fallback_ms.begin(), fallback_ms.end(), 0.0) / fallback_ms.size(),
      fallback_ms.empty() ? 0.0 : double(fallback_labels) / fallback_ms.size(),
      static_cast<unsigned long long>(checksum));

  // Step i of the chain is two parallel edges, (2^i time units, 0 distance units) and (0, 2^i):
  // every subset of the steps is a route, its time and distance summing to 2^k - 1. Half that
  // distance as the bound breaks the fastest route and keeps the shortest: the label search.
  {
    constexpr std::uint32_t k = 25;
    std::vector<std::uint32_t> offsets, heads, times, distances;
    for (std::uint32_t i = 0; i < k; ++i) {
      offsets.push_back(2 * i);
      heads.insert(heads.end(), {i + 1, i + 1});
      times.insert(times.end(), {1u << i, 0});
      distances.insert(distances.end(), {0, 1u << i});
    }
    offsets.insert(offsets.end(), {2 * k, 2 * k});
    DriveKernelInput in;
    in.nodeCount = k + 1;
    in.nodeLats = kesu::Column<double>::owned(std::vector<double>(k + 1, 49.0));
    in.nodeLons = kesu::Column<double>::owned(std::vector<double>(k + 1, 8.0));
    in.edgeOffsets = kesu::Column<std::uint32_t>::owned(offsets);
    in.edgeTargets = kesu::Column<std::uint32_t>::owned(heads);
    in.edgeTimeUnits = kesu::Column<std::uint32_t>::owned(times);
    in.edgeDistanceUnits = kesu::Column<std::uint32_t>::owned(distances);
    DriveKernel chain = must(new_drive_kernel(std::move(in)));
    const double bound_m = ((1u << k) - 1) / 2 / 100.0;
    t0 = Clock::now();
    const DriveExactResult r = must(route_exact(chain, DriveQueryInput{{0}, {0}, {k}, {0}, bound_m, std::nullopt}));
    const double chain_ms = ms_since(t0);
    std::printf(
        "{\"diamondChainSteps\":%u,\"diamondChainMs\":%.1f,\"diamondChainLabels\":%u,\"diamondChainReason\":\"%s\"}\n",
        k, chain_ms, r.generatedLabels, r.reason.value_or("none").c_str());
  }
  return 0;
}
