// The street matrix between coordinates: every cell against a Dijkstra in street units from
// the origin's seeds (with the walk along a shared edge and the zero of equal points), for
// forward and reversed matrices, with and without target buckets.
#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "access/access_fixture.h"
#include "coordinate/coordinate_matrix.h"
#include "street/edge_attachment.h"
#include "street_search/street_cch_fixture.h"

namespace kesu::coordinate {
namespace {

using namespace access::testing;

// Builds the expected matrix row by row, one row per origin. It snaps each point, runs Dijkstra in
// street units from the origin's seeds and takes, for each destination, the cheapest reached seed
// plus that seed's snap distance. Anything past the bound becomes infinity. A same-edge walk
// within the bound may lower a cell, and equal coordinates set it to 0.
std::vector<double> reference_matrix(const street::StreetSnapshot& snapshot, const std::vector<double>& origins,
                                     const std::vector<double>& destinations, double bound) {
  // The coordinates are lon, lat pairs. The snap is dereferenced, so every point here must snap.
  const auto seeds_of = [&](const std::vector<double>& pairs) {
    std::vector<std::vector<street::SnapCandidate>> out;
    for (std::size_t i = 0; i < pairs.size(); i += 2) {
      out.push_back(*street::snap_point(snapshot, street::reciprocal_edge_flags(snapshot), pairs[i], pairs[i + 1]));
    }
    return out;
  };
  const auto o_seeds = seeds_of(origins), d_seeds = seeds_of(destinations);
  const auto arcs = street_search::testing::street_arcs(snapshot, false);
  // The bound is turned into units once, so the cutoff uses the same rounding as the unit sums it
  // is compared with.
  const std::uint32_t limit = street_search::street_distance_units(bound);
  std::vector<double> out;
  for (std::size_t i = 0; i < o_seeds.size(); ++i) {
    std::vector<street_search::StreetCchSource> sources;
    for (const auto& s : o_seeds[i]) sources.push_back({s.node, street_search::street_distance_units(s.distance)});
    const auto dist = street_search::testing::dijkstra_units(arcs, sources);
    const auto p = *street::attach_to_candidate_edge(snapshot, o_seeds[i], origins[2 * i], origins[2 * i + 1]);
    for (std::size_t j = 0; j < d_seeds.size(); ++j) {
      // UINT64_MAX stays when no destination seed was reached, and it exceeds any limit, so the
      // cell becomes infinity.
      std::uint64_t best = UINT64_MAX;
      for (const auto& s : d_seeds[j]) {
        if (dist[s.node] != street_search::kStreetUnreachedUnits) {
          // The sum is widened to 64 bits, so a reached distance plus a seed's units cannot
          // overflow.
          best = std::min<std::uint64_t>(best, std::uint64_t(dist[s.node]) + street_search::street_distance_units(s.distance));
        }
      }
      // Dividing by 10000 turns units back into metres, for example 12345678 units gives
      // 1234.5678.
      double v = best <= limit ? best / 10000.0 : std::numeric_limits<double>::infinity();
      const auto q = *street::attach_to_candidate_edge(snapshot, d_seeds[j], destinations[2 * j], destinations[2 * j + 1]);
      // A walk along an edge the two points share counts only within the bound, and it can only
      // lower the cell.
      if (const auto same = *street::matrix_same_edge_distance(snapshot, p, q); same && *same <= bound) {
        v = std::min(v, *same);
      }
      // Equal coordinates give 0 even where the graph or the bound would give infinity.
      if (origins[2 * i] == destinations[2 * j] && origins[2 * i + 1] == destinations[2 * j + 1]) v = 0;
      out.push_back(v);
    }
  }
  return out;
}

// Six seeded random graphs, each queried in four shapes: 5x4, 40x10, 33x40 and 12x36. These have
// both fewer and more destinations than origins, and the bound is drawn from 200 to 2200 m. Each
// cell must equal the reference exactly.
TEST(StreetMatrix, CellsEqualDijkstraEitherWayRoundWithAndWithoutBuckets) {
  TempDir dir("street-matrix");
  std::mt19937_64 rng(4242);
  std::uniform_real_distribution<double> u(0, 1);
  int finite = 0;
  for (int round = 0; round < 6; ++round) {
    const RandomGraph random = random_graph(rng);
    auto indexed = street_search::testing::indexed_kernel(dir, random.input);
    coordinate::CoordinateKernel& kernel = indexed.kernel;
    ASSERT_TRUE(kernel.street_cch);
    const auto points = [&](std::size_t n) {
      std::vector<double> out;
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t node = random.lattice[std::size_t(u(rng) * random.lattice.size())];
        // About 30% of the points sit exactly on a lattice node, and the rest are moved by up to
        // ±0.0005 in lon and ±0.00035 in lat.
        const double jitter = u(rng) < 0.3 ? 0 : 1;
        out.push_back(random.input.lon[node] + jitter * (u(rng) - 0.5) * 0.001);
        out.push_back(random.input.lat[node] + jitter * (u(rng) - 0.5) * 0.0007);
      }
      return out;
    };
    for (const auto& [o, d] : {std::pair{5, 4}, std::pair{40, 10}, std::pair{33, 40}, std::pair{12, 36}}) {
      StreetMatrixInput in{points(o), points(d), 200 + u(rng) * 2000, std::nullopt};
      // The first destination copies the first origin, so cell 0 always checks the zero of equal
      // points.
      in.destination_coordinates[0] = in.origin_coordinates[0];  // an equal pair
      in.destination_coordinates[1] = in.origin_coordinates[1];
      auto result = route_street_matrix(kernel, in);
      ASSERT_TRUE(result.ok()) << result.error().message;
      const auto expected =
          reference_matrix(*kernel.snapshot, in.origin_coordinates, in.destination_coordinates, in.maximum_distance_m);
      ASSERT_EQ(result->distances_m.size(), expected.size());
      for (std::size_t c = 0; c < expected.size(); ++c) {
        EXPECT_EQ(result->distances_m[c], expected[c]) << "round " << round << " " << o << "x" << d << " cell " << c;
        finite += std::isfinite(expected[c]);
      }
    }
  }
  // More than 500 finite cells keep the exact comparisons from passing on infinities alone.
  EXPECT_GT(finite, 500);
}

TEST(StreetMatrix, PreparedAttachmentsMustMatchTheCoordinates) {
  TempDir dir("street-matrix-prepared");
  std::mt19937_64 rng(7);
  const RandomGraph random = random_graph(rng);
  auto indexed = street_search::testing::indexed_kernel(dir, random.input);
  const double lon = random.input.lon[random.lattice[0]], lat = random.input.lat[random.lattice[0]];
  StreetMatrixInput in{{lon, lat, lon, lat}, {lon, lat}, 500, std::nullopt};
  PreparedMatrixAttachments prepared;
  prepared.origins.resize(2);
  // Two origin attachments but no destination attachment, for one destination point, is refused.
  auto refused = route_street_matrix(indexed.kernel, in, &prepared);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "Prepared Matrix street attachments are inconsistent.");
  prepared.destinations.resize(1);
  auto used = route_street_matrix(indexed.kernel, in, &prepared);
  ASSERT_TRUE(used.ok());
  // One attachment is reused for each of the two origins and the one destination.
  EXPECT_EQ(used->reused_endpoint_snaps, 3u);
  // No seeds anywhere: only the equal points meet.
  EXPECT_EQ(used->distances_m, (std::vector<double>{0, 0}));
  EXPECT_EQ(used->source_candidates, 0u);
}

}  // namespace
}  // namespace kesu::coordinate
