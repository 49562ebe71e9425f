// Endpoint queries through the kernel: both roles side by side on the endpoint-access pool give
// what they give one after the other, and the workspace reservation sizes the search windows
// by the fullest band of grid rows.
#include <gtest/gtest.h>

#include <random>

#include "access/access_fixture.h"
#include "common/worker_pool.h"
#include "coordinate/endpoint_access.h"

namespace kesu::coordinate {
namespace {

using namespace access::testing;
using access::EndpointAccess;

std::vector<std::vector<double>> columns(const RoleAccess& r) {
  const EndpointAccess& a = r.access;
  auto as_double = [](const std::vector<std::uint32_t>& v) { return std::vector<double>(v.begin(), v.end()); };
  return {as_double(a.member_indices), as_double(a.path_member_indices), a.distances_m, as_double(a.access_seconds),
          as_double(a.candidate_kinds), {double(r.settled_nodes), double(r.relaxed_edges), double(r.raw_candidates)}};
}

TEST(EndpointAccess, SideBySideAnswersAsOneAfterTheOther) {
  TempDir dir("access-side-by-side");
  std::mt19937_64 rng(99);
  std::uniform_real_distribution<double> u(0, 1);
  const RandomGraph random = random_graph(rng);
  const LoadedGraph graph = street::testing::load_graph(dir, random.input);
  coordinate::CoordinateKernel sequential = kernel_of(graph), parallel = kernel_of(graph);
  std::vector<std::pair<double, double>> points;
  for (const std::uint32_t n : random.lattice) points.push_back({random.input.lon[n], random.input.lat[n]});
  ASSERT_TRUE(set_access_profile(sequential, profile_at(points)).ok());
  ASSERT_TRUE(set_access_profile(parallel, profile_at(points)).ok());
  for (int q = 0; q < 200; ++q) {
    const std::uint32_t a = random.lattice[std::size_t(u(rng) * random.lattice.size())];
    const std::uint32_t b = random.lattice[std::size_t(u(rng) * random.lattice.size())];
    EndpointRouteInput in;
    in.origin_lon = random.input.lon[a] + (u(rng) - 0.5) * 0.0005;
    in.origin_lat = random.input.lat[a];
    in.destination_lon = random.input.lon[b];
    in.destination_lat = random.input.lat[b] + (u(rng) - 0.5) * 0.0005;
    in.maximum_walk_m = 200 + 800 * u(rng);
    auto one = route_endpoints_scheduled(sequential, in, RoleScheduling::Sequential);
    auto two = route_endpoints_scheduled(parallel, in, RoleScheduling::SideBySide);
    ASSERT_TRUE(one.ok() && two.ok());
    EXPECT_EQ(columns(one->origin), columns(two->origin));
    EXPECT_EQ(columns(one->destination), columns(two->destination));
    EXPECT_EQ(one->origin.cache_hit, two->origin.cache_hit);
    EXPECT_EQ(one->query_token, two->query_token);
  }
  EXPECT_EQ(parallel.origin_frontier->hit_members, sequential.origin_frontier->hit_members);
  // A failing role fails the call either way, origin first.
  EndpointRouteInput bad;
  bad.origin_lon = std::nan("");
  bad.destination_lon = std::nan("");
  bad.maximum_walk_m = 100;
  EXPECT_FALSE(route_endpoints_scheduled(parallel, bad, RoleScheduling::SideBySide).ok());
}

TEST(EndpointAccess, ReservationFollowsTheFullestBandOfRows) {
  TempDir dir("access-reserve");
  tools::StreetGraphInput in;
  // Grid row r (cells of 0.001 degrees) holds r + 1 nodes, rows 0 to 9.
  for (int r = 0; r < 10; ++r) {
    for (int i = 0; i <= r; ++i) {
      in.lon.push_back(8.47 + (i + 0.5) * 0.001);
      in.lat.push_back(49.48 + (r + 0.5) * 0.001);
    }
  }
  in.edges = {edge(0, 1, 200), edge(1, 0, 200)};
  in.cell_degrees = 0.001;
  const LoadedGraph graph = street::testing::load_graph(dir, in);
  coordinate::CoordinateKernel kernel = kernel_of(graph);
  for (const double bad : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
    auto failed = reserve_endpoint_workspaces(kernel, bad);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message, "maximumWalkM must be a positive finite number.");
  }
  EXPECT_EQ(kernel.origin_search.distances.size(), 0u);
  // 1 m walks span ceil(0.161 km / 110.574 km per degree / 0.001) = 2 rows each way: bands of
  // 7 rows, the fullest being rows 3 to 9 with 4 + ... + 10 nodes.
  auto seven = reserve_endpoint_workspaces(kernel, 1);
  ASSERT_TRUE(seven.ok());
  EXPECT_EQ(seven->local_nodes, 49u);
  EXPECT_EQ(seven->maximum_walk_m, 1);
  EXPECT_GE(kernel.backward_path_search.distances.size(), 49u);
  EXPECT_GE(seven->workspace_bytes, 4.0 * 49 * (8 + 8 + 4 * 4));
  auto all = reserve_endpoint_workspaces(kernel, 1e12);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->local_nodes, 55u);
  auto again = reserve_endpoint_workspaces(kernel, 1);
  EXPECT_EQ(again->workspace_bytes, all->workspace_bytes) << "a smaller reservation changes nothing";
}

}  // namespace
}  // namespace kesu::coordinate
