// Surface seeds on a kernel: member seeds expanded over an access profile, the terminal
// permission list, coordinate seeds moved by the profile (their start values checked as
// given), and the kernel's snap cache.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "coordinate/coordinate_kernel.h"
#include "coordinate/surfaces.h"
#include "street/street_fixture.h"
#include "surface/street_surface.h"
#include "surface/surface_seeds.h"
#include "surface/surface_snap_cache.h"

namespace kesu::surface {
namespace {

using namespace street::testing;
using street::SnapCandidate;

// Terminal access that never takes a point.
class NoAttachment final : public access::TerminalAccessSearch {
 public:
  Result<std::shared_ptr<const street::TerminalAccessAttachment>> attach(const street::TerminalAccessGraph&,
                                                                         const street::StreetSnapshot&,
                                                                         std::span<const SnapCandidate>, std::uint8_t,
                                                                         double, double, double) const override {
    return std::shared_ptr<const street::TerminalAccessAttachment>();
  }
};

class SurfaceSeeds : public ::testing::Test {
 protected:
  void SetUp() override {
    // A public street at y = 0 and a private one at y = 60, both 200 m long.
    graph_ = parallel_streets(frame_, {0.0, 60.0});
    loaded_ = load_graph(dir_, graph_);
    const auto components = *street::component_by_node_view(*loaded_.snapshot);
    public_ = street::ComponentSet({components[loaded_.node(0)]});

    // Members 0 and 1 at stop 0 (anchors 0, 1 and 2), member 2 at stop 1 (anchor 3); stop 1
    // links to stop 0 in 90 s over 250 m, and stop 0 to stop 1 with an unmeasured path.
    p_.anchor_lons = {1, 2, 3, 4};
    p_.anchor_lats = {10, 20, 30, 40};
    p_.member_anchor_offsets = {0, 2, 3, 4};
    p_.member_anchor_indices = {0, 1, 2, 3};
    p_.member_lons = {0, 0, 0};
    p_.member_lats = {0, 0, 0};
    p_.member_stop_keys = {0, 0, 1};
    p_.stop_lons = {8.47, 8.48};
    p_.stop_lats = {49.48, 49.48};
    p_.linked_access_offsets = {0, 1, 2};
    p_.linked_access_edges = {{0, 1, 0, 30, -1, false}, {1, 0, 0, 90, 250, false}};
  }

  StreetSurfaceInput request(std::vector<double> coordinates, std::vector<double> durations) const {
    StreetSurfaceInput r;
    r.bounds = {frame_.lon(-50), frame_.lat(-50), frame_.lon(250), frame_.lat(100)};
    r.width = r.height = 16;
    r.seed_coordinates = std::move(coordinates);
    r.seed_durations_minutes = std::move(durations);
    r.maximum_walk_m = 1000;
    r.walk_speed_kph = 4.8;
    r.maximum_duration_minutes = 60;
    return r;
  }
  SurfaceSeedContext context(const street_search::AccessProfile* profile, bool overlay = false) const {
    return {loaded_.snapshot.get(), overlay ? &overlay_ : nullptr, profile, &no_attachment_};
  }

