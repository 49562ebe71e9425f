// The lookups an install derives: the access grid (negative rows sort last), station members
// (the lowest member per station and stop), linked access both ways with its duplicates
// dropped, street targets and member seeds keeping each node's least distance, the radius
// query; and an install that fails late leaving the kernel exactly as it was.
#include <gtest/gtest.h>

#include "access_fixture.h"
#include "coordinate/endpoint_access.h"
#include "common/test_values.h"

namespace kesu::access {

using coordinate::advance_query_token;
using street_search::access_grid_cell;
using street_search::access_grid_index;
using street_search::access_grid_key;
using street_search::AccessProfile;
using street_search::AccessRole;
using street_search::EndpointFrontier;
using street_search::member_has_snapped_anchor;
using street_search::member_seed_nodes;
using street_search::query_access_grid_radius;
using street_search::street_target_entries;

namespace {

using namespace testing;

using test::kNone;

// Two two-way streets 100 m long meeting at node 1, west to east at 49.48.
LoadedGraph two_streets(const TempDir& dir, bool components = true) {
  tools::StreetGraphInput in;
  in.lon = {8.47, 8.4714, 8.4728};
  in.lat = {49.48, 49.48, 49.48};
  in.edges = {edge(0, 1, 100), edge(1, 0, 100), edge(1, 2, 100), edge(2, 1, 100)};
  in.components = components;
  return street::testing::load_graph(dir, in);
}

TEST(AccessProfile, GridStationsAndLinkedAccess) {
  TempDir dir("access-profile");
  const LoadedGraph graph = two_streets(dir);
  AccessProfileInput in = profile_at({{8.47, 49.48}, {8.4714, -0.001}, {8.4728, 49.48}, {8.4714, 49.48}});
  in.member_stop_keys = std::vector<std::uint32_t>{0, 1, 1, 2};
  in.member_station_keys = std::vector<std::uint32_t>{3, 3, 3, kNone};
  in.member_origin_expansion_eligible = std::vector<std::uint32_t>{1, 1, 1, 1};
  in.member_destination_expansion_eligible = std::vector<std::uint32_t>{1, 0, 1, 1};
  in.stop_lons = std::vector<double>{8.47, 8.4714, 8.4728, 8.4714};
  in.stop_lats = std::vector<double>{49.48, 49.48, 49.48, 49.48};
  // Transfers: two equal but for the certification (the first stays), one differing in its
  // path distance (both stay), one without a to-station (reverse list only).
  in.transfer_from_stop_keys = std::vector<std::uint32_t>{2, 2, 2, 0};
  in.transfer_to_stop_keys = std::vector<std::uint32_t>{0, 0, 0, 1};
  in.transfer_to_station_keys = std::vector<std::uint32_t>{3, 3, 3, kNone};
  in.transfer_min_durations = std::vector<std::uint32_t>{60, 60, 60, 10};
  in.transfer_osm_certified = std::vector<std::uint32_t>{0, 1, 0, 1};
  in.transfer_path_distances_m = std::vector<double>{50, 50, 40, 5};
  auto built = build_access_profile(*graph.snapshot, std::move(in));
  ASSERT_TRUE(built.ok()) << built.error().message;
  const AccessProfile& p = **built;

  // The anchor at latitude -0.001 lies in row -1: its key sorts after every other.
  std::vector<std::uint64_t> keys;
  for (std::size_t a = 0; a < p.anchor_lons.size(); ++a) {
    keys.push_back(access_grid_key(access_grid_index(p.anchor_lats[a]), access_grid_index(p.anchor_lons[a])));
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  EXPECT_EQ(p.access_grid_keys, keys);
  EXPECT_EQ(p.access_grid_offsets.back(), 4u);
  EXPECT_EQ(p.access_grid_keys.back() >> 32, 0xFFFFFFFFu);
  const auto row_minus_one = access_grid_cell(p, -1, access_grid_index(8.4714));
  ASSERT_EQ(row_minus_one.size(), 1u);
  EXPECT_EQ(row_minus_one[0], 1u);
  EXPECT_TRUE(access_grid_cell(p, 5, 5).empty());

  // Station 3 holds stops 0 and 1: member 0 and, of members 1 and 2 at stop 1, member 1; for
  // the destination role member 1 does not expand, so member 2 stands for stop 1.
  const auto row = [](const std::vector<std::uint32_t>& offsets, const std::vector<std::uint32_t>& values,
                      std::size_t k) {
    return std::vector<std::uint32_t>(values.begin() + offsets[k], values.begin() + offsets[k + 1]);
  };
  EXPECT_EQ(row(p.origin_station_member_offsets, p.origin_station_members, 3), (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(row(p.destination_station_member_offsets, p.destination_station_members, 3),
            (std::vector<std::uint32_t>{0, 2}));
  EXPECT_EQ(p.origin_station_member_offsets.size(), 5u);

  ASSERT_EQ(p.linked_access_edges.size(), 2u);
  EXPECT_EQ(p.linked_access_edges[0].path_distance_m, 40);
  EXPECT_EQ(p.linked_access_edges[1].path_distance_m, 50);
  EXPECT_FALSE(p.linked_access_edges[1].osm_certified) << "the first of the duplicates stays";
  EXPECT_EQ(p.linked_access_offsets, (std::vector<std::uint32_t>{0, 0, 0, 2, 2}));
  // Reversed: grouped under the stop reached, keyed by it; the one without a station too.
  ASSERT_EQ(p.reverse_linked_access_edges.size(), 3u);
  EXPECT_EQ(p.reverse_linked_access_offsets, (std::vector<std::uint32_t>{0, 2, 3, 3, 3}));
  EXPECT_EQ(p.reverse_linked_access_edges[2].from_stop, 1u);
  EXPECT_EQ(p.reverse_linked_access_edges[2].station, 0u);
  EXPECT_EQ(p.reverse_linked_access_edges[0].station, 2u);
}

TEST(AccessProfile, StreetTargetsSeedsAndRadius) {
  TempDir dir("access-targets");
  const LoadedGraph graph = two_streets(dir);
  // Member 0 has two anchors: at node 0 and 30 m east of it (on the street, so both ends).
  const double lon30 = 8.47 + 30 / (111195.07973436875 * std::cos(49.48 * 3.14159265358979323846 / 180));
  AccessProfileInput in = profile_at({{8.47, 49.48}, {lon30, 49.48}, {8.4728, 49.48}});
  in.anchor_member_indices = {0, 0, 1};
  in.member_lons.pop_back();
  in.member_lats.pop_back();
  in.member_origin_eligible = {1, 1};
  in.member_destination_eligible = {0, 1};
  auto built = build_access_profile(*graph.snapshot, std::move(in));
  ASSERT_TRUE(built.ok()) << built.error().message;
  const AccessProfile& p = **built;
  const std::uint32_t n0 = graph.node(0), n1 = graph.node(1), n2 = graph.node(2);

  // Node 0 serves member 0 once, at the smaller of 0 m and 30 m.
  const auto at0 = street_target_entries(p, n0);
  ASSERT_EQ(at0.size(), 1u);
  EXPECT_EQ(at0[0].member, 0u);
  EXPECT_EQ(at0[0].distance_m, 0);
  // Anchor 1 lies on the street: its two snaps are the two ways along it, 100 m together.
  ASSERT_EQ(p.anchor_snaps[1].size(), 2u);
  EXPECT_NEAR(p.anchor_snaps[1][0].distance_m + p.anchor_snaps[1][1].distance_m, 100, 1e-9);
  ASSERT_EQ(street_target_entries(p, n1).size(), 1u);
  const double to_n1 = p.anchor_snaps[1][p.anchor_snaps[1][0].node == n1 ? 0 : 1].distance_m;
  EXPECT_EQ(street_target_entries(p, n1)[0].distance_m, to_n1);
  EXPECT_NEAR(to_n1, 70, 1);
  EXPECT_EQ(p.member_anchor_offsets, (std::vector<std::uint32_t>{0, 2, 3}));
  const auto seeds = member_seed_nodes(p, 0);
  ASSERT_EQ(seeds.size(), 2u);
  EXPECT_EQ(seeds[0], (street::SnapCandidate{0, n0}));
  EXPECT_EQ(seeds[1].node, n1);
  EXPECT_TRUE(member_has_snapped_anchor(p, 1));

  // The radius query: by role, by distance, and each member once.
  EXPECT_EQ(query_access_grid_radius(p, AccessRole::Origin, 8.47, 49.48, 50), (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(query_access_grid_radius(p, AccessRole::Origin, 8.47, 49.48, 250), (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(query_access_grid_radius(p, AccessRole::Destination, 8.47, 49.48, 250), (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(query_access_grid_radius(p, AccessRole::Origin, 8.47, 49.48, 1e9), (std::vector<std::uint32_t>{0, 1}))
      << "a radius far beyond the grid visits the occupied cells only";
  EXPECT_TRUE(query_access_grid_radius(p, AccessRole::Origin, 8.40, 49.48, 100).empty());
  (void)n2;
}

TEST(AccessProfile, AnInstallThatFailsLateChangesNothing) {
  // Without componentByNode no component set can be derived: the install fails after every
  // input check passed, and the kernel keeps the profile, caches, frontiers and token it had.
  TempDir dir("access-late");
  const LoadedGraph graph = two_streets(dir, false);
  coordinate::CoordinateKernel kernel = kernel_of(graph);
  auto previous = std::make_shared<AccessProfile>();
  previous->profile_key = "previous";
  kernel.access_profile = previous;
  auto retained = std::make_shared<const EndpointFrontier>();
  kernel.origin_frontier = retained;
  insert_endpoint_frontier(kernel.origin_cache, 1 << 20, endpoint_cache_key(1, 2, 3), retained);
  kernel.query_token = 7;

  AccessProfileInput empty = profile_at({});
  auto failed = set_access_profile(kernel, empty);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "Street snapshot is missing componentByNode.");
  EXPECT_EQ(kernel.access_profile, previous);
  EXPECT_EQ(kernel.origin_frontier, retained);
  EXPECT_EQ(kernel.origin_cache.entries.size(), 1u);
  EXPECT_EQ(kernel.query_token, 7u);

  // With anchors, the snapping reports the same missing array first, in its own words.
  auto snapping = set_access_profile(kernel, profile_at({{8.47, 49.48}}));
  ASSERT_FALSE(snapping.ok());
  EXPECT_EQ(snapping.error().message, "GenericFailure, Street snapshot is missing componentByNode.");
  EXPECT_EQ(kernel.access_profile, previous);
}

TEST(AccessProfile, QueryTokenWrapsToOne) {
  EXPECT_EQ(advance_query_token(0), 1u);
  EXPECT_EQ(advance_query_token(1), 2u);
  EXPECT_EQ(advance_query_token(0xFFFFFFFE), 0xFFFFFFFFu);
  EXPECT_EQ(advance_query_token(0xFFFFFFFF), 1u);
}

}  // namespace
}  // namespace kesu::access
