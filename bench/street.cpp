// Street network figures on a snapshot converted from an .osm.pbf: the first kernel opening
// in the process (map, full checks, long-edge index), further kernels sharing it, one-thread
// snapping of graph nodes moved up to 150 m, and the prepared opening of the snapshot with its
// street index (written here with the index tool) against the two loads alone. Prints readable
// lines, then one JSON object as its last line.
// Usage: bench_street <file.osm.pbf> [snap count]
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "cch_figures.h"
#include "checked.h"
#include "common/worker_pool.h"
#include "coordinate/coordinate_kernel.h"
#include "coordinate/prepared_opening.h"
#include "street/snapshot_loading.h"
#include "street_cch_files.h"
#include "street_snapshot_writer.h"

namespace {

using kesu::bench::checked;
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

// The median of `runs` timings of `body` in milliseconds, with nothing of the files kept alive
// between runs (so every load maps and checks them anew).
template <class F>
double median_cold_ms(int runs, F&& body) {
  std::vector<double> times;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = Clock::now();
    auto kept = body();
    times.push_back(ms_since(t0));
  }
  return percentile(times, 0.5);
}

struct SnapFigures {
  double median_us = 0, p99_us = 0, per_second = 0;
};

SnapFigures measure_snaps(const std::string& snapshot_path, std::size_t count) {
  kesu::coordinate::CoordinateKernel kernel = checked(kesu::coordinate::new_coordinate_kernel(snapshot_path));
  const kesu::street::StreetSnapshot& s = *kernel.snapshot;
  const auto lats = checked(kesu::street::float64_array_view(s, "nodeLats"));
  const auto lons = checked(kesu::street::float64_array_view(s, "nodeLons"));
  std::mt19937_64 rng(12345);
  std::uniform_real_distribution<double> unit(0, 1);
  std::vector<std::pair<double, double>> points(count);
  for (auto& [lon, lat] : points) {
    const auto n = static_cast<std::size_t>(unit(rng) * s.node_count());
    const double r = unit(rng) * 150, angle = unit(rng) * 2 * 3.14159265358979;
    lat = lats[n] + r * std::sin(angle) / 111195.0;
    lon = lons[n] + r * std::cos(angle) / (111195.0 * std::cos(lats[n] * 3.14159265358979 / 180));
  }
  const auto flags = kesu::street::reciprocal_edge_flags(s);
  std::vector<double> times(count);
  std::size_t edge_snaps = 0, empty = 0;
  const auto all = Clock::now();
  for (std::size_t i = 0; i < count; ++i) {
    const auto start = Clock::now();
    auto r = kesu::street::snap_coordinate(s, flags, kernel.origin_snap_scratch, nullptr, points[i].first,
                                           points[i].second);
    times[i] = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    edge_snaps += r.ok() && r->projection.has_value();
    empty += r.ok() && r->candidates.empty();
  }
  SnapFigures f{percentile(times, 0.5), percentile(times, 0.99), static_cast<double>(count) / (ms_since(all) / 1000)};
  std::printf("snap: %zu points, median %.2f us, p99 %.2f us, %.0f per second (%zu edge snaps, %zu empty)\n", count,
              f.median_us, f.p99_us, f.per_second, edge_snaps, empty);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <file.osm.pbf> [snap count]\n", argv[0]);
    return 2;
  }
  const std::size_t snaps = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100000;
  const std::string base =
      (std::filesystem::temp_directory_path() / ("kesu-bench-street-" + std::to_string(::getpid()))).string();
  const std::string snapshot_path = base + ".snapshot", structure_path = base + ".structure",
                    metric_path = base + ".metric";
  auto remove_files = [&] {
    for (const std::string& f : {snapshot_path, structure_path, metric_path}) std::filesystem::remove(f);
  };
  try {
    auto t0 = Clock::now();
    const kesu::tools::StreetSnapshotLayout layout =
        kesu::tools::write_street_snapshot(kesu::tools::street_graph_from_osm(argv[1]), snapshot_path);
    std::printf("snapshot: %llu nodes, %llu edges, %llu bytes (converted in %.1f ms)\n",
                static_cast<unsigned long long>(layout.node_count), static_cast<unsigned long long>(layout.edge_count),
                static_cast<unsigned long long>(layout.bytes), ms_since(t0));
    (void)kesu::endpoint_access_pool();  // made once per process, not per kernel

    // The first kernel of the process pays the load (the file's pages cached as usual); further
    // kernels on the same file share it (median of 21).
    double open_cold_ms = 0, open_shared_us = 0;
    {
      t0 = Clock::now();
      const kesu::coordinate::CoordinateKernel first = checked(kesu::coordinate::new_coordinate_kernel(snapshot_path));
      open_cold_ms = ms_since(t0);
      std::vector<double> shared_us;
      for (int r = 0; r < 21; ++r) {
        t0 = Clock::now();
        auto second = checked(kesu::coordinate::new_coordinate_kernel(snapshot_path));
        shared_us.push_back(ms_since(t0) * 1000);
        if (second.snapshot != first.snapshot) throw std::runtime_error("second kernel not shared");
      }
      open_shared_us = percentile(shared_us, 0.5);
    }
    std::printf("open: first kernel %.2f ms, second kernel (shared) %.1f us\n", open_cold_ms, open_shared_us);
    const double load_ms =
        median_cold_ms(5, [&] { return checked(kesu::street::load_street_snapshot(snapshot_path)); });
    const double disk_ms = median_cold_ms(3, [&] {
      evict_page_cache(snapshot_path);
      return checked(kesu::street::load_street_snapshot(snapshot_path));
    });
    std::printf("load alone: median %.2f ms warm, %.2f ms after dropping the cached pages\n", load_ms, disk_ms);

    const SnapFigures snap = measure_snaps(snapshot_path, snaps);

    t0 = Clock::now();
    const kesu::tools::StreetCchFiles files =
        kesu::tools::write_street_cch_files(snapshot_path, structure_path, metric_path);
    std::printf("index: %u nodes, %u cch arcs (written in %.1f ms)\n", files.node_count, files.cch_arc_count,
                ms_since(t0));
    const kesu::street_search::StreetCchLoadInput index{structure_path, metric_path};
    const double snapshot_ms =
        median_cold_ms(7, [&] { return checked(kesu::street::load_street_snapshot(snapshot_path)); });
    const double index_ms =
        median_cold_ms(7, [&] { return checked(kesu::street_search::load_shared_street_cch(index)); });
    const double prepared_cold_ms =
        median_cold_ms(7, [&] { return checked(kesu::coordinate::open_prepared(snapshot_path, index)); });
    double prepared_shared_us = 0;
    {
      const kesu::coordinate::CoordinateKernel holder = checked(kesu::coordinate::open_prepared(snapshot_path, index));
      prepared_shared_us =
          median_cold_ms(21, [&] { return checked(kesu::coordinate::open_prepared(snapshot_path, index)); }) * 1000;
    }
    std::printf(
        "openPrepared: %.2f ms with nothing shared (snapshot alone %.2f ms, index alone %.2f ms), %.1f us shared\n",
        prepared_cold_ms, snapshot_ms, index_ms, prepared_shared_us);

    std::printf(
        "{\"nodes\":%llu,\"edges\":%llu,\"snapshotBytes\":%llu,\"openColdMs\":%.3f,\"openSharedUs\":%.3f,"
        "\"loadPageCacheColdMs\":%.3f,\"snapMedianUs\":%.3f,\"snapP99Us\":%.3f,\"snapsPerSecond\":%.0f,"
        "\"openPreparedColdMs\":%.3f,\"openPreparedSharedUs\":%.3f,\"snapshotLoadMs\":%.3f,\"indexLoadMs\":%.3f}\n",
        static_cast<unsigned long long>(layout.node_count), static_cast<unsigned long long>(layout.edge_count),
        static_cast<unsigned long long>(layout.bytes), open_cold_ms, open_shared_us, disk_ms, snap.median_us,
        snap.p99_us, snap.per_second, prepared_cold_ms, prepared_shared_us, snapshot_ms, index_ms);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_street: %s\n", e.what());
    remove_files();
    return 1;
  }
  remove_files();
  return 0;
}
