// Terminal access figures. First a crafted star: one overlay hub with 2,000 to 128,000 two-way
// spokes within 150 m, the attachment search from points beside the hub (every spoke is near,
// so every spoke edge is weighed). Then, given an .osm.pbf, its streets without footways as the
// snapshot and its footways as the overlay (written with the overlay tool): configureTerminalAccess
// loading and checking the file (nothing shared) and sharing a live graph, and the attachment
// search from points up to about 150 m from overlay nodes, walking up to 1000 m to the streets.
// Prints readable lines, then one JSON object as its last line.
// Usage: bench_terminal_access [file.osm.pbf [attachment count]]
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "access/terminal_access.h"
#include "access/terminal_configuration.h"
#include "cch_figures.h"
#include "checked.h"
#include "coordinate/coordinate_kernel.h"
#include "coordinate/terminal_access.h"
#include "street/snapshot_loading.h"
#include "terminal_overlay.h"

using kesu::bench::checked;
using kesu::bench::Clock;
using kesu::bench::ms_since;
using kesu::bench::percentile;

namespace {

// The star's hub; the crafted streets lie 1000 m and 1400 m east of it.
constexpr double kLon0 = 8.47, kLat0 = 49.48;
constexpr double kMetresPerDegreeLat = 110574;
// Degrees of longitude shrink with the cosine of latitude: at 49.48 degrees one degree is about
// 72,300 m.
const double kMetresPerDegreeLon = 111320 * std::cos(kLat0 * 3.14159265358979323846 / 180);

// The median attachment time in ms on a star of `spokes` spokes around a hub at (kLon0, kLat0)
// over `snapshot` (whose streets lie 1 km away, so its snap candidates never win).
double star_attachment_ms(const kesu::street::StreetSnapshot& snapshot, std::uint32_t spokes) {
  kesu::access::TerminalAccessFile file;
  file.schema_version = kesu::access::kTerminalAccessSchema;
  // The file's public counts are copied from the snapshot the graph is built over.
  file.public_node_count = snapshot.node_count();
  file.public_edge_count = snapshot.edge_count();
  file.boundary_components = {0};
  // Seeded with the spoke count, so each star size draws the same spokes on every run.
  std::mt19937_64 rng(spokes);
  std::uniform_real_distribution<double> unit(0, 1);
  // Node 0 is the hub; spoke i is node i.
  file.node_lons.push_back(kLon0);
  file.node_lats.push_back(kLat0);
  for (std::uint32_t i = 1; i <= spokes; ++i) {
    // r lies between 10 and 150 m; the square root spreads spoke ends evenly over the ring's area
    // rather than bunching them near the hub (u = 0.25 gives r = 80 m).
    const double r = 10 + 140 * std::sqrt(unit(rng)), angle = unit(rng) * 2 * 3.14159265358979323846;
    file.node_lons.push_back(kLon0 + r * std::cos(angle) / kMetresPerDegreeLon);
    file.node_lats.push_back(kLat0 + r * std::sin(angle) / kMetresPerDegreeLat);
    // Each spoke gets two directed edges of length r, one outward and one back, so 2000 spokes
    // make 4000 edges.
    for (const auto& [from, to] : {std::pair{0u, i}, std::pair{i, 0u}}) {
      file.edge_sources.push_back(from);
      file.edge_targets.push_back(to);
      file.edge_distances_m.push_back(r);
    }
  }
  // public_nodes gets one entry per overlay node, hub included, each set to kNoTerminalNode.
  file.public_nodes.assign(file.node_lons.size(), kesu::street::kNoTerminalNode);
  const auto graph = checked(kesu::access::build_terminal_access_graph(snapshot, std::move(file)));
  std::vector<double> times;
  for (int run = 0; run < 7; ++run) {
    // The query point lies within 20 m of the hub on each axis, since (u - 0.5) times 40 spans -20
    // to 20 m.
    const double lon = kLon0 + (unit(rng) - 0.5) * 40 / kMetresPerDegreeLon;
    const double lat = kLat0 + (unit(rng) - 0.5) * 40 / kMetresPerDegreeLat;
    const auto start = Clock::now();
    // Called with no snap candidates, 0, a walking limit of 1000 m and the point.
    auto a = checked(kesu::access::attach_through_terminal_access(*graph, snapshot, {}, 0, lon, lat, 1000));
    times.push_back(ms_since(start));
    // More labels than spokes means at least spokes + 1, the hub and every spoke end; fewer
    // throws.
    if (!a || a->labels.size() <= spokes) throw std::runtime_error("the star was not searched through");
  }
  return percentile(times, 0.5);
}

}  // namespace

