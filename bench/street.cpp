// Street network figures on a snapshot converted from an .osm.pbf: the first kernel opening
// in the process (map, full checks, long-edge index), a second kernel sharing it, and one-thread
// snapping of graph nodes moved up to 150 m. Prints readable lines, then one JSON object as its
// last line.
// Usage: bench_street <file.osm.pbf> [snap count]
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "access/endpoint_pool.h"
#include "cch_figures.h"
#include "street/coordinate_kernel.h"
#include "street/snapshot_loading.h"
#include "street_snapshot_writer.h"

namespace {

using kesu::bench::Clock;
using kesu::bench::ms_since;
using kesu::bench::percentile;

// Asks the system to drop the file's cached pages, so the next read comes from the disk.
void evict_page_cache(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd >= 0) {
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <file.osm.pbf> [snap count]\n", argv[0]);
    return 2;
  }
  const std::size_t snaps = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100000;
  const std::string snapshot_path =
      (std::filesystem::temp_directory_path() / ("kesu-bench-street-" + std::to_string(::getpid()) + ".snapshot"))
          .string();
  try {
    auto t0 = Clock::now();
    const kesu::tools::StreetSnapshotLayout layout =
        kesu::tools::write_street_snapshot(kesu::tools::street_graph_from_osm(argv[1]), snapshot_path);
    std::printf("snapshot: %llu nodes, %llu edges, %llu bytes (converted in %.1f ms)\n",
                static_cast<unsigned long long>(layout.node_count), static_cast<unsigned long long>(layout.edge_count),
                static_cast<unsigned long long>(layout.bytes), ms_since(t0));
    (void)kesu::access::endpoint_access_pool();  // made once per process, not per kernel

    // The first kernel of the process pays the load; the file's pages are cached as usual.
    t0 = Clock::now();
    auto first = kesu::street::new_coordinate_kernel(snapshot_path);
    const double open_cold_ms = ms_since(t0);
    if (!first.ok()) throw std::runtime_error(first.error().message);
    // Further kernels on the same file share the first one's snapshot (median of 21).
    std::vector<double> shared_us;
    for (int r = 0; r < 21; ++r) {
      t0 = Clock::now();
      auto second = kesu::street::new_coordinate_kernel(snapshot_path);
      shared_us.push_back(ms_since(t0) * 1000);
      if (!second.ok() || second->snapshot != first->snapshot) throw std::runtime_error("second kernel not shared");
    }
    const double open_shared_us = percentile(shared_us, 0.5);
    std::printf("open: first kernel %.2f ms, second kernel (shared) %.1f us\n", open_cold_ms, open_shared_us);

    // The same load with the pages dropped from the cache first (best effort).
    std::vector<double> disk_ms, load_ms;
    {
      auto released = std::move(first).value();
    }
    for (int r = 0; r < 5; ++r) {
      t0 = Clock::now();
      auto again = kesu::street::load_street_snapshot(snapshot_path);
      load_ms.push_back(ms_since(t0));
    }
    for (int r = 0; r < 3; ++r) {
      evict_page_cache(snapshot_path);
      t0 = Clock::now();
      auto again = kesu::street::load_street_snapshot(snapshot_path);
      disk_ms.push_back(ms_since(t0));
    }
    std::printf("load alone: median %.2f ms warm, %.2f ms after dropping the cached pages\n",
                percentile(load_ms, 0.5), percentile(disk_ms, 0.5));

    auto kernel = kesu::street::new_coordinate_kernel(snapshot_path);
    if (!kernel.ok()) throw std::runtime_error(kernel.error().message);
    const kesu::street::StreetSnapshot& s = *kernel->snapshot;
    const auto lats = *kesu::street::float64_array_view(s, "nodeLats");
    const auto lons = *kesu::street::float64_array_view(s, "nodeLons");
    std::mt19937_64 rng(12345);
    std::uniform_real_distribution<double> unit(0, 1);
    std::vector<std::pair<double, double>> points(snaps);
    for (auto& [lon, lat] : points) {
      const auto n = static_cast<std::size_t>(unit(rng) * s.node_count());
      const double r = unit(rng) * 150, angle = unit(rng) * 2 * 3.14159265358979;
      lat = lats[n] + r * std::sin(angle) / 111195.0;
      lon = lons[n] + r * std::cos(angle) / (111195.0 * std::cos(lats[n] * 3.14159265358979 / 180));
    }
    kesu::street::SnapScratch& scratch = kernel->origin_snap_scratch;
    const auto flags = kesu::street::reciprocal_edge_flags(s);
    std::vector<double> times(snaps);
    std::size_t edge_snaps = 0, empty = 0;
    const auto all = Clock::now();
    for (std::size_t i = 0; i < snaps; ++i) {
      const auto start = Clock::now();
      auto r = kesu::street::snap_coordinate(s, flags, scratch, nullptr, points[i].first, points[i].second);
      times[i] = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
      edge_snaps += r.ok() && r->projection.has_value();
      empty += r.ok() && r->candidates.empty();
    }
    const double total_s = ms_since(all) / 1000;
    const double median = percentile(times, 0.5), p99 = percentile(times, 0.99);
    const double per_second = static_cast<double>(snaps) / total_s;
    std::printf("snap: %zu points, median %.2f us, p99 %.2f us, %.0f per second (%zu edge snaps, %zu empty)\n", snaps,
                median, p99, per_second, edge_snaps, empty);

    std::printf(
        "{\"nodes\":%llu,\"edges\":%llu,\"snapshotBytes\":%llu,\"openColdMs\":%.3f,\"openSharedUs\":%.3f,"
        "\"loadPageCacheColdMs\":%.3f,\"snapMedianUs\":%.3f,\"snapP99Us\":%.3f,\"snapsPerSecond\":%.0f}\n",
        static_cast<unsigned long long>(layout.node_count), static_cast<unsigned long long>(layout.edge_count),
        static_cast<unsigned long long>(layout.bytes), open_cold_ms, open_shared_us, percentile(disk_ms, 0.5), median,
        p99, per_second);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_street: %s\n", e.what());
    std::filesystem::remove(snapshot_path);
    return 1;
  }
  std::filesystem::remove(snapshot_path);
  return 0;
}
