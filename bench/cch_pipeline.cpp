// The whole contraction-hierarchy pipeline on two graphs read from one .osm.pbf: a walking
// graph with lengths (1/10000 m) and a driving graph with travel times (1/100 s). Per graph:
// nested-dissection order at 1 and 8 threads, structure build, customization at 1/2/4/8
// threads, one-to-one distance and path queries between random nodes of the largest strongly
// connected component, one-to-many and 100 x 100 matrices, structure and metric file write and
// load, and the peak resident size so far. Prints readable lines, then one JSON object (the
// walking graph's figures with the driving graph's nested as "drive") as its last line.
// Usage: bench_cch_pipeline <file.osm.pbf> [query count]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kesu/cch/files.h"
#include "kesu/cch/metric/customize.h"
#include "kesu/cch/nested_dissection.h"
#include "kesu/cch/path.h"
#include "kesu/cch/pool.h"
#include "kesu/cch/query.h"
#include "kesu/cch/structure.h"
#include "cch_figures.h"
#include "osm_drive_graph.h"
#include "osm_graph.h"
#include "scratch_dir.h"

namespace {

using namespace kesu::cch;
using kesu::bench::Clock;
using kesu::bench::median_ms;
using kesu::bench::ms_since;
using kesu::bench::percentile;

// Gives microseconds since `start`, for the per-source timings.
double us_since(Clock::time_point start) { return ms_since(start) * 1000.0; }

// ru_maxrss is a high-water mark for the whole process, so the drive figures also cover memory
// used by the walk run.
double peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB on Linux
}

// A graph as the pipeline takes it: CSR arcs with weights, coordinates per node.
struct PipelineGraph {
  // These arrays are CSR: first_out has one offset per node plus an end offset, and the arcs of v
  // run from first_out[v] to first_out[v + 1].
  std::vector<std::uint32_t> first_out, head, weight;
  std::vector<float> lat, lon;
};

template <class G>
PipelineGraph pipeline_graph(G&& g) {
  PipelineGraph p{std::move(g.first_out), std::move(g.head), std::move(g.weight), {}, {}};
  p.lat.assign(g.lat.begin(), g.lat.end());
  p.lon.assign(g.lon.begin(), g.lon.end());
  return p;
}

// The nodes of the largest strongly connected component (Kosaraju, both passes iterative).
std::vector<std::uint32_t> largest_component(const PipelineGraph& g) {
  // The node count comes from the coordinates, so lat must hold one entry per node.
  const std::uint32_t n = static_cast<std::uint32_t>(g.lat.size());
  std::vector<std::uint32_t> rev_first(n + 1, 0), rev_head(g.head.size());
  // The reverse CSR is built by counting: each arc adds one at head + 1, and the prefix sum below
  // turns counts into offsets. Heads 1, 1, 0 with 2 nodes give rev_first 0, 1, 3.
  for (std::uint32_t h : g.head) ++rev_first[h + 1];
  for (std::uint32_t v = 0; v < n; ++v) rev_first[v + 1] += rev_first[v];
  {
    // `next` starts at each node's reverse offset and advances as tails are placed, so the arcs
    // into each head are filled in increasing order of tail.
    std::vector<std::uint32_t> next(rev_first.begin(), rev_first.end() - 1);
    for (std::uint32_t v = 0; v < n; ++v) {
      for (std::uint32_t a = g.first_out[v]; a < g.first_out[v + 1]; ++a) rev_head[next[g.head[a]]++] = v;
    }
  }
  std::vector<std::uint32_t> finish_order;
  finish_order.reserve(n);
  std::vector<char> seen(n, 0);
  // Each frame keeps the next arc to try, so this first pass needs no recursion however long the
  // paths are.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> stack;  // node, next arc
  for (std::uint32_t root = 0; root < n; ++root) {
    if (seen[root]) continue;
    seen[root] = 1;
    stack.push_back({root, g.first_out[root]});
    while (!stack.empty()) {
      // `a` is a reference into the frame, so the a++ below stores the advance in the frame
      // itself.
      auto& [v, a] = stack.back();
      // A node is finished once all its out-arcs have been tried, and finish_order records nodes
      // in the order their searches end.
      if (a == g.first_out[v + 1]) {
        finish_order.push_back(v);
        stack.pop_back();
        continue;
      }
      const std::uint32_t w = g.head[a++];
      if (!seen[w]) {
        seen[w] = 1;
        stack.push_back({w, g.first_out[w]});
      }
    }
  }
  std::vector<std::uint32_t> component(n, kInvalidId), best, current, todo;
  std::uint32_t count = 0;
  // The second pass follows reversed arcs and takes roots by decreasing finish time. Each search
  // then gathers exactly one strongly connected component, numbered by `count`.
  for (std::uint32_t i = n; i-- > 0;) {
    const std::uint32_t root = finish_order[i];
    if (component[root] != kInvalidId) continue;
    current.clear();
    todo.assign(1, root);
    component[root] = count;
    while (!todo.empty()) {
      const std::uint32_t v = todo.back();
      todo.pop_back();
      current.push_back(v);
      for (std::uint32_t a = rev_first[v]; a < rev_first[v + 1]; ++a) {
        if (component[rev_head[a]] == kInvalidId) {
          component[rev_head[a]] = count;
          todo.push_back(rev_head[a]);
        }
      }
    }
    ++count;
    // Only a strictly larger component replaces `best`, so on a tie the first one found stays. The
    // swap lets `current` reuse the old buffer.
    if (current.size() > best.size()) best.swap(current);
  }
  // This is empty only for a graph with no nodes.
  return best;
}

