// Nested-dissection ordering time and order quality (upward arcs of the resulting
// hierarchy) on a walking graph read from an OpenStreetMap extract.
//
// Usage: bench_nd_order [extract.osm.pbf] [--all-highways] [benchmark flags]. Every node of
// every walkable highway way (of every highway way with --all-highways) is a graph node;
// consecutive way nodes are joined by arcs in both directions.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <unordered_map>
#include <vector>

#include <osmium/handler.hpp>
#include <osmium/io/pbf_input.hpp>
#include <osmium/visitor.hpp>

#include "../test/cpp/cch_nd/chordal_fill.h"
#include "kesu/cch/nested_dissection.h"
#include "kesu/cch/pool.h"

namespace {

constexpr const char* kDefaultExtract = "/work/shared/data/rnv-rhein-neckar-2016/rnv-roads-2016-12.osm.pbf";

struct WalkingGraph {
  std::uint32_t node_count = 0;
  std::vector<std::uint32_t> tail, head;
  std::vector<float> lat, lon;
};

bool tag_is(const osmium::TagList& tags, const char* key, std::initializer_list<const char*> values) {
  const char* value = tags[key];
  return value != nullptr && std::any_of(values.begin(), values.end(),
                                         [&](const char* v) { return std::strcmp(value, v) == 0; });
}

// Highways a pedestrian may use: no motorways or trunk roads, nothing closed to walkers.
bool walkable(const osmium::TagList& tags) {
  if (tags["highway"] == nullptr ||
      tag_is(tags, "highway", {"motorway", "motorway_link", "trunk", "trunk_link"}) ||
      tag_is(tags, "motorroad", {"yes"}) || tag_is(tags, "foot", {"no"})) {
    return false;
  }
  return !tag_is(tags, "access", {"no", "private"}) || tag_is(tags, "foot", {"yes", "designated", "permissive"});
}

struct Collector : osmium::handler::Handler {
  bool all_highways = false;
  std::unordered_map<std::int64_t, osmium::Location> locations;
  std::vector<std::vector<std::int64_t>> ways;

  void node(const osmium::Node& node) { locations.emplace(node.id(), node.location()); }
  void way(const osmium::Way& way) {
    if (way.tags()["highway"] == nullptr || (!all_highways && !walkable(way.tags()))) {
      return;
    }
    std::vector<std::int64_t>& refs = ways.emplace_back();
    for (const osmium::NodeRef& ref : way.nodes()) {
      refs.push_back(ref.ref());
    }
  }
};

WalkingGraph load_walking_graph(const std::string& path, bool all_highways) {
  Collector collector;
  collector.all_highways = all_highways;
  osmium::io::Reader reader(path, osmium::osm_entity_bits::node | osmium::osm_entity_bits::way);
  osmium::apply(reader, collector);
  reader.close();

  std::vector<std::int64_t> ids;
  for (const auto& refs : collector.ways) {
    for (std::int64_t id : refs) {
      if (collector.locations.contains(id)) {
        ids.push_back(id);
      }
    }
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::unordered_map<std::int64_t, std::uint32_t> local;
  WalkingGraph g;
  g.node_count = static_cast<std::uint32_t>(ids.size());
  for (std::uint32_t i = 0; i < g.node_count; ++i) {
    local.emplace(ids[i], i);
    const osmium::Location loc = collector.locations.at(ids[i]);
    g.lat.push_back(static_cast<float>(loc.lat()));
    g.lon.push_back(static_cast<float>(loc.lon()));
  }
  for (const auto& refs : collector.ways) {
    for (std::size_t i = 1; i < refs.size(); ++i) {
      const auto a = local.find(refs[i - 1]);
      const auto b = local.find(refs[i]);
      if (a == local.end() || b == local.end() || a->second == b->second) {
        continue;
      }
      g.tail.push_back(a->second), g.head.push_back(b->second);
      g.tail.push_back(b->second), g.head.push_back(a->second);
    }
  }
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
  std::string path = kDefaultExtract;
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
