// Edge attachment and same-edge paths: which two-candidate snaps attach, the same-edge walk
// and its bound, the joints between a path's geometry and its end points, members reached along
// the endpoint's own edge, and surface seeds.
#include <cmath>
#include <map>

#include "street/edge_attachment.h"
#include "street_fixture.h"
#include "street_search/same_edge_paths.h"

namespace kesu::street {
namespace {

using namespace testing;
using street_search::same_edge_direct_path;
using street_search::same_edge_member_candidates;
using street_search::same_edge_member_path;
using street_search::same_edge_path_between;
using street_search::StreetPathCandidate;
using tools::StreetGraphInput;

class EdgeAttachmentTest : public ::testing::Test {
 protected:
  std::uint32_t node(double east_m, double north_m) {
    graph_.lon.push_back(frame_.lon(east_m));
    graph_.lat.push_back(frame_.lat(north_m));
    return static_cast<std::uint32_t>(graph_.lon.size() - 1);
  }
  void edge(std::uint32_t a, std::uint32_t b, double meters) { graph_.edges.push_back({a, b, meters, -1}); }
  void load() { loaded_ = load_graph(dir_, graph_); }
  const StreetSnapshot& snapshot() const { return *loaded_.snapshot; }
  std::uint32_t id(std::uint32_t input) const { return loaded_.node(input); }

  // The candidates the projection of (lon, lat) onto the segment from node a to node b gives,
  // with edge length `length`, computed here on the local plane.
  std::vector<SnapCandidate> projected(std::uint32_t a, std::uint32_t b, double lon, double lat, double length) const {
    const double rad = 3.14159265358979323846 / 180, kx = 111.32 * std::cos(lat * rad), ky = 110.574;
    const double ax = kx * (graph_.lon[a] - lon), ay = ky * (graph_.lat[a] - lat);
    const double bx = kx * (graph_.lon[b] - lon), by = ky * (graph_.lat[b] - lat);
    const double dx = bx - ax, dy = by - ay;
    const double t = -(ax * dx + ay * dy) / (dx * dx + dy * dy);
    const double d = std::hypot(ax + t * dx, ay + t * dy) * 1000;
    return {{d + t * length, id(a)}, {d + (1 - t) * length, id(b)}};
  }
  std::optional<EdgeAttachment> attach(std::span<const SnapCandidate> candidates, double lon, double lat) {
    auto attached = attach_to_candidate_edge(snapshot(), candidates, lon, lat);
    EXPECT_TRUE(attached.ok());
    return attached.ok() ? *attached : std::nullopt;
  }