  TempDir dir_{"surface-seeds"};
  LocalFrame frame_;
  tools::StreetGraphInput graph_;
  LoadedGraph loaded_;
  street::ComponentSet public_;
  street_search::AccessProfile p_;
  street::TerminalAccessGraph overlay_;
  NoAttachment no_attachment_;
};

TEST_F(SurfaceSeeds, MembersExpandToTheirAnchorsAndLinkedStops) {
  StreetSurfaceInput r = request({5, 6, 0, 0, 0, 0, 5, 6}, {20, 10, 30, 40});
  r.seed_member_indices = std::vector<std::uint32_t>{kCoordinateSeed, 0, 2, kCoordinateSeed};
  auto permissions = prepare_surface_seeds(r, context(&p_, true));
  ASSERT_TRUE(permissions.ok()) << permissions.error().message;
  // The coordinate seed (no street near (5, 6): the point itself); member 0's two anchors, then
  // over the unmeasured link the anchor of stop 1's member; member 2's anchor, then over the
  // 90 s, 250 m link all three anchors of stop 0 in member order; the second coordinate seed.
  const std::vector<double> lons{5, 1, 2, 4, 4, 1, 2, 3, 5};
  ASSERT_EQ(r.seed_durations_minutes.size(), lons.size());
  for (std::size_t i = 0; i < lons.size(); ++i) EXPECT_EQ(r.seed_coordinates[2 * i], lons[i]) << i;
  const std::vector<double> durations{20, 10, 10, 10.5, 30, 31.5, 31.5, 31.5, 40};
  for (std::size_t i = 0; i < durations.size(); ++i) EXPECT_DOUBLE_EQ(r.seed_durations_minutes[i], durations[i]) << i;
  EXPECT_EQ(r.seed_walk_distances_m->at(1), 0);
  EXPECT_NEAR(r.seed_walk_distances_m->at(3), 722.3, 0.5) << "the haversine between the two stops";
  EXPECT_EQ(r.seed_walk_distances_m->at(5), 250);
  ASSERT_TRUE(permissions->has_value());
  EXPECT_EQ(**permissions, (std::vector<bool>{true, false, false, false, false, false, false, false, false}));

  // Links beyond the walking budget add nothing; without an overlay there is no permission list.
  r = request({0, 0}, {10});
  r.seed_member_indices = std::vector<std::uint32_t>{0};
  r.maximum_walk_m = 300;
  permissions = prepare_surface_seeds(r, context(&p_));
  ASSERT_TRUE(permissions.ok());
  EXPECT_FALSE(permissions->has_value());
  EXPECT_EQ(r.seed_durations_minutes.size(), 2u);
}

TEST_F(SurfaceSeeds, MemberModeFailuresInTheirOrder) {
  struct Case {
    std::vector<double> coordinates;
    std::vector<double> durations;
    std::vector<std::uint32_t> members;
    bool walks;
    bool profile;
    const char* message;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases{
      {{0, 0}, {1}, {0, 1}, false, true, kMemberSeedsInconsistent},
      {{0, 0, 1}, {1}, {0}, false, true, kMemberSeedsInconsistent},
      {{nan, 0}, {1}, {0}, false, true, kMemberSeedsInconsistent},
      {{0, 0}, {-1}, {0}, false, true, kMemberSeedsInconsistent},
      {{0, 0}, {1}, {0}, true, true, kMemberSeedsInconsistent},
      {{0, 0}, {1}, {0}, false, false, kMemberSeedsNeedProfile},
      {{0, 0}, {1}, {3}, false, true, kInvalidSurfaceMember},
      {{0, 0}, {1}, {2147483648u}, false, true, kInvalidSurfaceMember},
  };
  for (const Case& c : cases) {
    StreetSurfaceInput r = request(c.coordinates, c.durations);
    r.seed_member_indices = c.members;
    if (c.walks) r.seed_walk_distances_m = std::vector<double>(c.durations.size(), 0.0);
    auto prepared = prepare_surface_seeds(r, context(c.profile ? &p_ : nullptr));
    ASSERT_FALSE(prepared.ok()) << c.message;
    EXPECT_EQ(prepared.error().message, c.message);
  }
}

TEST_F(SurfaceSeeds, MovedCoordinateSeedsAreCheckedAsGiven) {
  street_search::AccessProfile profile;
  profile.public_components = public_;
  auto kernel = coordinate::build_kernel_state(loaded_.snapshot);
  kernel.access_profile = std::make_shared<const street_search::AccessProfile>(profile);
  // 65 m north of the public street, on the private one: the seed moves 65 m onto the public
  // street, 0.8 min at 4.8 km/h, which must not make a start of -0.5 min valid.
  auto negative = street_surface(kernel, request({frame_.lon(100), frame_.lat(65)}, {-0.5}));
  ASSERT_FALSE(negative.ok());
  EXPECT_EQ(negative.error().message, kSurfaceSeedValuesMessage);
  StreetSurfaceInput walked = request({frame_.lon(100), frame_.lat(65)}, {0});
  walked.seed_walk_distances_m = std::vector<double>{-10};
  EXPECT_EQ(street_surface(kernel, walked).error().message, kSurfaceSeedValuesMessage);

  StreetSurfaceInput moved = request({frame_.lon(100), frame_.lat(65)}, {0});
  moved.include_nodes = true;
  moved.node_evidence_limit = 10;
  auto surface = street_surface(kernel, moved);
  ASSERT_TRUE(surface.ok()) << surface.error().message;
  // Both ends of the public street, 100 m along it after the 65 m (rounded) to reach it.
  ASSERT_EQ(surface->node_evidence.size(), 2u);
  EXPECT_NEAR(surface->node_evidence[0].walk_distance_m, 165, 0.5);
  EXPECT_NEAR(surface->node_evidence[0].duration_minutes, 165 * 0.0125, 0.01);
}

TEST_F(SurfaceSeeds, TheSnapCacheKeepsTheNewest16384Coordinates) {
  SurfaceSnapCache cache;
  street::SnapScratch scratch;
  for (int i = 0; i <= 16384; ++i) {
    ASSERT_TRUE(snap_surface_seed(cache, *loaded_.snapshot, scratch, frame_.lon(i * 0.01), frame_.lat(1)).ok());
  }
  EXPECT_EQ(cache.entries.size(), 16384u);
  EXPECT_EQ(cache.keys.size(), 16384u);
  const auto bits = [](double v) { return std::bit_cast<std::uint64_t>(v); };
  EXPECT_FALSE(cache.entries.contains({bits(frame_.lon(0)), bits(frame_.lat(1))}));
  EXPECT_TRUE(cache.entries.contains({bits(frame_.lon(0.01)), bits(frame_.lat(1))}));
  EXPECT_EQ(cache.candidate_bytes, 16384u * 2 * 16) << "every point is an edge snap of two candidates";
  // A non-finite point fails and leaves the cache alone.
  EXPECT_FALSE(snap_surface_seed(cache, *loaded_.snapshot, scratch, std::nan(""), 0).ok());
  EXPECT_EQ(cache.entries.size(), 16384u);
}

}  // namespace
}  // namespace kesu::surface
