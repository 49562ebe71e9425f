// Contraction-hierarchy figures on a walking graph read from an .osm.pbf: order, structure
// build, customization at 1/2/4/8 threads, one-to-one distance and path queries and a
// 100 x 100 matrix. Prints readable lines, then one JSON object as its last line.
// Usage: bench_cch <file.osm.pbf> [query count] [nd|degree|geometric|file:<order file>]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "kesu/cch/metric/customize.h"
#include "kesu/cch/nested_dissection.h"
#include "kesu/cch/order.h"
#include "kesu/cch/path.h"
#include "kesu/cch/pool.h"
#include "kesu/cch/query.h"
#include "kesu/cch/structure.h"
#include "cch_figures.h"
#include "osm_graph.h"

namespace {

using kesu::bench::Clock;
using kesu::bench::ms_since;
using kesu::bench::percentile;

// A crude geometric dissection, only so that the benchmark can also show figures on an order
// of the kind the library is built for: split at the coordinate median of the wider extent,
// the boundary nodes of one side become the separator, recurse, separator ranks last.
void geometric_dissection(const kesu::tools::WalkingGraph& g, std::vector<std::uint32_t>& nodes,
                          std::vector<std::uint32_t>& side, std::uint32_t& stamp, std::vector<std::uint32_t>& order) {
  // Parts of at most 32 nodes are not split further: their nodes take the next ranks in whatever
  // order `nodes` holds them.
  if (nodes.size() <= 32) {
    order.insert(order.end(), nodes.begin(), nodes.end());
    return;
  }
  // The bounding box of this part only. The start values lie outside any longitude or latitude, so
  // the first node sets all four.
  double min_x = 1e9, max_x = -1e9, min_y = 1e9, max_y = -1e9;
  for (std::uint32_t v : nodes) {
    min_x = std::min(min_x, g.lon[v]);
    max_x = std::max(max_x, g.lon[v]);
    min_y = std::min(min_y, g.lat[v]);
    max_y = std::max(max_y, g.lat[v]);
  }
  // Longitude is the split axis only when its extent, scaled by 0.65, exceeds the latitude extent.
  // An extent of 1.0 by 0.6 splits by longitude (0.65 > 0.6); 1.0 by 0.7 splits by latitude.
  const bool by_x = (max_x - min_x) * 0.65 > (max_y - min_y);
  const std::size_t mid = nodes.size() / 2;
  // nth_element puts the median node at `mid`, with no larger coordinate before it and no smaller
  // one after it. The first `mid` nodes thus form one half without a full sort.
  std::nth_element(nodes.begin(), nodes.begin() + mid, nodes.end(), [&](std::uint32_t a, std::uint32_t b) {
    return by_x ? g.lon[a] < g.lon[b] : g.lat[a] < g.lat[b];
  });
  // Each call takes two fresh stamps, so `side` needs no clearing between calls. Nodes outside
  // this part keep older stamps and never compare equal to `right`.
  const std::uint32_t left = ++stamp, right = ++stamp;
  for (std::size_t i = 0; i < nodes.size(); ++i) side[nodes[i]] = i < mid ? left : right;
  std::vector<std::uint32_t> a, b, sep;
  // Only left-half nodes are tested. One with any outgoing arc whose head is in the right half
  // goes to the separator; the others go on to the left part.
  for (std::size_t i = 0; i < mid; ++i) {
    const std::uint32_t v = nodes[i];
    bool boundary = false;
    // The scan stops at the first arc into the right half.
    for (std::uint32_t e = g.first_out[v]; e < g.first_out[v + 1] && !boundary; ++e) {
      boundary = side[g.head[e]] == right;
    }
    (boundary ? sep : a).push_back(v);
  }
  // The right half is kept whole; only the left half gives up nodes to the separator.
  b.assign(nodes.begin() + mid, nodes.end());
  // Swapping with an empty vector frees this part's storage before the recursion, so each depth
  // holds only the pieces still to be ordered.
  std::vector<std::uint32_t>().swap(nodes);
  // The order is left part, then right part, then separator, so separator nodes rank above both
  // parts they divide.
  geometric_dissection(g, a, side, stamp, order);
  geometric_dissection(g, b, side, stamp, order);
  order.insert(order.end(), sep.begin(), sep.end());
}

// Ranks every node exactly once: each node lands in one of a, b or sep at every split, so order[i]
// is the node of rank i.
std::vector<std::uint32_t> geometric_order(const kesu::tools::WalkingGraph& g) {
  const std::uint32_t n = static_cast<std::uint32_t>(g.lon.size());
  // `side` starts at 0 and stamps start at 1, so no node counts as a right-half node before its
  // own part has been split.
  std::vector<std::uint32_t> nodes(n), side(n, 0), order;
  for (std::uint32_t v = 0; v < n; ++v) nodes[v] = v;
  std::uint32_t stamp = 0;
  order.reserve(n);
  geometric_dissection(g, nodes, side, stamp, order);
  return order;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kesu::cch;
  // The exit code is 2 for a missing argument, 1 for any exception below and 0 on success.
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <file.osm.pbf> [query count]\n", argv[0]);
    return 2;
  }
  // atoi yields 0 for a non-numeric argument, which leaves no query pairs.
  const int query_count = argc > 2 ? std::atoi(argv[2]) : 2000;
  try {
    auto t0 = Clock::now();
    const kesu::tools::WalkingGraph graph = kesu::tools::read_walking_graph(argv[1]);
    const double read_ms = ms_since(t0);
    const CchInputGraph input{graph.first_out, graph.head, graph.weight};
    const std::uint32_t n = input.node_count();
    std::printf("graph: %u nodes, %zu arcs (read %.1f ms; weights in 1/10000 m)\n", n, graph.head.size(), read_ms);

    t0 = Clock::now();
    std::string order_name = argc > 3 ? argv[3] : "nd";
    std::vector<std::uint32_t> order;
    // rfind at position 0 can only match at the start, so this is a prefix test for "file:". The
    // path is whatever follows those five characters.
    if (order_name.rfind("file:", 0) == 0) {
      // An order computed elsewhere: raw little-endian 32-bit node ids, rank by rank.
      std::FILE* f = std::fopen(order_name.c_str() + 5, "rb");
      if (!f) throw std::runtime_error("cannot open " + order_name.substr(5));
      order.resize(n);
      // fread counts whole 4-byte items, so a file holding fewer than n ids, or cut inside one, is
      // rejected below. Bytes beyond n ids are ignored.
      const std::size_t got = std::fread(order.data(), 4, n, f);
      std::fclose(f);
      if (got != n) throw std::runtime_error("order file is shorter than the node count");
      // From here on the printed name is "file" rather than the path.
      order_name = "file";
    } else {
      if (order_name == "nd") {
        // The inertial dissection takes an arc list and float coordinates. The tails are therefore
        // derived from the CSR offsets, and the coordinates are converted to float.
        const std::vector<std::uint32_t> tail = kesu::bench::arc_tails(graph.first_out);
        const std::vector<float> lat(graph.lat.begin(), graph.lat.end()), lon(graph.lon.begin(), graph.lon.end());
        order = order_by_inertial_dissection(n, tail, graph.head, lat, lon);
      } else {
        // Any name other than nd, geometric or a file: prefix gives the degree order, while the
        // JSON still reports the name as typed.
        order = order_name == "geometric" ? geometric_order(graph) : order_by_degree(input);
      }
    }
    const double order_ms = ms_since(t0);
    t0 = Clock::now();
    // The order time and the build time are measured apart, so the build figure is the same
    // whatever produced the order.
    const Cch cch = build_cch(input, order);
    const double build_ms = ms_since(t0);
    const std::uint32_t height = kesu::bench::elimination_tree_height(cch);
    std::uint64_t triangles = 0;
    // For each rank with d upward arcs, every pair of those arcs counts as one lower triangle,
    // which is d(d-1)/2: 4 arcs give 6.
    for (std::uint32_t x = 0; x < n; ++x) {
      const std::uint64_t d = cch.up_first_out[x + 1] - cch.up_first_out[x];
      // The (d > 0) term keeps d - 1 from wrapping when d is 0, so such ranks add 0.
      triangles += d * (d - (d > 0)) / 2;
    }
    std::printf("order %.1f ms, build %.1f ms: %u cch arcs, elimination tree height %u, %llu lower triangles\n",
                order_ms, build_ms, cch.cch_arc_count(), height, static_cast<unsigned long long>(triangles));

    t0 = Clock::now();
    // Preparation is timed once, and the customizer it yields is reused by every timed
    // customization below.
    const Customizer customizer = prepare_customization(cch);
    const double prepare_ms = ms_since(t0);
    // One metric is created untimed; each timed run then customizes into it again.
    CchMetric metric = customize_new_metric(customizer, graph.weight);
    double customize_ms[4] = {0, 0, 0, 0};
    const std::size_t thread_counts[4] = {1, 2, 4, 8};
    for (int k = 0; k < 4; ++k) {
      set_max_threads(thread_counts[k]);
      const std::vector<double> runs =
          kesu::bench::time_runs_ms(9, [&] { customize_into(customizer, graph.weight, metric); });
      // This is a nearest-rank median of 9: the index 0.5 * 8 + 0.5 truncates to 4, the fifth
      // sorted run. Percentile 0.0 below is the fastest run.
      customize_ms[k] = percentile(runs, 0.5);
      std::printf("customize %zu thread(s): %.2f ms (median of 9, min %.2f)\n", thread_counts[k], customize_ms[k],
                  percentile(runs, 0.0));
    }
    set_max_threads(0);
    // level_first_out holds one start offset per level plus an end offset, so its size minus one
    // is the level count.
    std::printf("prepare customization %.2f ms, %zu levels\n", prepare_ms, customizer.level_first_out.size() - 1);

    const CchView view = view_of(cch);
    const CchMetricView mv = view_of(metric);
    // A fixed seed draws the same pairs on every run with the same graph. Pairs may repeat a node
    // or join nodes that have no route.
    std::mt19937 rng(42);
    std::uniform_int_distribution<std::uint32_t> node(0, n - 1);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs(query_count);
    for (auto& p : pairs) p = {node(rng), node(rng)};

    CchQuery query(view);
    std::uint64_t checksum = 0;
    // Only the second of two passes is timed. The distances of both passes feed `checksum`, so the
    // query results are used.
    const std::vector<double> times = kesu::bench::time_distances(query, mv, pairs, checksum);
    const double query_median = percentile(times, 0.5), query_p95 = percentile(times, 0.95);
    {
      // Unpruned search space of the one-to-one queries: ranks and arcs on both paths.
      std::uint64_t ranks = 0, arcs = 0;
      // For each end, the loop climbs the elimination tree from its rank to the root, counting
      // ranks and their upward arcs. A chain of 3 ranks with 2, 4 and 0 arcs adds 3 ranks and 6
      // arcs.
      for (const auto& [s, t] : pairs) {
        for (std::uint32_t end : {s, t}) {
          for (std::uint32_t x = cch.rank[end]; x != kInvalidId; x = cch.elimination_tree_parent[x]) {
            ++ranks;
            arcs += cch.up_first_out[x + 1] - cch.up_first_out[x];
          }
        }
      }
      std::printf("search space per query (both ends): %.0f ranks, %.0f arcs\n", double(ranks) / pairs.size(),
                  double(arcs) / pairs.size());
    }
    std::printf("distance query: median %.2f us, p95 %.2f us\n", query_median, query_p95);
    // The same, over the pairs with a route only: a pair in two parts of the graph can be
    // answered without relaxing any arc, and many random pairs are such pairs.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> routed;
    {
      // A pair is kept only when the unpacker returns a path for it, which selects the routed
      // pairs.
      PathUnpacker unpacker(view);
      for (const auto& [s, t] : pairs) {
        if (unpacker.shortest_path(mv, s, t)) routed.emplace_back(s, t);
      }
    }
    // The same query object and checksum are reused, so these figures differ from the ones above
    // only in the pairs.
    const std::vector<double> routed_times = kesu::bench::time_distances(query, mv, routed, checksum);
    const double routed_median = percentile(routed_times, 0.5), routed_p95 = percentile(routed_times, 0.95);
    std::printf("distance query, %zu pairs with a route: median %.2f us, p95 %.2f us\n", routed.size(), routed_median,
                routed_p95);

    // Both path methods run on all pairs, routed or not.
    const kesu::bench::PathTimes paths = kesu::bench::time_paths(view, query, mv, pairs);
    const std::vector<double>& path_times = paths.unpacker_us;
    const std::vector<double>& path_query_times = paths.query_object_us;
    const std::size_t path_nodes = paths.unpacker_nodes;
    // The query-object node count goes only into the checksum; the unpacker's count is printed on
    // its own.
    checksum += paths.query_object_nodes;
    const double path_median = percentile(path_times, 0.5);
    const double path_query_median = percentile(path_query_times, 0.5);
    std::printf(
        "path query (unpacker): median %.2f us, p95 %.2f us; query object with node_path: median %.2f us, p95 %.2f "
        "us\n",
        path_median, percentile(path_times, 0.95), path_query_median, percentile(path_query_times, 0.95));

    // Matrix nodes come from the same generator after the pairs, so they also repeat from run to
    // run.
    std::vector<std::uint32_t> sources(100), targets(100);
    for (auto& s : sources) s = node(rng);
    for (auto& t : targets) t = node(rng);
    std::vector<double> matrix_times;
    // There are 11 timed matrices. m[r] adds a different entry per run to the checksum, and r
    // stays below 11 of the 10000 entries.
    for (int r = 0; r < 11; ++r) {
      t0 = Clock::now();
      const std::vector<std::uint32_t> m = query_matrix(view, mv, sources, targets);
      matrix_times.push_back(ms_since(t0));
      checksum += m[r];
    }
    const double matrix_ms = percentile(matrix_times, 0.5);
    {
      // What a matrix costs before its first source: query set-up and target pinning.
      std::vector<double> setup;
      // The same single node serves as source and target, timed 11 times like the full matrix.
      const std::vector<std::uint32_t> one{sources[0]};
      for (int r = 0; r < 11; ++r) {
        t0 = Clock::now();
        checksum += query_matrix(view, mv, one, one)[0];
        setup.push_back(ms_since(t0));
      }
      std::printf("1 x 1 matrix (set-up cost): %.3f ms\n", percentile(setup, 0.5));
    }
    std::printf("100 x 100 matrix: %.2f ms (median of 11)\n", matrix_ms);
    std::printf("checksum %llu, path nodes %zu\n", static_cast<unsigned long long>(checksum), path_nodes);

    // This stays the last output line and carries the same numbers as the lines above, so a script
    // can read the final line alone.
    std::printf(
        "{\"nodes\":%u,\"arcs\":%zu,\"cchArcs\":%u,\"eliminationTreeHeight\":%u,\"order\":\"%s\","
        "\"orderMs\":%.3f,\"buildMs\":%.3f,\"prepareMs\":%.3f,\"customizeMs1\":%.3f,\"customizeMs2\":%.3f,"
        "\"customizeMs4\":%.3f,\"customizeMs8\":%.3f,\"queryMedianUs\":%.3f,\"queryP95Us\":%.3f,"
        "\"queryRoutedMedianUs\":%.3f,\"queryRoutedP95Us\":%.3f,"
        "\"queryPathMedianUs\":%.3f,\"queryObjectPathMedianUs\":%.3f,\"matrix100Ms\":%.3f}\n",
        n, graph.head.size(), cch.cch_arc_count(), height, order_name.c_str(), order_ms, build_ms, prepare_ms, customize_ms[0],
        customize_ms[1], customize_ms[2], customize_ms[3], query_median, query_p95, routed_median, routed_p95, path_median,
        path_query_median, matrix_ms);
    return 0;
  } catch (const std::exception& e) {
    // Any exception from reading, ordering, building or querying ends here with exit code 1.
    std::fprintf(stderr, "bench_cch: %s\n", e.what());
    return 1;
  }
}
