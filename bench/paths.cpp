// Walking path figures on a snapshot converted from an .osm.pbf, its street CCH index built
// and opened: routePath between random points within 3 km (geometry of up to 256 points),
// routeStopTransferPath within 1 km, and materializePath of members reached by an origin
// endpoint query (a profile of members on random streets). Prints readable lines, then one
// JSON object as its last line.
// Usage: bench_paths <roads.osm.pbf> [pair count]
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "cch_figures.h"
#include "coordinate/access_profile.h"
#include "coordinate/coordinate_kernel.h"
#include "coordinate/endpoint_access.h"
#include "coordinate/prepared_opening.h"
#include "coordinate/street_cch_index.h"
#include "coordinate/street_paths.h"
#include "street/geometry.h"
#include "street_snapshot_writer.h"

namespace {

using kesu::bench::Clock;
using kesu::bench::ms_since;
using kesu::bench::percentile;
namespace ss = kesu::street_search;

// Unwraps a Result: an error becomes a std::runtime_error carrying its message, so any failed step
// lands in main's catch (which removes the scratch folder and returns 1); on success the value is
// moved out of r.
template <class T>
T checked(kesu::Result<T> r) {
  if (!r.ok()) throw std::runtime_error(r.error().message);
  return std::move(r).value();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <roads.osm.pbf> [pair count]\n", argv[0]);
    return 2;
  }
  // The pair count defaults to 5000; strtoull gives 0 for text that is not a number, and then none
  // of the timing loops below runs.
  const std::size_t pairs = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 5000;
  // The folder name carries the process id, so two runs at once write to different folders; it is
  // removed on both the success and the failure exit.
  const auto scratch = std::filesystem::temp_directory_path() / ("kesu-bench-paths-" + std::to_string(::getpid()));
  std::filesystem::create_directories(scratch);
  const std::string snapshot_path = (scratch / "roads.snapshot").string();
  const std::string structure_path = (scratch / "street.cch").string();
  const std::string metric_path = (scratch / "street.metric").string();
  try {
    const auto layout = kesu::tools::write_street_snapshot(kesu::tools::street_graph_from_osm(argv[1]), snapshot_path);
    {
      // The builder kernel lives only inside this block, so it is gone before the prepared opening
      // below reads the two files it writes.
      auto builder = checked(kesu::coordinate::new_coordinate_kernel(snapshot_path));
      checked(kesu::coordinate::build_street_cch_index(builder, {structure_path, metric_path, std::nullopt}));
    }
    // Every route, transfer, endpoint and materialize call below goes through this prepared
    // kernel; the snapshot reference and the node arrays are taken from it.
    auto kernel = checked(kesu::coordinate::open_prepared(snapshot_path, {structure_path, metric_path}));
    const auto& snapshot = *kernel.snapshot;
    // Both views are indexed by node id, so lons[v] and lats[v] are the position of node v.
    const auto lons = checked(kesu::street::float64_array_view(snapshot, "nodeLons"));
    const auto lats = checked(kesu::street::float64_array_view(snapshot, "nodeLats"));
    std::printf("snapshot: %llu nodes, %llu edges\n", static_cast<unsigned long long>(layout.node_count),
                static_cast<unsigned long long>(layout.edge_count));

    // The fixed seed draws the same points on every run, so figures from different runs compare
    // like with like.
    std::mt19937_64 rng(2016);
    std::uniform_int_distribution<std::uint32_t> node(0, snapshot.node_count() - 1);
    // Each coordinate is moved by up to 0.0002 degrees, about 22 m of latitude, so the points fall
    // near a node rather than exactly on it.
    std::uniform_real_distribution<double> jitter(-0.0002, 0.0002);
    // haversine_m takes the cosine of the first point's latitude, converted to radians, as its
    // third argument.
    auto metres = [&](std::uint32_t a, std::uint32_t b) {
      return kesu::street::haversine_m(lats[a], lons[a], std::cos(lats[a] * kesu::street::kRadiansPerDegree), lats[b],
                                       lons[b]);
    };
    // A random street point, and one within `radius` metres of it (as the crow flies).
    auto pair_within = [&](double radius) {
      const std::uint32_t a = node(rng);
      std::uint32_t b = node(rng);
      // b is redrawn until it lies within radius of a, giving up after 100000 tries; then the last
      // b is kept even if it is farther away.
      for (int tries = 0; metres(a, b) > radius && tries < 100000; ++tries) b = node(rng);
      // Fields in order: origin lon and lat, destination lon and lat (each jittered), a distance
      // limit of twice the radius (6000 m for the 3 km pairs), and 256, the geometry point limit.
      return ss::StreetPathInput{lons[a] + jitter(rng), lats[a] + jitter(rng), lons[b] + jitter(rng),
                                 lats[b] + jitter(rng),   2 * radius,           256};
    };

    std::vector<double> route_us, transfer_us;
    std::size_t route_found = 0, transfer_found = 0;
    for (std::size_t i = 0; i < pairs; ++i) {
      const auto input = pair_within(3000);
      // Only the call is timed; drawing the pair happens before t0.
      const auto t0 = Clock::now();
      const auto result = checked(kesu::coordinate::route_path(kernel, input));
      // ms_since gives milliseconds; times 1000 stores microseconds.
      route_us.push_back(ms_since(t0) * 1000);
      // found is added as 0 or 1, counting the pairs that got a path.
      route_found += result.found;
    }
    for (std::size_t i = 0; i < pairs; ++i) {
      auto input = pair_within(1000);
      // The 2000 m limit that pair_within sets for a 1 km radius is replaced by 1500 m here.
      input.maximum_distance_m = 1500;
      const auto t0 = Clock::now();
      const auto result = checked(kesu::coordinate::route_stop_transfer_path(kernel, input));
      transfer_us.push_back(ms_since(t0) * 1000);
      transfer_found += result.found;
    }
    std::printf("routePath: %zu pairs within 3 km (%zu found), median %.1f us, p95 %.1f us\n", pairs, route_found,
                percentile(route_us, 0.5), percentile(route_us, 0.95));
    std::printf("routeStopTransferPath: %zu pairs within 1 km (%zu found), median %.1f us, p95 %.1f us\n", pairs,
                transfer_found, percentile(transfer_us, 0.5), percentile(transfer_us, 0.95));

    // Members on 4000 random streets; origin queries of 1 km, then one reached member each.
    kesu::access::AccessProfileInput profile;
    profile.profile_key = "bench";
    // Offsets start at 0, and anchor m adds m + 1, so anchor m owns exactly one slot of
    // anchor_member_indices: for m = 3 the slot runs from offsets[3] = 3 to offsets[4] = 4 and
    // holds member 3.
    profile.anchor_member_offsets.push_back(0);
    for (std::uint32_t m = 0; m < 4000; ++m) {
      const std::uint32_t v = node(rng);
      profile.anchor_lons.push_back(lons[v] + jitter(rng));
      profile.anchor_lats.push_back(lats[v] + jitter(rng));
      profile.anchor_member_indices.push_back(m);
      profile.anchor_member_offsets.push_back(m + 1);
      // Each member sits on the same jittered point as its anchor.
      profile.member_lons.push_back(profile.anchor_lons.back());
      profile.member_lats.push_back(profile.anchor_lats.back());
      profile.member_origin_eligible.push_back(1);
      profile.member_destination_eligible.push_back(1);
    }
    // The profile is set before any endpoint query, since the queries below search for its
    // members.
    checked(kesu::coordinate::set_access_profile(kernel, profile));
    std::vector<double> materialize_us;
    std::size_t points = 0;
    // One query for every five pairs, 1000 with the default count.
    for (std::size_t i = 0; i < pairs / 5; ++i) {
      const std::uint32_t v = node(rng);
      const auto access = checked(kesu::coordinate::route_endpoint(
          kernel, {lons[v] + jitter(rng), lats[v] + jitter(rng), 1000, {}, {}, {}, "origin", true}));
      // The hit members are read from the kernel's origin frontier, which the route_endpoint call
      // just above fills; the access's query token ties the materialize call to that query.
      const auto& hits = kernel.origin_frontier->hit_members;
      // Queries that reach no member are skipped, so fewer than pairs / 5 timings may be kept.
      if (hits.empty()) continue;
      // One reached member is picked uniformly at random.
      const std::uint32_t member = hits[std::uniform_int_distribution<std::size_t>(0, hits.size() - 1)(rng)];
      const auto t0 = Clock::now();
      const auto coordinates =
          checked(kesu::coordinate::materialize_path(kernel, {access.query_token, "origin", member, 256}));
      materialize_us.push_back(ms_since(t0) * 1000);
      // The coordinates are flat, two values per point, so size / 2 counts points.
      points += coordinates.size() / 2;
    }
    std::printf("materializePath: %zu member walks (%.1f points on average), median %.1f us, p95 %.1f us\n",
                materialize_us.size(), materialize_us.empty() ? 0.0 : double(points) / materialize_us.size(),
                percentile(materialize_us, 0.5), percentile(materialize_us, 0.95));
    // This JSON object is the last line printed.
    std::printf("{\"routePathMedianUs\":%.3f,\"routePathP95Us\":%.3f,\"transferPathMedianUs\":%.3f,"
                "\"materializeMedianUs\":%.3f}\n",
                percentile(route_us, 0.5), percentile(route_us, 0.95), percentile(transfer_us, 0.5),
                percentile(materialize_us, 0.5));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_paths: %s\n", e.what());
    std::filesystem::remove_all(scratch);
    return 1;
  }
  std::filesystem::remove_all(scratch);
  return 0;
}
