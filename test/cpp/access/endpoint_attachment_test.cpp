// Endpoint attachment: the outcome table over terminal access (stubbed) and the access
// profile's public components, and attach_surface_seed built on it.
#include "access/endpoint_attachment.h"
#include "street/edge_attachment.h"
#include "street/street_fixture.h"

namespace kesu::street {
namespace {

using namespace testing;
using access::attach_endpoint;
using access::attach_surface_seed;
using access::AttachedEndpoint;
using access::SurfaceSeed;
using street::TerminalAccessAttachment;

// Terminal access answering a fixed attachment (or none, or an error), recording its calls.
class StubSearch final : public access::TerminalAccessSearch {
 public:
  Result<std::shared_ptr<const TerminalAccessAttachment>> attach(const street::TerminalAccessGraph&,
                                                                 const StreetSnapshot&,
                                                                 std::span<const SnapCandidate> candidates,
                                                                 std::uint8_t direction, double, double,
                                                                 double walk_limit_m) const override {
    ++calls;
    last_direction = direction;
    last_walk_limit = walk_limit_m;
    last_candidates.assign(candidates.begin(), candidates.end());
    return answer;
  }
  Result<std::shared_ptr<const TerminalAccessAttachment>> answer = std::shared_ptr<const TerminalAccessAttachment>();
  mutable int calls = 0;
  mutable std::uint8_t last_direction = 9;
  mutable double last_walk_limit = 0;
  mutable std::vector<SnapCandidate> last_candidates;
};

class EndpointAttachment : public ::testing::Test {
 protected:
  void SetUp() override {
    // A public street at y = 0 and two private streets at y = 60 and y = 160.
    graph_ = parallel_streets(frame_, {0.0, 60.0, 160.0});
    loaded_ = load_graph(dir_, graph_);
    const auto components = *component_by_node_view(*loaded_.snapshot);
    profile_.public_components = ComponentSet({components[loaded_.node(0)]});
    ASSERT_NE(components[loaded_.node(0)], components[loaded_.node(2)]);
  }
  const StreetSnapshot& snapshot() const { return *loaded_.snapshot; }
  std::vector<SnapCandidate> plain(double east, double north) const {
    return *snap_point(snapshot(), reciprocal_edge_flags(snapshot()), frame_.lon(east), frame_.lat(north));
  }
  AttachedEndpoint attach(double east, double north, const street_search::AccessProfile* profile,
                          const StubSearch* search, std::uint8_t direction = 0) {
    auto r =
        attach_endpoint(snapshot(), search ? &graph_overlay_ : nullptr, profile, plain(east, north), direction,
                        frame_.lon(east), frame_.lat(north), 500, search ? *search : access::terminal_access_search());
    EXPECT_TRUE(r.ok()) << r.error().message;
    return r.ok() ? std::move(r).value() : AttachedEndpoint{};
  }
  bool on_public_street(const std::vector<SnapCandidate>& candidates) const {
    return candidates.size() == 2 && (candidates[0].node == loaded_.node(0) || candidates[0].node == loaded_.node(1));
  }