// orders_agree starts false and is set by the comparison. metrics_agree starts true and can only
// turn false.
struct Figures {
  std::uint32_t nodes = 0, cch_arcs = 0, height = 0, component = 0;
  std::size_t arcs = 0;
  double order_ms1 = 0, order_ms8 = 0, build_ms = 0, prepare_ms = 0;
  double customize_ms[4] = {0, 0, 0, 0};
  double query_median = 0, query_p95 = 0, path_median = 0, path_p95 = 0;
  double query_object_path_median = 0;
  double one_to_many_pin_ms = 0, one_to_many_source_us = 0, matrix_ms = 0, matrix1_ms = 0;
  double write_structure_ms = 0, write_metric_ms = 0, open_structure_ms = 0, open_metric_ms = 0;
  double load_customizable_ms = 0, peak_rss_mb = 0;
  std::uint64_t structure_bytes = 0, metric_bytes = 0, checksum = 0;
  bool orders_agree = false, metrics_agree = true;
};

// Runs every stage in order on one graph, each stage using the structure or metric of the one
// before it. The scratch directory must already exist.
Figures run_pipeline(const char* name, const PipelineGraph& g, int query_count, const std::string& scratch) {
  Figures f;
  const CchInputGraph input{g.first_out, g.head, g.weight};
  const std::uint32_t n = input.node_count();
  f.nodes = n;
  f.arcs = g.head.size();
  const std::vector<std::uint32_t> tail = kesu::bench::arc_tails(g.first_out);
  std::printf("[%s] graph: %u nodes, %zu arcs\n", name, n, g.head.size());

  // Each ordering is run three times, and the order from the last run stays in order1 or order8.
  std::vector<std::uint32_t> order1, order8;
  set_max_threads(1);
  f.order_ms1 = median_ms(3, [&] { order1 = order_by_inertial_dissection(n, tail, g.head, g.lat, g.lon); });
  set_max_threads(8);
  f.order_ms8 = median_ms(3, [&] { order8 = order_by_inertial_dissection(n, tail, g.head, g.lat, g.lon); });
  set_max_threads(0);
  // The orders from 1 and 8 threads are compared element by element. The result goes to the output
  // rather than stopping the run.
  f.orders_agree = order1 == order8;
  std::printf("[%s] nested-dissection order: %.1f ms at 1 thread, %.1f ms at 8 threads (median of 3), orders %s\n",
              name, f.order_ms1, f.order_ms8, f.orders_agree ? "identical" : "DIFFER");

  Cch cch;
  // The structure is built from the 8-thread order, and cch keeps the last of the three builds.
  f.build_ms = median_ms(3, [&] { cch = build_cch(input, order8); });
  f.cch_arcs = cch.cch_arc_count();
  f.height = kesu::bench::elimination_tree_height(cch);
  std::printf("[%s] structure: %.1f ms (median of 3), %u upward arcs, elimination tree height %u\n", name,
              f.build_ms, f.cch_arcs, f.height);

  auto t0 = Clock::now();
  const Customizer customizer = prepare_customization(cch);
  f.prepare_ms = ms_since(t0);
  // The reference metric is made at one thread. Every timed customization writes into a copy,
  // which is then compared with it.
  set_max_threads(1);
  const CchMetric reference = customize_new_metric(customizer, g.weight);
  CchMetric metric = reference;
  const std::size_t thread_counts[4] = {1, 2, 4, 8};
  for (int k = 0; k < 4; ++k) {
    set_max_threads(thread_counts[k]);
    const std::vector<double> runs =
        kesu::bench::time_runs_ms(15, [&] { customize_into(customizer, g.weight, metric); });
    f.customize_ms[k] = percentile(runs, 0.5);
    // The check runs after the 15 runs of each thread count, so only the last run per count is
    // compared. One mismatch keeps the flag false.
    f.metrics_agree = f.metrics_agree && metric.forward == reference.forward && metric.backward == reference.backward;
    std::printf("[%s] customize %zu thread(s): %.2f ms (median of 15, min %.2f)\n", name, thread_counts[k],
                f.customize_ms[k], percentile(runs, 0.0));
  }
  set_max_threads(0);
  std::printf("[%s] prepare customization %.2f ms; metrics of all thread counts %s\n", name, f.prepare_ms,
              f.metrics_agree ? "identical" : "DIFFER");

  // Pairs are drawn inside the largest strongly connected component, so every pair has a route in
  // both directions in the input graph.
  const std::vector<std::uint32_t> component = largest_component(g);
  f.component = static_cast<std::uint32_t>(component.size());
  std::mt19937 rng(42);
  std::uniform_int_distribution<std::size_t> pick(0, component.size() - 1);
  // Every random node below, for pairs, targets and sources, comes from the component and from
  // this one generator.
  auto random_node = [&] { return component[pick(rng)]; };
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs(query_count);
  for (auto& p : pairs) p = {random_node(), random_node()};
  std::printf("[%s] largest strongly connected component: %u nodes; %d random pairs in it\n", name, f.component,
              query_count);

  const CchView view = view_of(cch);
  const CchMetricView mv = view_of(metric);
  CchQuery query(view);
  // The distances of both passes go to the checksum, but only the second pass is timed.
  const std::vector<double> times = kesu::bench::time_distances(query, mv, pairs, f.checksum);
  f.query_median = percentile(times, 0.5);
  f.query_p95 = percentile(times, 0.95);
  const kesu::bench::PathTimes paths = kesu::bench::time_paths(view, query, mv, pairs);
  const std::vector<double>& path_times = paths.unpacker_us;
  const std::vector<double>& object_path_times = paths.query_object_us;
  // The node counts of both path methods over both passes go into the checksum.
  f.checksum += paths.unpacker_nodes + paths.query_object_nodes;
  f.path_median = percentile(path_times, 0.5);
  f.path_p95 = percentile(path_times, 0.95);
  f.query_object_path_median = percentile(object_path_times, 0.5);
  std::printf("[%s] one-to-one distance: median %.2f us, p95 %.2f us\n", name, f.query_median, f.query_p95);
  std::printf("[%s] one-to-one with path (unpacker): median %.2f us, p95 %.2f us; query object node_path: median %.2f us\n",
              name, f.path_median, f.path_p95, f.query_object_path_median);

  {
    std::vector<std::uint32_t> targets(1000);
    for (auto& t : targets) t = random_node();
    std::vector<double> pin_times, source_times;
    std::vector<std::uint32_t> row(targets.size());
    // Five rounds of 40 sources give the 200 per-source timings. Pinning is timed with a fresh
    // query object each round, with its construction included.
    for (int r = 0; r < 5; ++r) {
      t0 = Clock::now();
      ElimTreeQuery many(view);
      many.pin_targets(targets);
      pin_times.push_back(ms_since(t0));
      for (int s = 0; s < 40; ++s) {
        const std::uint32_t source = random_node();
        t0 = Clock::now();
        many.reset();
        // For each source: reset, sweep, then copy the pinned targets' distances into `row`, which
        // has one slot per target.
        many.sweep(mv, source);
        many.read_pinned_distances(row);
        source_times.push_back(us_since(t0));
        // row[s] adds a different target's distance per source, with s below 40 of the 1000
        // targets.
        f.checksum += row[s];
      }
    }
    f.one_to_many_pin_ms = percentile(pin_times, 0.5);
    f.one_to_many_source_us = percentile(source_times, 0.5);
    std::printf("[%s] one-to-many, 1000 targets: pinning %.2f ms, then %.1f us per source (median of 200)\n", name,
                f.one_to_many_pin_ms, f.one_to_many_source_us);
  }
  {
    std::vector<std::uint32_t> sources(100), targets(100);
    for (auto& s : sources) s = random_node();
    for (auto& t : targets) t = random_node();
    // Entry 7 of each result goes to the checksum, so no matrix result is left unused.
    f.matrix_ms = median_ms(21, [&] { f.checksum += query_matrix(view, mv, sources, targets)[7]; });
    // What a matrix costs before its first source: view checks, scratch and target pinning.
    const std::vector<std::uint32_t> one{sources[0]};
    f.matrix1_ms = median_ms(21, [&] { f.checksum += query_matrix(view, mv, one, one)[0]; });
    std::printf("[%s] 100 x 100 matrix: %.3f ms (median of 21); a 1 x 1 matrix (set-up cost): %.3f ms\n", name,
                f.matrix_ms, f.matrix1_ms);
  }

  {
    // The files are named after the graph, so the walk and drive runs share the scratch directory
    // without clashing.
    const std::string structure_path = scratch + "/" + name + ".cch";
    const std::string metric_path = scratch + "/" + name + ".metric";
    // Each file gets three committed writes, and the file sizes are read after the last one.
    f.write_structure_ms =
        median_ms(3, [&] { write_cch_bundle_with_customization(cch, structure_path).commit(); });
    f.write_metric_ms = median_ms(3, [&] { write_cch_metric(metric, metric_path).commit(); });
    f.structure_bytes = std::filesystem::file_size(structure_path);
    f.metric_bytes = std::filesystem::file_size(metric_path);
    // Opening and loading add the arc count to the checksum, which keeps each result in use.
    f.open_structure_ms = median_ms(5, [&] { f.checksum += open_cch_bundle(structure_path).cch_arc_count(); });
    f.open_metric_ms = median_ms(5, [&] { f.checksum += open_cch_metric(metric_path).cch_arc_count(); });
    f.load_customizable_ms =
        median_ms(3, [&] { f.checksum += load_customizable_cch(structure_path).cch_arc_count(); });
    // The mapped files must answer as the structure in memory does.
    const MappedCch mapped = open_cch_bundle(structure_path);
    const MappedCchMetric mapped_metric = open_cch_metric(metric_path);
    const CchView mapped_view = mapped.view();
    CchQuery mapped_query(mapped_view);
    for (std::size_t i = 0; i < 100 && i < pairs.size(); ++i) {
      mapped_query.reset();
      mapped_query.add_source(pairs[i].first);
      mapped_query.add_target(pairs[i].second);
      mapped_query.run(mapped_metric.view());
      query.reset();
      query.add_source(pairs[i].first);
      query.add_target(pairs[i].second);
      query.run(mv);
      if (mapped_query.distance() != query.distance()) {
        throw std::runtime_error("a mapped file answers differently from the structure in memory");
      }
    }
    std::printf("[%s] files: structure with payload %.1f MB written in %.1f ms, metric %.1f MB in %.1f ms\n", name,
                f.structure_bytes / 1e6, f.write_structure_ms, f.metric_bytes / 1e6, f.write_metric_ms);
    std::printf("[%s] files: open structure %.3f ms, open metric %.3f ms, load customizable structure %.1f ms\n",
                name, f.open_structure_ms, f.open_metric_ms, f.load_customizable_ms);
    // The files are removed per graph; main removes the directory itself.
    std::filesystem::remove(structure_path);
    std::filesystem::remove(metric_path);
  }
  // This is taken after all stages, so it covers the peak of this graph's pipeline and of
  // everything that ran before it.
  f.peak_rss_mb = peak_rss_mb();
  std::printf("[%s] peak resident size so far: %.1f MB; checksum %llu\n", name, f.peak_rss_mb,
              static_cast<unsigned long long>(f.checksum));
  return f;
}

