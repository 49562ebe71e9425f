// The access reduction on hand-made frontiers: access seconds, coincident hits and anchors,
// station expansion and its keep-first rules, linked transfers (great-circle fallback, the
// micrometre of slack, the way back into the own station, saturation), the kind ranking at
// equal cost, the output order, and workspaces resized or wrapped between reductions.
#include <gtest/gtest.h>

#include "access/access_reduction.h"
#include "access_fixture.h"
#include "street/geometry.h"
#include "common/test_values.h"

namespace kesu::access {

using street_search::AccessProfile;
using street_search::AccessRole;
using street_search::EndpointFrontier;

namespace {

using namespace testing;

using test::kNone;

// Stops 100 m apart on a parallel far from the one street of the snapshot (nothing snaps).
double stop_lon(int i) { return 8.5 + i * 100 / (111195.07973436875 * std::cos(49.5 * 3.14159265358979323846 / 180)); }

struct Fixture {
  TempDir dir{"access-reduction"};
  LoadedGraph graph;
  Fixture() {
    tools::StreetGraphInput in;
    in.lon = {8.0, 8.001};
    in.lat = {49.0, 49.0};
    in.edges = {edge(0, 1, 70), edge(1, 0, 70)};
    graph = street::testing::load_graph(dir, in);
  }

  // One member per stop (member i at stop i) with an anchor each; `edit` adds stations,
  // transfers and timing.
  std::shared_ptr<AccessProfile> profile(int stops, const std::function<void(AccessProfileInput&)>& edit = {}) {
    std::vector<std::pair<double, double>> points;
    for (int i = 0; i < stops; ++i) points.push_back({stop_lon(i), 49.5});
    AccessProfileInput in = profile_at(points);
    if (edit) edit(in);
    auto built = build_access_profile(*graph.snapshot, std::move(in));
    EXPECT_TRUE(built.ok()) << (built.ok() ? "" : built.error().message);
    return built.ok() ? built.value() : nullptr;
  }
};

EndpointFrontier hits(std::vector<std::pair<std::uint32_t, double>> list) {
  EndpointFrontier f;
  for (const auto& [m, d] : list) {
    f.hit_members.push_back(m);
    f.hit_distances_m.push_back(d);
  }
  return f;
}

struct Row {
  std::uint32_t member, path_member;
  double distance;
  std::uint32_t seconds, kind;
};

std::vector<Row> rows(const EndpointAccess& a) {
  std::vector<Row> out;
  for (std::size_t i = 0; i < a.member_indices.size(); ++i) {
    out.push_back({a.member_indices[i], a.path_member_indices[i], a.distances_m[i], a.access_seconds[i],
                   a.candidate_kinds[i]});
  }
  return out;
}

void expect_rows(const EndpointAccess& a, const std::vector<Row>& want, const char* what) {
  const std::vector<Row> got = rows(a);
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].member, want[i].member) << what << " row " << i;
    EXPECT_EQ(got[i].path_member, want[i].path_member) << what << " row " << i;
    EXPECT_NEAR(got[i].distance, want[i].distance, 1e-6) << what << " row " << i;
    EXPECT_EQ(got[i].seconds, want[i].seconds) << what << " row " << i;
    EXPECT_EQ(got[i].kind, want[i].kind) << what << " row " << i;
  }
}

EndpointQuery at_stop(int i, double walk = 1000, AccessRole role = AccessRole::Origin) {
  return {stop_lon(i), 49.5, walk, role};
}

