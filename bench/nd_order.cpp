// Nested-dissection ordering time and order quality (upward arcs of the resulting
// hierarchy) on a walking graph read from an OpenStreetMap extract.
//
// Usage: bench_nd_order [extract.osm.pbf] [--all-highways] [benchmark flags]. Every node of
// every walkable highway way (of every highway way with --all-highways) is a graph node;
// consecutive way nodes are joined by arcs in both directions.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../test/cpp/cch_nd/chordal_fill.h"
#include "../test/cpp/common/shared_data.h"
#include "cch_figures.h"
#include "kesu/cch/nested_dissection.h"
#include "kesu/cch/pool.h"
#include "osm_graph.h"

namespace {

// The default extract, inside the shared data folder.
constexpr const char* kDefaultExtract = "rnv-rhein-neckar-2016/rnv-roads-2016-12.osm.pbf";

// The ordering input: arc lists and 32-bit coordinates.
struct WalkingGraph {
  std::uint32_t node_count = 0;
  std::vector<std::uint32_t> tail, head;
  std::vector<float> lat, lon;
};

WalkingGraph load_walking_graph(const std::string& path, bool all_highways) {
  const kesu::tools::OsmGraph osm = kesu::tools::read_walking_graph(
      path, all_highways ? kesu::tools::HighwayFilter::all : kesu::tools::HighwayFilter::walkable);
  WalkingGraph g;
  g.node_count = static_cast<std::uint32_t>(osm.lon.size());
  g.lat.assign(osm.lat.begin(), osm.lat.end());
  g.lon.assign(osm.lon.begin(), osm.lon.end());
  g.head = osm.head;
  g.tail = kesu::bench::arc_tails(osm.first_out);
  return g;
}

WalkingGraph& graph() {
  static WalkingGraph g;
  return g;
}

using OrderFn = std::vector<std::uint32_t> (*)(std::uint32_t, std::span<const std::uint32_t>,
                                               std::span<const std::uint32_t>, std::span<const float>,
                                               std::span<const float>);

void run_order(benchmark::State& state, OrderFn fn, const char* name) {
  const WalkingGraph& g = graph();
  kesu::cch::set_max_threads(static_cast<std::size_t>(state.range(0)));
  std::vector<std::uint32_t> order;
  for (auto _ : state) {
    order = fn(g.node_count, g.tail, g.head, g.lat, g.lon);
    benchmark::DoNotOptimize(order.data());
  }
  kesu::cch::set_max_threads(0);
  state.counters["nodes"] = g.node_count;
  state.counters["arcs"] = static_cast<double>(g.tail.size());
  std::uint32_t hash = 2166136261U;  // FNV-1a, to see at a glance whether two runs agree
  for (std::uint32_t v : order) {
    hash = (hash ^ v) * 16777619U;
  }
  std::printf("%s at %lld threads: order hash %08x\n", name, static_cast<long long>(state.range(0)), hash);
  state.counters["upward_arcs"] =
      static_cast<double>(kesu::test::upward_arc_count(g.node_count, g.tail, g.head, order));
}

void BM_order_best_balance(benchmark::State& state) { run_order(state, &kesu::cch::order_by_inertial_dissection, "best balance"); }
void BM_order_fixed_balance(benchmark::State& state) {
  run_order(state, &kesu::cch::order_by_inertial_dissection_fixed_balance, "fixed balance");
}

BENCHMARK(BM_order_best_balance)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_order_fixed_balance)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  std::string path = kesu::common::testing::shared_data_file(kDefaultExtract);
  bool all_highways = false;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--all-highways") == 0) {
      all_highways = true;
    } else if (i == 1 && argv[i][0] != '-') {
      path = argv[i];
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  const auto start = std::chrono::steady_clock::now();
  graph() = load_walking_graph(path, all_highways);
  const double load_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::printf("graph %s: %u nodes, %zu arcs, loaded in %.0f ms\n", path.c_str(), graph().node_count,
              graph().tail.size(), load_ms);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