  TempDir dir_{"edge-attachment"};
  LocalFrame frame_;
  StreetGraphInput graph_;
  LoadedGraph loaded_;
};

// Only a pair of candidates for the two ends of one two-way edge, whose costs match this point's
// own projection, attaches; each rejected case below breaks one of those conditions.
TEST_F(EdgeAttachmentTest, OnlyATwoCandidateProjectionOfThisPointAttaches) {
  const auto a = node(0, 0), b = node(100, 0), c = node(0, 100);
  edge(a, b, 100);
  edge(b, a, 100);
  edge(a, c, 100);  // one way only
  load();
  const double lon = frame_.lon(30), lat = frame_.lat(10);
  const auto good = projected(a, b, lon, lat, 100);
  const auto attached = attach(good, lon, lat);
  ASSERT_TRUE(attached);
  // from_node is the smaller snapshot id of the two ends whatever the candidate order, and
  // fraction is measured from it, so the foot 30 m from a reads 0.3 or 0.7 depending on which id
  // is smaller.
  EXPECT_EQ(attached->from_node, std::min(id(a), id(b)));
  // distance_m is on the plane that projected uses, so the frame's 10 m north comes back as 10 ×
  // 110574 / 111195.08 ≈ 9.944 m.
  EXPECT_NEAR(attached->distance_m, 10 * 110574.0 / 111195.08, 0.01);  // the plane's metres
  // The foot lies on the edge itself, which runs along the frame's zero-north line.
  EXPECT_NEAR(attached->lat, frame_.lat(0), 1e-9);
  const double fraction = id(a) < id(b) ? 0.3 : 0.7;
  EXPECT_NEAR(attached->fraction, fraction, 1e-3);
  // The candidate order does not matter.
  const std::vector<SnapCandidate> reversed{good[1], good[0]};
  EXPECT_TRUE(attach(reversed, lon, lat));

  // A single candidate does not attach.
  EXPECT_FALSE(attach(std::span(good).first(1), lon, lat));
  const std::vector<SnapCandidate> three{good[0], good[1], {50, id(c)}};
  // Nor do three candidates.
  EXPECT_FALSE(attach(three, lon, lat));
  const std::vector<SnapCandidate> same{good[0], {good[1].distance, good[0].node}};
  // Nor two candidates that both name the same node.
  EXPECT_FALSE(attach(same, lon, lat));
  // Costs that are not this projection (off by more than 1e-6 m).
  std::vector<SnapCandidate> off = good;
  // 2e-6 m is twice the 1e-6 m tolerance the costs are checked against.
  off[0].distance += 2e-6;
  EXPECT_FALSE(attach(off, lon, lat));
  // The foot beyond either end.
  const double beyond_lon = frame_.lon(-5);
  // Here projected's t comes out near -0.05, so the foot falls before a and the candidates are
  // refused.
  EXPECT_FALSE(attach(projected(a, b, beyond_lon, lat, 100), beyond_lon, lat));
  // An edge walkable one way only.
  const double side_lon = frame_.lon(10), side_lat = frame_.lat(50);
  // a-c has only the a to c edge, so a point beside it does not attach.
  EXPECT_FALSE(attach(projected(a, c, side_lon, side_lat, 100), side_lon, side_lat));
}

// The limit is on the plane distance; dividing the metres by 110574 makes the plane distance
// almost exactly 79.9999999 m and 80.001 m.
TEST_F(EdgeAttachmentTest, EightyMetresAttachAndAMillimetreMoreDoesNot) {
  const auto a = node(0, 0), b = node(300, 0);
  edge(a, b, 300);
  edge(b, a, 300);
  load();
  const double lon = frame_.lon(150);
  const double near_lat = frame_.lat(0) - 79.9999999 / 110574.0, far_lat = frame_.lat(0) - 80.001 / 110574.0;
  const auto near = attach(projected(a, b, lon, near_lat, 300), lon, near_lat);
  ASSERT_TRUE(near);
  EXPECT_LE(near->distance_m, 80);
  EXPECT_FALSE(attach(projected(a, b, lon, far_lat, 300), lon, far_lat));
}

TEST_F(EdgeAttachmentTest, ParallelEdgesUseTheShortest) {
  const auto a = node(0, 0), b = node(100, 0);
  edge(a, b, 130);
  edge(a, b, 100);
  edge(a, b, 100.5);
  edge(b, a, 110);
  load();
  // direct_edge_length yields the shortest of the parallel a to b edges (100, not 100.5 or 130)
  // inside an ok result, and an empty optional when there is no such edge, as for a to a.
  auto forward = direct_edge_length(snapshot(), id(a), id(b));
  ASSERT_TRUE(forward.ok() && *forward);
  EXPECT_EQ(**forward, 100);
  EXPECT_FALSE(*direct_edge_length(snapshot(), id(a), id(a)));
  const double lon = frame_.lon(40), lat = frame_.lat(5);
  // The check passes with the shortest forward length or the backward one, not with another.
  EXPECT_TRUE(attach(projected(a, b, lon, lat, 100), lon, lat));
  EXPECT_TRUE(attach(projected(a, b, lon, lat, 110), lon, lat));
  EXPECT_FALSE(attach(projected(a, b, lon, lat, 130), lon, lat));
}

// Checks that a walk along one edge uses the length in the direction of travel, and that the path
// search keeps to an inclusive bound.
TEST_F(EdgeAttachmentTest, SameEdgeWalksFollowTheDirectionOfTravelAndTheBound) {
  const auto a = node(0, 0), b = node(100, 0), c = node(0, 100);
  edge(a, b, 100);
  // The direction lengths differ so p to q and q to p give different distances.
  edge(b, a, 120);  // longer the other way
  edge(a, c, 100);
  edge(c, a, 100);
  load();
  const double y = frame_.lat(10);
  const double lon_p = frame_.lon(20), lon_q = frame_.lon(70);
  // Costs use the length measured from from_node, the smaller id: a to b (100) if id(a) is
  // smaller, otherwise b to a (120).
  const auto p_candidates = projected(a, b, lon_p, y, id(a) < id(b) ? 100 : 120);
  const auto q_candidates = projected(a, b, lon_q, y, id(a) < id(b) ? 100 : 120);
  const auto p = attach(p_candidates, lon_p, y), q = attach(q_candidates, lon_q, y);
  ASSERT_TRUE(p && q);
  // The walk covers the fraction difference times the length of the edge in the direction p to q;
  // fractions that rise mean travel from from_node to to_node.
  const double along = std::abs(q->fraction - p->fraction);
  const double forward = p->fraction <= q->fraction ? *(*direct_edge_length(snapshot(), p->from_node, p->to_node))
                                                    : *(*direct_edge_length(snapshot(), p->to_node, p->from_node));
  auto pq = matrix_same_edge_distance(snapshot(), p, q);
  ASSERT_TRUE(pq.ok() && *pq);
  // For example, if id(a) is smaller, the fractions are about 0.2 and 0.7, so the distance is
  // about 9.944 + 9.944 + 0.5 × 100 ≈ 69.9 m.
  EXPECT_DOUBLE_EQ(**pq, p->distance_m + q->distance_m + along * forward);
  auto qp = matrix_same_edge_distance(snapshot(), q, p);
  EXPECT_NE(**pq, **qp) << "the two directions have different lengths";
  // With no second attachment there is no same-edge distance.
  EXPECT_FALSE(*matrix_same_edge_distance(snapshot(), p, std::nullopt));

  const PathEnds ends{lon_p, y, lon_q, y};
  // A bound equal to the distance is accepted; one ulp lower or NaN is refused.
  auto exact = same_edge_path_between(snapshot(), p_candidates, q_candidates, ends, **pq);
  ASSERT_TRUE(exact.ok() && *exact);
  const StreetPathCandidate& path = **exact;
  // A same-edge path passes through no graph nodes; its coordinates are just the two feet.
  EXPECT_TRUE(path.nodes.empty());
  EXPECT_EQ(path.coordinates, (std::vector<double>{p->lon, p->lat, q->lon, q->lat}));
  EXPECT_EQ(path.distance_m, **pq);
  EXPECT_EQ(path.origin_snap_distance_m, p->distance_m);
  EXPECT_EQ(path.destination_snap_distance_m, q->distance_m);
  EXPECT_FALSE(path.cch_accelerated);
  EXPECT_FALSE(*same_edge_path_between(snapshot(), p_candidates, q_candidates, ends, std::nextafter(**pq, 0.0)));
  EXPECT_FALSE(*same_edge_path_between(snapshot(), p_candidates, q_candidates, ends, NAN));

  // Equal points with candidates: the zero walk; without candidates they must attach.
  const PathEnds same{lon_p, y, lon_p, y};
  // Equal points with candidates give a zero-length walk that repeats the point.
  auto zero = same_edge_path_between(snapshot(), p_candidates, p_candidates, same, 0);
  ASSERT_TRUE(zero.ok() && *zero);
  EXPECT_EQ((*zero)->distance_m, 0);
  EXPECT_EQ((*zero)->coordinates, (std::vector<double>{lon_p, y, lon_p, y}));
  // Without candidates the points cannot attach, so there is no path even under a generous bound.
  EXPECT_FALSE(*same_edge_path_between(snapshot(), {}, {}, same, 1000));
  // Points on two different edges.
  const double side_lon = frame_.lon(5), side_lat = frame_.lat(50);
  const auto side = projected(a, c, side_lon, side_lat, 100);
  // Points that attach to different edges have no same-edge path, whatever the bound.
  EXPECT_FALSE(*same_edge_path_between(snapshot(), p_candidates, side, {lon_p, y, side_lon, side_lat}, 1e9));
}

TEST_F(EdgeAttachmentTest, PathEndsAreJoinedToTheirPoints) {
  const auto a = node(0, 0), b = node(100, 0), far = node(100, 100);
  edge(a, b, 100);
  edge(b, a, 100);
  edge(b, far, 100);
  load();
  const double a_lon = frame_.lon(0), a_lat = frame_.lat(0), b_lon = frame_.lon(100), b_lat = frame_.lat(0);
  const double lon = frame_.lon(30), lat = frame_.lat(10);
  const auto candidates = projected(a, b, lon, lat, 100);
  const auto foot = *attach(candidates, lon, lat);
  const std::vector<double> base{a_lon, a_lat, b_lon, b_lat, frame_.lon(100), frame_.lat(100)};
  // at_end picks whether the joint is added after the last coordinate or before the first;
  // include_point picks whether the raw point is added beyond its foot.
  struct Case {
    const char* name;
    bool at_end, include_point;
    std::vector<double> start;
    std::vector<double> expected;
  };
  // Joints are added only where the path touches the edge: at one of its nodes, or already at the
  // foot. A point or foot already present is not repeated, a path that ends elsewhere is left
  // unchanged, and an empty one stays empty.
  const std::vector<Case> cases = {
      {"start at a node, point and foot", false, true, base,
       {lon, lat, foot.lon, foot.lat, a_lon, a_lat, b_lon, b_lat, frame_.lon(100), frame_.lat(100)}},
      {"start at a node, foot only", false, false, base,
       {foot.lon, foot.lat, a_lon, a_lat, b_lon, b_lat, frame_.lon(100), frame_.lat(100)}},
      {"end at a node, foot then point", true, true, {frame_.lon(100), frame_.lat(100), b_lon, b_lat},
       {frame_.lon(100), frame_.lat(100), b_lon, b_lat, foot.lon, foot.lat, lon, lat}},
      {"end already at the point", true, true, {a_lon, a_lat, lon, lat}, {a_lon, a_lat, lon, lat}},
      {"end at the foot, point only", true, true, {a_lon, a_lat, foot.lon, foot.lat},
       {a_lon, a_lat, foot.lon, foot.lat, lon, lat}},
      {"end at the foot, without the point", true, false, {a_lon, a_lat, foot.lon, foot.lat},
       {a_lon, a_lat, foot.lon, foot.lat}},
      {"end elsewhere", true, true, {a_lon, a_lat, frame_.lon(100), frame_.lat(100)},
       {a_lon, a_lat, frame_.lon(100), frame_.lat(100)}},
      {"one point, chosen side only", false, true, {b_lon, b_lat}, {lon, lat, foot.lon, foot.lat, b_lon, b_lat}},
      {"no points", true, true, {}, {}},
  };
  // Each case works on its own copy of start, because the call edits the vector in place.
  for (const Case& c : cases) {
    std::vector<double> coordinates = c.start;
    ASSERT_TRUE(same_edge_role_path(snapshot(), coordinates, candidates, lon, lat, c.at_end, c.include_point).ok());
    EXPECT_EQ(coordinates, c.expected) << c.name;
  }
  // A node candidate without an edge: the point alone joins a path ending at that node.
  const std::vector<SnapCandidate> node_only{{5, id(a)}};
  std::vector<double> coordinates{b_lon, b_lat, a_lon, a_lat};
  ASSERT_TRUE(same_edge_role_path(snapshot(), coordinates, node_only, lon, lat, true, true).ok());
  EXPECT_EQ(coordinates, (std::vector<double>{b_lon, b_lat, a_lon, a_lat, lon, lat}));

  // The origin side gets its point and foot in front. The destination's only candidate is the node
  // b, so only its raw point is appended.
  street_search::StreetPathResult result{.found = true, .coordinates = {a_lon, a_lat, b_lon, b_lat}};
  const double end_lon = frame_.lon(100), end_lat = frame_.lat(40);
  const std::vector<SnapCandidate> end_candidates{{40, id(b)}};
  ASSERT_TRUE(same_edge_direct_path(snapshot(), result, candidates, end_candidates, {lon, lat, end_lon, end_lat}).ok());
  EXPECT_EQ(result.coordinates,
            (std::vector<double>{lon, lat, foot.lon, foot.lat, a_lon, a_lat, b_lon, b_lat, end_lon, end_lat}));
  // A result that was not found is left as it is.
  street_search::StreetPathResult missing{.found = false, .coordinates = {a_lon, a_lat}};
  ASSERT_TRUE(same_edge_direct_path(snapshot(), missing, candidates, end_candidates, {lon, lat, end_lon, end_lat}).ok());
  EXPECT_EQ(missing.coordinates.size(), 2u);
}

// A profile with members at anchors beside the edge a-b and one elsewhere.
struct ProfileFixture {
  street_search::AccessProfile profile;
  // Anchor lons, lats and snaps are parallel arrays indexed by anchor number, so all three are
  // appended together.
  void anchor(double lon, double lat, std::vector<street_search::AnchorSnap> snaps) {
    profile.anchor_lons.push_back(lon);
    profile.anchor_lats.push_back(lat);
    profile.anchor_snaps.push_back(std::move(snaps));
  }
  // members[m] lists the anchors of member m; street targets are the snapped nodes.
  void members(const std::vector<std::vector<std::uint32_t>>& anchors_of, std::vector<std::uint8_t> origin,
               std::vector<std::uint8_t> destination) {
    // member_anchor_offsets[m] to [m + 1] is member m's range in member_anchor_indices; the
    // leading 0 starts the first range.
    profile.member_anchor_offsets = {0};
    // The ordered map emits street_target_nodes in ascending node order, each node's (member, snap
    // distance) entries bounded by street_target_offsets.
    std::map<std::uint32_t, std::vector<street_search::StreetTargetEntry>> targets;
    for (std::uint32_t m = 0; m < anchors_of.size(); ++m) {
      for (std::uint32_t anchor : anchors_of[m]) {
        profile.member_anchor_indices.push_back(anchor);
        // A member with two anchors snapped to one node gets two entries for that node.
        for (const auto& snap : profile.anchor_snaps[anchor]) targets[snap.node].push_back({m, snap.distance_m});
      }
      profile.member_anchor_offsets.push_back(static_cast<std::uint32_t>(profile.member_anchor_indices.size()));
    }
    profile.member_origin_eligible = std::move(origin);
    profile.member_destination_eligible = std::move(destination);
    profile.street_target_offsets = {0};
    for (const auto& [node, entries] : targets) {
      profile.street_target_nodes.push_back(node);
      profile.street_target_entries.insert(profile.street_target_entries.end(), entries.begin(), entries.end());
      profile.street_target_offsets.push_back(static_cast<std::uint32_t>(profile.street_target_entries.size()));
    }
  }
};

TEST_F(EdgeAttachmentTest, MembersAlongTheEndpointsEdgeJoinItsFrontier) {
  const auto a = node(0, 0), b = node(100, 0), c = node(100, 100);
  edge(a, b, 100);
  edge(b, a, 100);
  edge(b, c, 100);
  edge(c, b, 100);
  load();
  const double y = frame_.lat(8);
  // Anchor snaps are the two end candidates of a point 8 m north of a-b at the given east
  // distance.
  auto snaps_at = [&](double east) {
    std::vector<street_search::AnchorSnap> out;
    for (const auto& s : projected(a, b, frame_.lon(east), y, 100)) out.push_back({s.node, s.distance});
    return out;
  };
  ProfileFixture f;
  f.anchor(frame_.lon(60), y, snaps_at(60));                     // 0: beside a-b, 40 m from the endpoint
  f.anchor(frame_.lon(90), y, snaps_at(90));                     // 1: beside a-b, 70 m away
  f.anchor(frame_.lon(100), frame_.lat(100), {{id(c), 0}});      // 2: at c
  f.anchor(frame_.lon(15), y, snaps_at(15));                     // 3: beside a-b, behind the endpoint
  // Member 0: anchors 1 and 0 (the nearer one wins); member 1: anchor 2 (not on the edge);
  // member 2: anchor 3, but not eligible as an origin; member 3: anchor 1, already in the
  // frontier at a longer distance; member 4: anchor 3, already in the frontier nearer.
  f.members({{1, 0}, {2}, {3}, {1}, {3}}, {1, 1, 0, 1, 1}, {1, 1, 1, 1, 1});

  // The endpoint sits 20 m along a-b and is seeded with its own candidates. Members 4, 1 and 3 are
  // already hit at 5, 150 and 200 m through nodes a, c and b.
  street_search::EndpointFrontier frontier;
  frontier.longitude = frame_.lon(20);
  frontier.latitude = y;
  frontier.maximum_walk_m = 1000;
  frontier.seeds = projected(a, b, frontier.longitude, y, 100);
  frontier.hit_members = {4, 1, 3};
  frontier.hit_distances_m = {5.0, 150.0, 200.0};
  frontier.hit_nodes = {id(a), id(c), id(b)};
  // Two 8 m snaps in plane metres, plus the distance along a-b, which is 100 m both ways.
  auto expected_walk = [&](double east) { return 2 * (y - frame_.lat(0)) * 110574.0 + std::abs(east - 20); };
  // Member 0 comes in through anchor 0 (about 56 m) and member 3 drops from 200 m to about 86 m.
  // Member 4 keeps its 5 m because its walk would be about 21 m. Member 2 is not origin-eligible,
  // and member 1's anchor is off the edge.
  ASSERT_TRUE(same_edge_member_candidates(snapshot(), f.profile, frontier).ok());
  // The order 4, 0, 3, 1 is ascending distance: 5, about 56, about 86, 150.
  EXPECT_EQ(frontier.hit_members, (std::vector<std::uint32_t>{4, 0, 3, 1}));
  ASSERT_EQ(frontier.hit_distances_m.size(), 4u);
  EXPECT_EQ(frontier.hit_distances_m[0], 5.0) << "a nearer entry stays";
  EXPECT_NEAR(frontier.hit_distances_m[1], expected_walk(60), 0.05);
  EXPECT_NEAR(frontier.hit_distances_m[2], expected_walk(90), 0.05);
  EXPECT_EQ(frontier.hit_distances_m[3], 150.0);
  // Entries reached along the edge carry 0xFFFFFFFF in place of a node.
  EXPECT_EQ(frontier.hit_nodes, (std::vector<std::uint32_t>{id(a), 0xFFFFFFFF, 0xFFFFFFFF, id(c)}));
  EXPECT_EQ(frontier.hit_source_nodes, (std::vector<std::uint32_t>(4, 0xFFFFFFFF))) << "padded, then moved";

  // The projected member path is the same-edge walk to the member's nearest anchor.
  auto path = same_edge_member_path(snapshot(), f.profile, frontier, 0);
  ASSERT_TRUE(path.ok() && *path);
  // The member path is the walk to its nearer anchor, so its distance equals the frontier entry.
  EXPECT_EQ((*path)->distance_m, frontier.hit_distances_m[1]);
  EXPECT_FALSE(*same_edge_member_path(snapshot(), f.profile, frontier, 1));
  // In the destination role the walk runs from the anchor to the endpoint.
  frontier.role = 1;
  auto reverse = same_edge_member_path(snapshot(), f.profile, frontier, 0);
  ASSERT_TRUE(reverse.ok() && *reverse);
  EXPECT_EQ((*reverse)->coordinates[0], (*path)->coordinates[2]);

  // An endpoint attached through terminal access gets nothing along its edge.
  street_search::EndpointFrontier through_terminal = frontier;
  // Once a terminal access attachment is set, the call leaves the hits unchanged and yields no
  // member path.
  through_terminal.attachment = std::make_shared<street::TerminalAccessAttachment>();
  const auto before = through_terminal.hit_members;
  ASSERT_TRUE(same_edge_member_candidates(snapshot(), f.profile, through_terminal).ok());
  EXPECT_EQ(through_terminal.hit_members, before);
  EXPECT_FALSE(*same_edge_member_path(snapshot(), f.profile, through_terminal, 0));
}

}  // namespace
}  // namespace kesu::street