  TempDir dir_{"endpoint-attachment"};
  LocalFrame frame_;
  tools::StreetGraphInput graph_;
  LoadedGraph loaded_;
  street_search::AccessProfile profile_;
  street::TerminalAccessGraph graph_overlay_;
};

TEST_F(EndpointAttachment, WithoutTerminalAccess) {
  // No profile: the plain snap unchanged.
  EXPECT_EQ(attach(100, 65, nullptr, nullptr).candidates, plain(100, 65));
  // In the public components: unchanged.
  EXPECT_EQ(attach(100, 5, &profile_, nullptr).candidates, plain(100, 5));
  // Outside them with a public street 65 m away: moved onto it.
  const AttachedEndpoint moved = attach(100, 65, &profile_, nullptr);
  EXPECT_TRUE(on_public_street(moved.candidates));
  EXPECT_FALSE(moved.attachment);
  // Outside them with the public street 160 m away: the plain snap stays.
  EXPECT_EQ(attach(100, 160, &profile_, nullptr).candidates, plain(100, 160));
  // An empty public set never re-snaps.
  street_search::AccessProfile no_public;
  EXPECT_EQ(attach(100, 65, &no_public, nullptr).candidates, plain(100, 65));
}

TEST_F(EndpointAttachment, ThroughTerminalAccess) {
  const std::vector<SnapCandidate> reached{{120, 5}};
  StubSearch search;
  auto answer = [&](std::vector<SnapCandidate> candidates, std::vector<SnapCandidate> seeds) {
    search.answer = std::shared_ptr<const TerminalAccessAttachment>(std::make_shared<TerminalAccessAttachment>(
        TerminalAccessAttachment{std::move(candidates), std::move(seeds), {}}));
  };
  const std::uint32_t overlay_node = snapshot().node_count() + 3;

  // No attachment from the overlay: as without terminal access; it saw the plain snap and role.
  EXPECT_EQ(attach(100, 5, &profile_, &search, 1).candidates, plain(100, 5));
  EXPECT_EQ(search.calls, 1);
  EXPECT_EQ(search.last_direction, 1);
  EXPECT_EQ(search.last_walk_limit, 500);
  EXPECT_EQ(search.last_candidates, plain(100, 5));

  answer(reached, {{3, 2}});
  const street_search::AccessProfile* profiles[] = {nullptr, &profile_};
  for (const street_search::AccessProfile* profile : profiles) {
    for (const double north : {5.0, 65.0}) {  // in reach, and not in reach with candidates
      const AttachedEndpoint r = attach(100, north, profile, &search);
      EXPECT_EQ(r.candidates, reached);
      EXPECT_EQ(r.attachment, search.answer.value());
    }
  }
  // Not in reach, nothing reached, an overlay seed: empty with the attachment.
  answer({}, {{3, 2}, {8, overlay_node}});
  const AttachedEndpoint stranded = attach(100, 65, &profile_, &search);
  EXPECT_TRUE(stranded.candidates.empty());
  EXPECT_TRUE(stranded.attachment);
  // Not in reach, nothing reached, street seeds only: the re-snap when it finds a public street...
  answer({}, {{3, 2}});
  const AttachedEndpoint resnapped = attach(100, 65, &profile_, &search);
  EXPECT_TRUE(on_public_street(resnapped.candidates));
  EXPECT_FALSE(resnapped.attachment);
  // ... else empty with the attachment.
  const AttachedEndpoint far = attach(100, 160, &profile_, &search);
  EXPECT_TRUE(far.candidates.empty());
  EXPECT_TRUE(far.attachment);
  street_search::AccessProfile no_public;
  const AttachedEndpoint none_public = attach(100, 65, &no_public, &search);
  EXPECT_TRUE(none_public.candidates.empty());
  EXPECT_TRUE(none_public.attachment);

  search.answer = CallError::generic("terminal failure");
  auto failed = attach_endpoint(snapshot(), &graph_overlay_, &profile_, plain(100, 5), 0, frame_.lon(100),
                                frame_.lat(5), 500, search);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "terminal failure");
}

TEST_F(EndpointAttachment, AProfileNeedsComponents) {
  tools::StreetGraphInput g = graph_;
  g.components = false;
  const LoadedGraph bare = load_graph(dir_, g);
  const std::vector<SnapCandidate> candidates{{1, 0}};
  auto r = attach_endpoint(*bare.snapshot, nullptr, &profile_, candidates, 0, frame_.lon(0), frame_.lat(0), 500);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Street snapshot is missing componentByNode.");
  EXPECT_TRUE(attach_endpoint(*bare.snapshot, nullptr, nullptr, candidates, 0, 8, 49, 500).ok());
}

TEST_F(EndpointAttachment, SurfaceSeedsMoveOnlyWhenTheProfileMovedThem) {
  auto seed = [&](double east, double north, const street_search::AccessProfile* profile) {
    auto r = attach_surface_seed(snapshot(), nullptr, profile, frame_.lon(east), frame_.lat(north), 500);
    EXPECT_TRUE(r.ok());
    return *r;
  };
  const SurfaceSeed stays = seed(100, 65, nullptr);
  EXPECT_EQ(stays.lon, frame_.lon(100));
  EXPECT_EQ(stays.distance_m, 0);
  const SurfaceSeed moved = seed(100, 65, &profile_);
  EXPECT_NEAR(moved.lat, frame_.lat(0), 1e-9) << "onto the foot on the public street";
  EXPECT_NEAR(moved.distance_m, 65 * 110574.0 / 111195.08, 0.01);
  EXPECT_EQ(seed(100, 160, &profile_).distance_m, 0) << "nothing public within 80 m";
}

}  // namespace
}  // namespace kesu::street