TEST(AccessReduction, SecondsAndCoincidence) {
  Fixture fx;
  auto p = fx.profile(3);
  AccessReductionWorkspace w;
  const AccessTiming plain;
  EXPECT_EQ(access_seconds(400, plain), 301u);
  EXPECT_EQ(access_seconds(100, plain), 76u);
  EXPECT_EQ(access_seconds(1000, plain), 750u);
  EXPECT_EQ(access_seconds(1, plain), 1u);
  EXPECT_EQ(access_seconds(1e-17, plain), 1u);
  EXPECT_EQ(access_seconds(0, {4.8, 1, 59.5}), 60u);
  EXPECT_EQ(access_seconds(-5, plain), 0u);
  EXPECT_EQ(access_seconds(std::nan(""), {4.8, 1, 3}), 3u);
  EXPECT_EQ(access_seconds(1e30, plain), 4294967295u);

  // No hits away from any anchor: nothing.
  const EndpointAccess none = reduce_endpoint_access(*p, plain, hits({}), w, {8.9, 49.5, 1000, AccessRole::Origin});
  EXPECT_TRUE(none.member_indices.empty());
  EXPECT_EQ(none.linked_stations, 0u);
  // At anchor 0 exactly, with an overhead: member 0 coincident at 0 s, member 1 walked.
  const AccessTiming overhead{4.8, 1, 60};
  expect_rows(reduce_endpoint_access(*p, overhead, hits({{1, 100}}), w, at_stop(0)),
              {{0, 0, 0, 0, 2}, {1, 1, 100, 135, 0}}, "coincident anchor");
  // One bit off: no coincidence; a hit at 0 m costs the overhead rounded up.
  EndpointQuery off = at_stop(0);
  off.longitude = std::nextafter(off.longitude, 9.0);
  expect_rows(reduce_endpoint_access(*p, {4.8, 1, 59.5}, hits({{0, 0}}), w, off), {{0, 0, 0, 60, 0}}, "bit off");
  // A coincident hit (its member right at the endpoint) needs no anchor there.
  auto moved = fx.profile(3, [](AccessProfileInput& in) { in.member_lons[2] = 8.9; });
  expect_rows(reduce_endpoint_access(*moved, overhead, hits({{2, 1e-17}}), w, {8.9, 49.5, 1000}),
              {{2, 2, 1e-17, 0, 2}}, "coincident hit");
  // Anchors only count for members eligible in the role.
  auto no_destination = fx.profile(3, [](AccessProfileInput& in) { in.member_destination_eligible[0] = 0; });
  EXPECT_TRUE(reduce_endpoint_access(*no_destination, plain, hits({}), w, at_stop(0, 1000, AccessRole::Destination))
                  .member_indices.empty());
}

TEST(AccessReduction, StationsKeepTheBestMemberAndExpand) {
  Fixture fx;
  // Members 0, 1 and 2 in station 0; member 1 is not expandable for the origin role.
  auto p = fx.profile(4, [](AccessProfileInput& in) {
    in.member_station_keys = std::vector<std::uint32_t>{0, 0, 0, kNone};
    in.member_origin_expansion_eligible = std::vector<std::uint32_t>{1, 0, 1, 1};
  });
  AccessReductionWorkspace w;
  const AccessTiming plain;
  // Members 0 and 2 at equal cost: member 0 labels the station; stops 0 and 2 (not 1) get it.
  expect_rows(reduce_endpoint_access(*p, plain, hits({{2, 400}, {0, 400}, {3, 500}}), w, {8.9, 49.5, 1000}),
              {{0, 0, 400, 301, 0}, {2, 0, 400, 301, 0}, {3, 3, 500, 375, 0}}, "station tie");
  // Member 1's own stop is missing from the station row: it reaches no stop directly.
  expect_rows(reduce_endpoint_access(*p, plain, hits({{1, 50}}), w, {8.9, 49.5, 1000}),
              {{0, 1, 50, 38, 0}, {2, 1, 50, 38, 0}}, "own stop not expandable");
  // The destination role expands all three.
  expect_rows(reduce_endpoint_access(*p, plain, hits({{1, 50}}), w, {8.9, 49.5, 1000, AccessRole::Destination}),
              {{0, 1, 50, 38, 0}, {1, 1, 50, 38, 0}, {2, 1, 50, 38, 0}}, "destination");
}