int main(int argc, char** argv) {
  // The attachment count is the second argument, defaulting to 20000; with no arguments only the
  // star runs.
  const std::size_t count = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 20000;
  const std::string base =
      (std::filesystem::temp_directory_path() / ("kesu-bench-terminal-" + std::to_string(::getpid()))).string();
  // Both paths carry the process id and are removed on each exit.
  const std::string snapshot_path = base + ".snapshot", overlay_path = base + ".overlay.json";
  auto remove_files = [&] {
    for (const std::string& f : {snapshot_path, overlay_path}) std::filesystem::remove(f);
  };
  try {
    std::string star_json;
    {
      // Two street nodes 1000 m and 1400 m east of the hub, joined both ways by 400 m edges.
      kesu::tools::StreetGraphInput streets;
      streets.lon = {kLon0 + 1000 / kMetresPerDegreeLon, kLon0 + 1400 / kMetresPerDegreeLon};
      streets.lat = {kLat0, kLat0};
      streets.edges = {{0, 1, 400, -1}, {1, 0, 400, -1}};
      kesu::tools::write_street_snapshot(streets, snapshot_path);
      const auto snapshot = checked(kesu::street::load_street_snapshot(snapshot_path));
      // Four star sizes, each four times the last.
      for (const std::uint32_t spokes : {2000u, 8000u, 32000u, 128000u}) {
        const double ms = star_attachment_ms(*snapshot, spokes);
        std::printf("star of %u two-way spokes: attach median %.3f ms\n", spokes, ms);
        char figure[64];
        // A comma goes before every entry but the first, giving "2000":t1,"8000":t2 and so on.
        std::snprintf(figure, sizeof figure, "%s\"%u\":%.3f", star_json.empty() ? "" : ",", spokes, ms);
        star_json += figure;
      }
    }
    // Wrapped as one JSON member so it can open either final object.
    star_json = "\"starAttachMedianMs\":{" + star_json + "}";
    // Without an .osm.pbf only the star figures are printed, and the run ends with exit code 0.
    if (argc < 2) {
      std::printf("{%s}\n", star_json.c_str());
      remove_files();
      return 0;
    }

    const kesu::tools::TerminalOverlaySource source = kesu::tools::read_terminal_overlay_source(argv[1]);
    // The real streets are written over the crafted snapshot at the same path.
    const kesu::tools::StreetSnapshotLayout layout = kesu::tools::write_street_snapshot(source.streets, snapshot_path);
    kesu::coordinate::CoordinateKernel kernel = checked(kesu::coordinate::new_coordinate_kernel(snapshot_path));
    const kesu::street::StreetSnapshot& s = *kernel.snapshot;
    kesu::tools::TerminalOverlaySummary summary;
    {
      std::ofstream out(overlay_path, std::ios::binary);
      // The overlay is written with the count of componentLengthKm entries; summary is filled for
      // the printed line.
      out << kesu::tools::terminal_overlay_json(
          source, layout, checked(kesu::street::float64_array_view(s, "componentLengthKm")).size(), &summary);
    }
    const auto overlay_bytes = std::filesystem::file_size(overlay_path);
    std::printf("streets: %llu nodes, %llu edges; overlay: %llu nodes (%llu twins), %llu edges, %llu bytes\n",
                static_cast<unsigned long long>(layout.node_count), static_cast<unsigned long long>(layout.edge_count),
                static_cast<unsigned long long>(summary.overlay_nodes), static_cast<unsigned long long>(summary.twins),
                static_cast<unsigned long long>(summary.overlay_edges), static_cast<unsigned long long>(overlay_bytes));

    // A load each time: the previous graph dies with the kernel's reference, so the registry misses.
    const double configure_ms = kesu::bench::median_ms(9, [&] {
      // Dropping the kernel's reference before each configure makes every run load and check the
      // file again.
      kernel.terminal_access_graph.reset();
      checked(kesu::coordinate::configure_terminal_access(kernel, overlay_path));
    });
    // A second kernel on the same snapshot; while kernel still holds its graph, configuring this
    // one shares it.
    kesu::coordinate::CoordinateKernel other = checked(kesu::coordinate::new_coordinate_kernel(snapshot_path));
    const double shared_us = kesu::bench::median_ms(21, [&] {
                               checked(kesu::coordinate::configure_terminal_access(other, overlay_path));
                             }) * 1000;
    // Sharing is checked by pointer identity after the timed runs.
    if (other.terminal_access_graph != kernel.terminal_access_graph) throw std::runtime_error("graph not shared");
    std::printf("configureTerminalAccess: %.3f ms reading and checking the file, %.2f us sharing a live graph\n",
                configure_ms, shared_us);

    const kesu::street::TerminalAccessGraph& graph = *kernel.terminal_access_graph;
    // An empty overlay throws here, before the modulo by overlay_count below.
    if (graph.overlay_count() == 0) throw std::runtime_error("the extract has no footways to make an overlay of");
    std::mt19937_64 rng(4242);
    std::uniform_real_distribution<double> unit(0, 1);
    std::vector<double> times(count);
    std::size_t attached = 0, reached = 0, labels = 0;
    const auto flags = kesu::street::reciprocal_edge_flags(s);
    for (std::size_t i = 0; i < count; ++i) {
      // A random overlay node; the modulo leans very slightly toward low ids.
      const auto near = static_cast<std::uint32_t>(rng() % graph.overlay_count());
      // The point is moved by up to 0.0015 degrees of longitude and 0.001 of latitude from that
      // node.
      const double lon = graph.overlay_lons[near] + (unit(rng) - 0.5) * 0.003;
      const double lat = graph.overlay_lats[near] + (unit(rng) - 0.5) * 0.002;
      // Snapping is done before start, so only the attachment is timed.
      const auto candidates = checked(kesu::street::snap_point(s, flags, lon, lat));
      const auto start = Clock::now();
      auto a = checked(kesu::access::attach_through_terminal_access(graph, s, candidates,
                                                                    static_cast<std::uint8_t>(i % 2), lon, lat, 1000));
      times[i] = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
      // An empty result is not counted; reached and labels are summed only over attached points.
      if (a) {
        ++attached;
        reached += !a->reached.empty();
        labels += a->labels.size();
      }
    }
    const double median_us = percentile(times, 0.5), p95_us = percentile(times, 0.95);
    std::printf("attach: %zu points, median %.2f us, p95 %.2f us (%zu attached, %zu reaching streets, %.0f labels each)\n",
                count, median_us, p95_us, attached, reached,
                attached ? static_cast<double>(labels) / static_cast<double>(attached) : 0.0);
    // The star figures open the object, and this JSON object is the last line.
    std::printf(
        "{%s,\"streetNodes\":%llu,\"overlayNodes\":%llu,\"overlayEdges\":%llu,\"overlayBytes\":%llu,"
        "\"configureMs\":%.3f,\"configureSharedUs\":%.3f,\"attachMedianUs\":%.3f,\"attachP95Us\":%.3f}\n",
        star_json.c_str(), static_cast<unsigned long long>(layout.node_count),
        static_cast<unsigned long long>(summary.overlay_nodes),
        static_cast<unsigned long long>(summary.overlay_edges), static_cast<unsigned long long>(overlay_bytes),
        configure_ms, shared_us, median_us, p95_us);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_terminal_access: %s\n", e.what());
    remove_files();
    return 1;
  }
  remove_files();
  return 0;
}
