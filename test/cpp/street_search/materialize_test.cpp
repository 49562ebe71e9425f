// Materialized member walks on seeded random graphs: for every member an endpoint query
// reached (from points near street nodes, exactly on them and exactly on members' own points
// away from their anchors), the geometry of a forest
// frontier and of the same frontier seen as a street CCH frontier (no forest, the walk searched
// again) is a walk along street edges whose length, with the seed and snap distances at its
// ends, is the distance the query reported.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "access/access_fixture.h"
#include "coordinate/endpoint_access.h"
#include "coordinate/street_paths.h"
#include "street_search/path_fixture.h"
#include "common/test_values.h"

namespace kesu::street_search {
namespace {

using street::SnapCandidate;
using namespace testing;
using street::testing::TempDir;

using test::kNone;

// The street nodes a geometry passes, in order (points that are no node, the joins to the
// endpoint and the anchor, are left out).
std::vector<std::uint32_t> nodes_of(const std::vector<double>& coordinates,
                                    const std::map<std::pair<double, double>, std::uint32_t>& node_at) {
  std::vector<std::uint32_t> nodes;
  for (std::size_t i = 0; i + 1 < coordinates.size(); i += 2) {
    const auto it = node_at.find({coordinates[i], coordinates[i + 1]});
    if (it != node_at.end()) nodes.push_back(it->second);
  }
  return nodes;
}

// The least distance of a member's anchor snaps at `node`.
double member_snap_at(const AccessProfile& profile, std::uint32_t member, std::uint32_t node) {
  double best = INFINITY;
  for (const auto& entry : street_target_entries(profile, node)) {
    if (entry.member == member) best = std::fmin(best, entry.distance_m);
  }
  return best;
}

TEST(MaterializedPaths, ForestAndCchFrontiersOfBothRolesFollowTheMeasuredWalk) {
  TempDir dir("materialize");
  std::mt19937_64 rng(912);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  int checked = 0;
  for (int round = 0; round < 3; ++round) {
    const tools::StreetGraphInput input = geometric_graph(rng, 80);
    auto loaded = street::testing::load_graph(dir, input);
    coordinate::CoordinateKernel kernel = coordinate::build_kernel_state(loaded.snapshot);
    const auto g = street::street_graph_view(*kernel.snapshot).value();
    std::map<std::pair<double, double>, std::uint32_t> node_at;
    for (std::uint32_t v = 0; v < g.node_lons.size(); ++v) node_at[{g.node_lons[v], g.node_lats[v]}] = v;

    std::vector<std::pair<double, double>> points;
    for (int m = 0; m < 25; ++m) {
      const auto v = static_cast<std::size_t>(unit(rng) * input.lon.size());
      points.push_back({input.lon[v] + 0.0002 * (unit(rng) - 0.5), input.lat[v] + 0.0002 * (unit(rng) - 0.5)});
    }
    // Every other member stands a little off its anchor: the last queries stand exactly on a
    // member's own point, whose walk still runs to the anchor.
    access::AccessProfileInput profile_input = access::testing::profile_at(points);
    for (std::size_t m = 1; m < points.size(); m += 2) {
      profile_input.member_lons[m] += 0.0003 * (unit(rng) - 0.5);
      profile_input.member_lats[m] += 0.0003 * (unit(rng) - 0.5);
    }
    ASSERT_TRUE(coordinate::set_access_profile(kernel, profile_input).ok());
    const AccessProfile& profile = *kernel.access_profile;

    // Street nodes where members' walks end: the last queries stand exactly on them.
    std::vector<std::uint32_t> member_nodes;
    for (std::uint32_t v = 0; v < g.node_lons.size(); ++v) {
      if (!street_target_entries(profile, v).empty()) member_nodes.push_back(v);
    }
    ASSERT_FALSE(member_nodes.empty());

    for (int query = 0; query < 12; ++query) {
      double lon, lat;
      if (query < 6) {
        const auto v = static_cast<std::size_t>(unit(rng) * input.lon.size());
        lon = input.lon[v] + 0.0003 * (unit(rng) - 0.5);
        lat = input.lat[v] + 0.0003 * (unit(rng) - 0.5);
      } else if (query < 9) {
        const std::uint32_t v = member_nodes[static_cast<std::size_t>(unit(rng) * member_nodes.size())];
        lon = g.node_lons[v];
        lat = g.node_lats[v];
      } else {
        const std::size_t m = 2 * static_cast<std::size_t>(unit(rng) * (points.size() / 2)) + 1;
        lon = profile.member_lons[m];
        lat = profile.member_lats[m];
      }
      for (const char* role : {"origin", "destination"}) {
        const bool origin = role[0] == 'o';
        auto access = coordinate::route_endpoint(kernel, {lon, lat, 900, {}, {}, {}, role, true});
        ASSERT_TRUE(access.ok()) << access.error().message;
        const auto forest = origin ? kernel.origin_frontier : kernel.destination_frontier;
        ASSERT_TRUE(forest);
        // The same frontier as the street CCH frontier would keep it: no forest, the source seed
        // of each hit instead.
        auto cch = std::make_shared<EndpointFrontier>(*forest);
        cch->forest.clear();
        cch->cch_accelerated = true;
        for (const std::uint32_t hit : forest->hit_nodes) {
          std::uint32_t root = hit;
          for (std::size_t guard = 0; hit != kNone && guard < forest->forest.size(); ++guard) {
            const auto it = std::lower_bound(forest->forest.begin(), forest->forest.end(), root,
                                             [](const ForestEntry& e, std::uint32_t n) { return e.node < n; });
            if (it->predecessor == kNone) break;
            root = it->predecessor;
          }
          cch->hit_source_nodes.push_back(root);
        }

        for (const auto& frontier : {forest, std::shared_ptr<const EndpointFrontier>(cch)}) {
          (origin ? kernel.origin_frontier : kernel.destination_frontier) = frontier;
          for (std::size_t j = 0; j < frontier->hit_members.size(); ++j) {
            if (frontier->hit_nodes[j] == kNone) continue;  // along the endpoint's own edge
            const std::uint32_t member = frontier->hit_members[j];
            SCOPED_TRACE(::testing::Message() << "round " << round << " query " << query << " " << role << " member "
                                              << member << (frontier->cch_accelerated ? " cch" : " forest"));
            auto coordinates = materialize_path(kernel, {access->query_token, role, member, 1000000});
            ASSERT_TRUE(coordinates.ok()) << coordinates.error().message;
            const auto nodes = nodes_of(*coordinates, node_at);
            ASSERT_FALSE(nodes.empty());
            const std::uint32_t seed_end = origin ? nodes.front() : nodes.back();
            const std::uint32_t member_end = origin ? nodes.back() : nodes.front();
            const double walk = seed_at(frontier->seeds, seed_end) + walked_m(g, nodes) +
                                member_snap_at(profile, member, member_end);
            EXPECT_NEAR(walk, frontier->hit_distances_m[j], 1e-6);
            ++checked;
          }
        }
      }
    }
  }
  EXPECT_GT(checked, 100);
}

TEST(MaterializedPaths, RefusesStaleTokensRolesAndMembersItCannotServe) {
  TempDir dir("materialize-errors");
  street::testing::LocalFrame f;
  tools::StreetGraphInput input;
  input.cell_degrees = 0.001;
  for (const double east : {0.0, 100.0, 200.0}) {
    input.lon.push_back(f.lon(east));
    input.lat.push_back(f.lat(0));
  }
  for (const auto& [a, b] : {std::pair{0u, 1u}, {1u, 2u}}) {
    input.edges.push_back({a, b, 100});
    input.edges.push_back({b, a, 100});
  }
  auto loaded = street::testing::load_graph(dir, input);
  coordinate::CoordinateKernel kernel = coordinate::build_kernel_state(loaded.snapshot);
  ASSERT_TRUE(coordinate::set_access_profile(
                  kernel, access::testing::profile_at({{f.lon(200), f.lat(0)}, {f.lon(5000), f.lat(5000)}}))
                  .ok());
  auto access = coordinate::route_endpoint(kernel, {f.lon(0), f.lat(0), 500, {}, {}, {}, "origin", false});
  ASSERT_TRUE(access.ok());
  const std::uint32_t token = access->query_token;

  struct Case {
    MaterializePathInput input;
    const char* error;
  } cases[] = {
      {{token + 1, "origin", 0, 2}, "Ondu street predecessor token is stale; the route must be materialized before "
                                    "another coordinate query."},
      {{token, "Origin", 0, 2}, "Ondu street path role must be origin or destination."},
      {{token, "destination", 0, 2}, "Ondu street path frontier is unavailable."},
      {{token, "origin", 1, 2}, "Ondu street path is unavailable for this stop label."},
      {{token, "origin", 0, 3}, nullptr},
  };
  for (const Case& c : cases) {
    auto path = materialize_path(kernel, c.input);
    if (c.error) {
      ASSERT_FALSE(path.ok()) << c.input.role;
      EXPECT_EQ(path.error().message, c.error);
    } else {
      ASSERT_TRUE(path.ok()) << path.error().message;
      EXPECT_EQ(*path, (std::vector<double>{input.lon[0], input.lat[0], input.lon[1], input.lat[1], input.lon[2],
                                            input.lat[2]}));
    }
  }
  // A street CCH frontier without a profile: the profile is the first thing it needs.
  auto cch = std::make_shared<EndpointFrontier>(*kernel.origin_frontier);
  cch->cch_accelerated = true;
  kernel.origin_frontier = cch;
  kernel.access_profile.reset();
  auto no_profile = materialize_path(kernel, {token, "origin", 1, 2});
  ASSERT_FALSE(no_profile.ok());
  EXPECT_EQ(no_profile.error().message, "Ondu routing access profile is not configured.");
}

}  // namespace
}  // namespace kesu::street_search
