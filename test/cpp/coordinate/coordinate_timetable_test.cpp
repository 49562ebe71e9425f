// The transit queries from coordinates on seeded random streets and timetables: the scalar
// query, the one-to-many query and the transit matrix give what the timetable scans give when
// fed by hand with the same access, through every shape of the scalar answer (full, compact,
// dominated, latest-departure first).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <random>

#include "access/access_fixture.h"
#include "coordinate/access_profile.h"
#include "coordinate/coordinate_matrix.h"
#include "coordinate/coordinate_timetable.h"
#include "street_search/street_cch_fixture.h"
#include "timetable/many_scan.h"
#include "timetable/matrix.h"
#include "timetable/scalar_scan.h"
#include "timetable_scans/random_timetable.h"

namespace kesu::coordinate {
namespace {

using namespace access::testing;
using access::EndpointAccess;

struct Groups {
  std::vector<std::uint32_t> offsets{0}, stops;
  std::vector<double> seconds;
};

void add_group(Groups& g, const EndpointAccess& a, std::span<const std::uint32_t> member_stops) {
  append_projected_candidates(a, member_stops, g.stops, g.seconds, nullptr);
  g.offsets.push_back(static_cast<std::uint32_t>(g.stops.size()));
}

constexpr double kInfinity = std::numeric_limits<double>::infinity();

TEST(CoordinateTimetable, QueriesEqualTheScansFedWithTheirAccess) {
  TempDir dir("coordinate-timetable");
  std::mt19937_64 rng(1912);
  std::uniform_real_distribution<double> u(0, 1);
  int ready = 0, compact = 0, dominated = 0, cells_past_horizon = 0;
  for (int round = 0; round < 16; ++round) {
    const RandomGraph random = random_graph(rng);
    auto indexed = street_search::testing::indexed_kernel(dir, random.input);
    coordinate::CoordinateKernel& kernel = indexed.kernel;
    std::vector<std::pair<double, double>> points;
    for (const std::uint32_t n : random.lattice) points.push_back({random.input.lon[n], random.input.lat[n]});
    ASSERT_TRUE(set_access_profile(kernel, profile_at(points)).ok());
    const auto raw = timetable::testing::random_case(round + 7).timetable;
    timetable::TimetableKernel tt = timetable::testing::build(raw);
    std::vector<std::uint32_t> member_stops;
    for (std::size_t m = 0; m < points.size(); ++m) {
      member_stops.push_back(u(rng) < 0.15 ? kNoTimetableStop : std::uint32_t(u(rng) * raw.stopCount));
    }
    const Column<std::uint32_t> stops_column = Column<std::uint32_t>::owned(member_stops);
    auto point = [&] {
      const auto [lon, lat] = points[std::size_t(u(rng) * points.size())];
      return std::pair{lon + (u(rng) - 0.5) * 0.001, lat + (u(rng) - 0.5) * 0.0007};
    };

    for (int q = 0; q < 16; ++q) {
      const auto [o, d] = std::pair{point(), point()};
      CoordinateTimetableInput in;
      in.endpoints.origin_lon = o.first, in.endpoints.origin_lat = o.second, in.endpoints.destination_lon = d.first, in.endpoints.destination_lat = d.second;
      in.endpoints.maximum_walk_m = 200 + u(rng) * 800;
      in.member_timetable_stops = stops_column;
      in.departure = 0;
      in.horizon = 4000;
      in.retain_full_frontier = u(rng) < 0.3;
      in.enable_direct_walk_dominance = u(rng) < 0.5;
      if (u(rng) < 0.3) in.arrive_by_earliest = 0, in.arrive_by_deadline = 4000;
      auto result = route_endpoints_timetable_scalar(kernel, tt, in);
      ASSERT_TRUE(result.ok()) << result.error().message;
      compact += result->compact_frontier;
      dominated += result->direct_walk_access_dominates;
      if (result->compact_frontier) {
        EXPECT_EQ(result->compact_endpoints->origin_values.size(), 10u);
        EXPECT_EQ(*result->timetable->bestDestinationIndex, 0u);
      }
      if (!result->endpoints || !result->timetable || result->arrive_by) continue;
      // The same journey from the access columns, numbered as routeEndpoints numbered them.
      timetable::TimetableQueryInput by_hand;
      append_projected_candidates(result->endpoints->origin.access, member_stops, by_hand.originStops,
                                  by_hand.originWalkSeconds, &by_hand.originCandidateIndices);
      append_projected_candidates(result->endpoints->destination.access, member_stops, by_hand.destinationStops,
                                  by_hand.destinationWalkSeconds, &by_hand.destinationCandidateIndices);
      by_hand.horizon = 4000;
      by_hand.allowPostRideTransfers = false;
      auto expected = timetable::route_scalar_csa(tt, by_hand);
      ASSERT_TRUE(expected.ok());
      EXPECT_EQ(result->timetable->status, expected->status);
      EXPECT_EQ(result->timetable->bestArrival, expected->bestArrival);
      EXPECT_EQ(result->timetable->chainTripOrCandidate, expected->chainTripOrCandidate);
      ready += expected->status == timetable::kStatusReady;
    }

    // One-to-many to every stop, and a 3 x 3 matrix with a repeated coordinate.
    const auto o = point();
    CoordinateTimetableManyInput many;
    many.origin_lon = o.first, many.origin_lat = o.second, many.maximum_walk_m = 800;
    many.member_timetable_stops = stops_column;
    std::vector<std::uint32_t> all(raw.stopCount);
    for (std::uint32_t s = 0; s < raw.stopCount; ++s) all[s] = s;
    many.target_timetable_stops = Column<std::uint32_t>::owned(all);
    many.horizon = 4000;
    auto answer = route_endpoint_timetable_many(kernel, tt, many);
    ASSERT_TRUE(answer.ok()) << answer.error().message;
    Groups origin;
    add_group(origin, answer->access.role.access, member_stops);
    timetable::TimetableManyQueryInput many_by_hand;
    many_by_hand.originStops = origin.stops;
    many_by_hand.originWalkSeconds = origin.seconds;
    for (std::uint32_t s = 0; s <= raw.stopCount; ++s) many_by_hand.destinationOffsets.push_back(s);
    many_by_hand.destinationStops = all;
    many_by_hand.destinationWalkSeconds.assign(all.size(), 0);
    many_by_hand.horizon = 4000;
    // As the scan answers, but for a stop reached only past the horizon (by a walk between
    // stops after the last ride): none by then.
    std::vector<double> by_horizon = timetable::route_many_csa(tt, many_by_hand)->bestArrivals;
    for (double& arrival : by_horizon) arrival = arrival > 4000 ? kInfinity : arrival;
    EXPECT_EQ(answer->timetable.bestArrivals, by_horizon);

    const auto a = point(), b = point(), c = point();
    CoordinateTimetableMatrixInput matrix;
    matrix.origin_coordinates = {a.first, a.second, b.first, b.second, a.first, a.second};
    matrix.destination_coordinates = {c.first, c.second, b.first, b.second, a.first, a.second};
    matrix.maximum_walk_m = 800;
    matrix.member_timetable_stops = stops_column;
    matrix.include_journeys = true;
    matrix.direct_walk_maximum_m = 600;
    Groups from, to;
    for (const auto* pairs : {&matrix.origin_coordinates, &matrix.destination_coordinates}) {
      const bool origins = pairs == &matrix.origin_coordinates;
      for (std::size_t i = 0; i < pairs->size(); i += 2) {
        auto access = route_endpoint(kernel, {(*pairs)[i], (*pairs)[i + 1], 800, {}, {}, {}, origins ? "origin" : "destination", true});
        ASSERT_TRUE(access.ok());
        add_group(origins ? from : to, access->role.access, member_stops);
      }
    }
    // A horizon no arrival comes near, and one among the rides' arrivals.
    for (const double horizon : {4000.0, 20 + std::floor(u(rng) * 40)}) {
      matrix.horizon = horizon;
      auto table = route_endpoints_timetable_matrix(kernel, tt, matrix);
      ASSERT_TRUE(table.ok()) << table.error().message;
      timetable::TimetableMatrixQueryInput matrix_by_hand{from.offsets, from.stops, from.seconds, {false, false, false},
                                                          to.offsets, to.stops, to.seconds, 0, horizon, false,
                                                          std::vector<bool>{false, false, false}, std::nullopt, true};
      auto expected = timetable::route_matrix_csa(tt, matrix_by_hand);
      ASSERT_TRUE(expected.ok());
      // As the scan answers, but for a cell reached only past the horizon (by the walk from the
      // last stop to the destination point): none by then, and no journey.
      for (std::size_t cell = 0; cell < expected->times.size(); ++cell) {
        const bool past = std::isfinite(expected->times[cell]) && expected->times[cell] > horizon;
        cells_past_horizon += past;
        EXPECT_EQ(table->timetable.times[cell], past ? kInfinity : expected->times[cell]);
        EXPECT_EQ((*table->timetable.journeys)[cell].has_value(), std::isfinite(table->timetable.times[cell]));
      }
      ASSERT_TRUE(table->direct_walk);
      EXPECT_EQ(table->direct_walk->reused_endpoint_snaps, 6u);
      EXPECT_EQ(table->direct_walk->distances_m[2 * 3 + 2], 0);  // a to a
    }
  }
  EXPECT_GT(ready, 5);
  EXPECT_GT(compact + dominated, 2);
  EXPECT_GT(cells_past_horizon, 5);
}

// A two-way street of 73 m west to east, between nodes 0 and 1.
LoadedGraph two_node_street(const TempDir& dir) {
  tools::StreetGraphInput streets;
  streets.lon = {8.40, 8.401};
  streets.lat = {49.40, 49.40};
  streets.edges = {edge(0, 1, 73), edge(1, 0, 73)};
  streets.cell_degrees = 0.001;
  return street::testing::load_graph(dir, streets);
}

// One ride from the stop at the origin to stop 1, arriving at 190, and a walk of 30 s from there
// to stop 2: stop 2 is reached at 220, so by a horizon of 200 it is not reached at all, however
// the scan lets the walk after the ride end past it.
TEST(CoordinateTimetable, ManyGivesNoArrivalPastTheHorizon) {
  TempDir dir("coordinate-many-horizon");
  const LoadedGraph graph = two_node_street(dir);
  coordinate::CoordinateKernel kernel = kernel_of(graph);
  ASSERT_TRUE(set_access_profile(kernel, profile_at({{8.40, 49.40}})).ok());
  timetable::TimetableKernel tt =
      timetable::testing::build(timetable::testing::make_timetable(3, {{100, 190, 0, 1, 1, 0, 0}}, {{1, 2, 30}}));
  const std::vector<std::uint32_t> member_stops{0}, targets{1, 2};
  const struct {
    double horizon;
    std::optional<bool> post_ride;
    std::vector<double> arrivals;
  } cases[] = {
      {200, std::nullopt, {190, kInfinity}},  // the walk after the ride ends 20 s past the horizon
      {200, true, {190, kInfinity}},
      {220, std::nullopt, {190, 220}},  // it ends at the horizon
      {400, false, {190, kInfinity}},   // no walk after the ride
      {189, std::nullopt, {kInfinity, kInfinity}},
  };
  for (const auto& c : cases) {
    CoordinateTimetableManyInput many;
    many.origin_lon = 8.40, many.origin_lat = 49.40, many.maximum_walk_m = 500;
    many.member_timetable_stops = Column<std::uint32_t>::owned(member_stops);
    many.target_timetable_stops = Column<std::uint32_t>::owned(targets);
    many.horizon = c.horizon;
    many.allow_post_ride_transfers = c.post_ride;
    auto answer = route_endpoint_timetable_many(kernel, tt, many);
    ASSERT_TRUE(answer.ok()) << answer.error().message;
    EXPECT_EQ(answer->timetable.bestArrivals, c.arrivals) << "horizon " << c.horizon;
  }
}

// The same for the transit matrix between coordinates: one ride from the stop at the origin
// point to stop 1, arriving at 190, then the walk of 36 m from stop 1 to the destination point
// (halfway along the street, also 36 m from stop 0, where no ride arrives). The scan adds that
// walk after its horizon check, so an arrival by it past the horizon is none by the horizon:
// +Infinity, and no journey.
TEST(CoordinateTimetable, MatrixGivesNoArrivalPastTheHorizon) {
  TempDir dir("coordinate-matrix-horizon");
  const LoadedGraph graph = two_node_street(dir);
  coordinate::CoordinateKernel kernel = kernel_of(graph);
  ASSERT_TRUE(set_access_profile(kernel, profile_at({{8.40, 49.40}, {8.401, 49.40}})).ok());
  timetable::TimetableKernel tt = timetable::testing::build(timetable::testing::make_timetable(2, {{100, 190, 0, 1, 1, 0, 0}}, {}));
  const std::vector<std::uint32_t> member_stops{0, 1};
  const auto query = [&](double horizon, bool one_by_one) {
    CoordinateTimetableMatrixInput matrix;
    // The origin point, then in a larger matrix stop 1's point, which reaches no ride.
    matrix.origin_coordinates = {8.40, 49.40};
    if (!one_by_one) matrix.origin_coordinates.insert(matrix.origin_coordinates.end(), {8.401, 49.40});
    matrix.destination_coordinates = {8.4005, 49.40};
    matrix.maximum_walk_m = 50;
    matrix.member_timetable_stops = Column<std::uint32_t>::owned(member_stops);
    matrix.horizon = horizon;
    matrix.include_journeys = true;
    auto table = route_endpoints_timetable_matrix(kernel, tt, matrix);
    EXPECT_TRUE(table.ok()) << table.error().message;
    return std::move(table).value();
  };
  // The arrival with the walk, far from any horizon.
  const double arrival = query(1000, true).timetable.times[0];
  ASSERT_GT(arrival, 190);
  ASSERT_LT(arrival, 400);
  // Row-by-row search and the single-pair search of a 1 by 1 matrix.
  for (const bool one_by_one : {true, false}) {
    for (const double horizon : {190.0, arrival - 1, arrival, 1000.0}) {
      const CoordinateTimetableMatrixResult table = query(horizon, one_by_one);
      const bool in_time = arrival <= horizon;
      EXPECT_EQ(table.timetable.times[0], in_time ? arrival : kInfinity) << "horizon " << horizon;
      ASSERT_TRUE(table.timetable.journeys);
      const auto& journey = (*table.timetable.journeys)[0];
      EXPECT_EQ(journey.has_value(), in_time) << "horizon " << horizon;
      if (journey) {
        EXPECT_EQ(journey->arrival, arrival);
      }
    }
  }
}

}  // namespace
}  // namespace kesu::coordinate
