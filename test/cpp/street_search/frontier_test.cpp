// The street CCH endpoint frontier on a street of four nodes 100 m apart: hit order and ties,
// role eligibility, the walk bound of the buckets (checked only with seeds), and the source
// nodes each strategy records.
#include "access/access_fixture.h"
#include "access/frontier_road.h"
#include "coordinate/endpoint_access.h"
#include "street_cch_fixture.h"
#include "street_search/street_cch_buckets.h"
#include "street_search/street_cch_frontier.h"

namespace kesu::street_search {
namespace {

using access::testing::edge;

constexpr double kStep = 0.00138;  // a little under 100 m of longitude at 49.48 degrees

struct Line {
  street::testing::TempDir dir{"street-cch-frontier"};
  testing::IndexedKernel indexed;
  std::vector<std::uint32_t> node;  // snapshot node of each input node
};

// Nodes 0-1-2-3 on a two-way street; members 0 and 1 at node 1, member 2 at node 2 (no origin),
// member 3 at node 3.
std::unique_ptr<Line> line() {
  auto l = std::make_unique<Line>();
  tools::StreetGraphInput g;
  for (int i = 0; i < 4; ++i) {
    g.lon.push_back(8.47 + i * kStep);
    g.lat.push_back(49.48);
  }
  for (std::uint32_t i = 0; i < 3; ++i) {
    g.edges.push_back(edge(i, i + 1, 100));
    g.edges.push_back(edge(i + 1, i, 100));
  }
  l->indexed = testing::indexed_kernel(l->dir, g);
  l->node = l->indexed.layout.node_of_input;
  access::AccessProfileInput in = access::testing::profile_at(
      {{g.lon[1], g.lat[1]}, {g.lon[1], g.lat[1]}, {g.lon[2], g.lat[2]}, {g.lon[3], g.lat[3]}});
  in.member_origin_eligible[2] = 0;
  auto installed = coordinate::set_access_profile(l->indexed.kernel, std::move(in));
  EXPECT_TRUE(installed.ok()) << (installed.ok() ? "" : installed.error().message);
  return l;
}

Result<access::EndpointFrontierResult> frontier(coordinate::CoordinateKernel& k, AccessRole role, double lon,
                                                double lat, double walk) {
  const bool origin = role == AccessRole::Origin;
  const access::FrontierRoad road{*k.snapshot,
                                  nullptr,
                                  origin ? k.origin_snap_scratch : k.destination_snap_scratch,
                                  *k.access_profile,
                                  origin ? k.origin_cache : k.destination_cache,
                                  k.endpoint_cache_budget};
  EndpointSearchRequest r{lon, lat, walk, role, true};
  return route_endpoint_frontier_cch(road, origin ? k.origin_search : k.destination_search,
                                     cch_frontier_role(*k.street_cch, role), r);
}

TEST(StreetCchFrontier, HitsTiesEligibilityAndSources) {
  auto l = line();
  coordinate::CoordinateKernel& k = l->indexed.kernel;
  for (const bool buckets : {true, false}) {
    if (!buckets) {
      k.street_cch->origin_buckets.reset();
      k.street_cch->destination_buckets.reset();
    }
    for (const AccessRole role : {AccessRole::Origin, AccessRole::Destination}) {
      auto f = frontier(k, role, 8.47, 49.48, 250);
      ASSERT_TRUE(f.ok()) << f.error().message;
      const EndpointFrontier& hits = *f->frontier;
      EXPECT_TRUE(hits.cch_accelerated);
      const bool origin = role == AccessRole::Origin;
      // Members 0 and 1 tie at 100 m and come by index; member 2 serves destinations only.
      EXPECT_EQ(hits.hit_members, origin ? std::vector<std::uint32_t>({0, 1}) : std::vector<std::uint32_t>({0, 1, 2}));
      EXPECT_EQ(hits.hit_distances_m.front(), 100);
      EXPECT_EQ(hits.hit_nodes.front(), l->node[1]);
      // The bucket scan records the seed of each walk; the target-node query none (the
      // same-edge step may fill the column with 0xFFFFFFFF).
      if (buckets) {
        EXPECT_EQ(hits.hit_source_nodes, std::vector<std::uint32_t>(hits.hit_members.size(), l->node[0]));
      } else {
        for (const std::uint32_t source : hits.hit_source_nodes) EXPECT_EQ(source, 0xFFFFFFFFu);
      }
      // At exactly the walk limit a member is still a hit.
      auto exact = frontier(k, role, 8.47, 49.48, 300);
      ASSERT_TRUE(exact.ok());
      EXPECT_EQ(exact->frontier->hit_members.back(), 3u);
      EXPECT_EQ(exact->frontier->hit_distances_m.back(), 300);
    }
  }
}

TEST(StreetCchFrontier, BucketsBelowTheWalkFailOnlyWithSeeds) {
  auto l = line();
  coordinate::CoordinateKernel& k = l->indexed.kernel;
  const cch::CchMetricView metric = k.street_cch->metric->view();
  auto small = build_street_cch_target_buckets(k.street_cch->structure->view(), metric.backward,
                                               k.access_profile->street_target_nodes, 1000000);  // 100 m
  ASSERT_TRUE(small.ok());
  k.street_cch->origin_buckets = std::move(small).value();
  auto within = frontier(k, AccessRole::Origin, 8.47, 49.48, 100);
  ASSERT_TRUE(within.ok());
  EXPECT_EQ(within->frontier->hit_members, std::vector<std::uint32_t>({0, 1}));
  auto beyond = frontier(k, AccessRole::Origin, 8.47, 49.48, 100.0001);
  ASSERT_FALSE(beyond.ok());
  EXPECT_EQ(beyond.error().message, kBucketsBelowWalk);
  // Far from every street: no seeds, no hits, no error.
  auto far = frontier(k, AccessRole::Origin, 8.6, 49.6, 4000);
  ASSERT_TRUE(far.ok()) << far.error().message;
  EXPECT_TRUE(far->frontier->hit_members.empty());
}

}  // namespace
}  // namespace kesu::street_search