// Returns the fields without surrounding braces, so main can put the walk figures at the top level
// and nest the drive figures. orderMs repeats the 8-thread order time.
std::string json_of(const Figures& f) {
  // snprintf stops writing at the buffer size and always ends the text with a zero byte.
  char buffer[2048];
  std::snprintf(
      buffer, sizeof buffer,
      "\"nodes\":%u,\"arcs\":%zu,\"componentNodes\":%u,\"cchArcs\":%u,\"eliminationTreeHeight\":%u,"
      "\"orderMs\":%.3f,\"orderMs1\":%.3f,\"orderMs8\":%.3f,\"ordersIdentical\":%s,\"buildMs\":%.3f,"
      "\"prepareMs\":%.3f,\"customizeMs1\":%.3f,\"customizeMs2\":%.3f,\"customizeMs4\":%.3f,\"customizeMs8\":%.3f,"
      "\"metricsIdentical\":%s,\"queryMedianUs\":%.3f,\"queryP95Us\":%.3f,\"queryPathMedianUs\":%.3f,"
      "\"queryPathP95Us\":%.3f,\"queryObjectPathMedianUs\":%.3f,\"oneToMany1000PinMs\":%.3f,"
      "\"oneToMany1000SourceUs\":%.3f,\"matrix100Ms\":%.3f,\"matrix1Ms\":%.3f,\"writeStructureMs\":%.3f,\"writeMetricMs\":%.3f,"
      "\"openStructureMs\":%.3f,\"openMetricMs\":%.3f,\"loadCustomizableMs\":%.3f,\"structureBytes\":%llu,"
      "\"metricBytes\":%llu,\"peakRssMb\":%.1f",
      f.nodes, f.arcs, f.component, f.cch_arcs, f.height, f.order_ms8, f.order_ms1, f.order_ms8,
      f.orders_agree ? "true" : "false", f.build_ms, f.prepare_ms, f.customize_ms[0], f.customize_ms[1],
      f.customize_ms[2], f.customize_ms[3], f.metrics_agree ? "true" : "false", f.query_median, f.query_p95,
      f.path_median, f.path_p95, f.query_object_path_median, f.one_to_many_pin_ms, f.one_to_many_source_us,
      f.matrix_ms, f.matrix1_ms, f.write_structure_ms, f.write_metric_ms, f.open_structure_ms, f.open_metric_ms,
      f.load_customizable_ms, static_cast<unsigned long long>(f.structure_bytes),
      static_cast<unsigned long long>(f.metric_bytes), f.peak_rss_mb);
  return buffer;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <file.osm.pbf> [query count]\n", argv[0]);
    return 2;
  }
  // At least one query pair is used: a zero, negative or non-numeric count gives 1.
  const int query_count = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10000;
  std::string scratch;
  try {
    // The directory is created inside the try, so a failure here is reported with exit code 1,
    // like any later exception.
    scratch = kesu::bench::make_scratch_dir("cch-pipeline");
    if (scratch.empty()) throw std::runtime_error("cannot create a scratch directory");

    auto t0 = Clock::now();
    // The walking graph's figures are complete before the driving graph is read. Peak memory still
    // carries over to the second run.
    const PipelineGraph walking = pipeline_graph(kesu::tools::read_walking_graph(argv[1]));
    std::printf("walking graph read in %.1f ms (weights: length in 1/10000 m)\n", ms_since(t0));
    const Figures walk = run_pipeline("walk", walking, query_count, scratch);

    t0 = Clock::now();
    const PipelineGraph driving = pipeline_graph(kesu::tools::read_driving_graph(argv[1]));
    std::printf("driving graph read in %.1f ms (weights: travel time in 1/100 s)\n", ms_since(t0));
    const Figures drive = run_pipeline("drive", driving, query_count, scratch);
    // The directory is removed only after both runs; on an exception, the handler below removes it
    // instead.
    std::filesystem::remove_all(scratch);

    // The last line puts the walk fields at the top level and the driving fields under "drive".
    std::printf("{%s,\"drive\":{%s}}\n", json_of(walk).c_str(), json_of(drive).c_str());
    return 0;
  } catch (const std::exception& e) {
    if (!scratch.empty()) std::filesystem::remove_all(scratch);
    std::fprintf(stderr, "bench_cch_pipeline: %s\n", e.what());
    return 1;
  }
}