TEST(AccessReduction, LinkedTransfers) {
  Fixture fx;
  // Stops 0..3, each member its own station; transfers 0 -> 2 (-1 m: the great circle, 100 s),
  // 0 -> 3 (250 m, 30 s), 1 -> 1 (into member 1's own station) and 2 -> 3 (4294967295 s).
  auto p = fx.profile(4, [](AccessProfileInput& in) {
    in.member_station_keys = std::vector<std::uint32_t>{0, 1, 2, 3};
    in.transfer_from_stop_keys = std::vector<std::uint32_t>{0, 0, 1, 2};
    in.transfer_to_stop_keys = std::vector<std::uint32_t>{2, 3, 1, 3};
    in.transfer_to_station_keys = std::vector<std::uint32_t>{2, 3, 1, 3};
    in.transfer_min_durations = std::vector<std::uint32_t>{100, 30, 0, 4294967295u};
    in.transfer_osm_certified = std::vector<std::uint32_t>{0, 1, 0, 0};
    in.transfer_path_distances_m = std::vector<double>{-1, 250, 0, 10};
  });
  AccessReductionWorkspace w;
  const AccessTiming plain;
  const EndpointAccess a = reduce_endpoint_access(*p, plain, hits({{0, 100}}), w, {8.9, 49.5, 1000});
  // Stop 0 walked (100 m, 76 s); stop 2 linked over the great circle from stop 0 (76 + 100 s);
  // stop 3 linked over 250 m (76 + 30 s): nearer stops first whatever their time.
  const double circle = street::haversine_m(49.5, stop_lon(0), std::cos(49.5 * street::kRadiansPerDegree), 49.5,
                                            stop_lon(2));
  EXPECT_NEAR(circle, 200, 0.5);
  expect_rows(a, {{0, 0, 100, 76, 0}, {2, 0, 100 + circle, 176, 1}, {3, 0, 350, 106, 1}}, "linked");
  EXPECT_EQ(a.linked_stations, 2u);
  EXPECT_EQ(a.link_from_stop_keys, (std::vector<std::uint32_t>{kNone, 0, 0}));
  EXPECT_EQ(a.link_to_stop_keys, (std::vector<std::uint32_t>{kNone, 2, 3}));
  EXPECT_EQ(a.link_durations, (std::vector<std::uint32_t>{0, 100, 30}));
  EXPECT_EQ(a.link_path_distances_m, (std::vector<double>{-1, -1, 250}));
  EXPECT_EQ(a.link_street_verified, (std::vector<std::uint32_t>{0, 0, 1}));

  // A total beyond the walk by a micrometre or less still counts; more does not.
  EXPECT_EQ(reduce_endpoint_access(*p, plain, hits({{0, 100}}), w, {8.9, 49.5, 350 - 0.0000009}).member_indices.size(),
            3u);
  EXPECT_EQ(reduce_endpoint_access(*p, plain, hits({{0, 100}}), w, {8.9, 49.5, 350 - 0.0000011}).member_indices.size(),
            2u);
  // The way back into the member's own station is ignored; an overflowing time saturates.
  expect_rows(reduce_endpoint_access(*p, plain, hits({{1, 10}, {2, 0.5}}), w, {8.9, 49.5, 1000}),
              {{2, 2, 0.5, 1, 0}, {1, 1, 10, 8, 0}, {3, 2, 10.5, 4294967295u, 1}}, "own station, saturation");
}

TEST(AccessReduction, KindsRankAtEqualCost) {
  Fixture fx;
  // Members 0 and 1 at stop 0 through station 0 (member 1 at anchor 1, at stop 1's place).
  auto p = fx.profile(2, [](AccessProfileInput& in) {
    in.member_stop_keys = std::vector<std::uint32_t>{0, 0};
    in.member_station_keys = std::vector<std::uint32_t>{kNone, kNone};
    in.stop_lons = std::vector<double>{stop_lon(0)};
    in.stop_lats = std::vector<double>{49.5};
  });
  AccessReductionWorkspace w;
  // At anchor 1: member 1 coincident; member 0 walked at 0 m, 0 s: coincident wins the stop.
  expect_rows(reduce_endpoint_access(*p, {}, hits({{0, 0}}), w, at_stop(1)), {{1, 1, 0, 0, 2}}, "coincident first");
  // Two walked members at equal cost: the smaller path member.
  expect_rows(reduce_endpoint_access(*p, {}, hits({{1, 7}, {0, 7}}), w, {8.9, 49.5, 1000}), {{0, 0, 7, 6, 0}},
              "smaller member");
}

TEST(AccessReduction, WorkspacesResizeAndWrap) {
  Fixture fx;
  auto small = fx.profile(2), large = fx.profile(5);
  AccessReductionWorkspace w;
  const AccessTiming plain;
  reduce_endpoint_access(*small, plain, hits({{0, 5}, {1, 6}}), w, {8.9, 49.5, 1000});
  const EndpointAccess a = reduce_endpoint_access(*large, plain, hits({{4, 5}, {3, 6}}), w, {8.9, 49.5, 1000});
  expect_rows(a, {{4, 4, 5, 4, 0}, {3, 3, 6, 5, 0}}, "resized");
  EXPECT_EQ(w.candidate_stamps.size(), 5u);
  w.generation = 0xFFFFFFFF;
  expect_rows(reduce_endpoint_access(*large, plain, hits({{2, 5}}), w, {8.9, 49.5, 1000}), {{2, 2, 5, 4, 0}}, "wrapped");
  EXPECT_EQ(w.generation, 1u);
}

}  // namespace
}  // namespace kesu::access
