// The frequency-overlay query in C++ (and so under the sanitizers): the expansion at its limits,
// the lists it leaves empty in the kernel, the chain and the certification of its journey.
#include <gtest/gtest.h>

#include <limits>

#include "timetable/kernel_fixture.h"
#include "timetable/rounds/overlay_compile.h"
#include "timetable/rounds/overlay_scan.h"

namespace kesu::timetable::testing {
namespace {

// Base: stop 0 -> 1 arriving 100. Overlay stops 2 (at base 1) and 3 (at none); one direction
// 2 -> 3 taking 60 s, every `headway` seconds from `start`; a zero-second walk 1 -> 2.
TimetableOverlayManyQueryInput overlay_query(double start, double headway, double end) {
  TimetableOverlayManyQueryInput q;
  q.originStops = {0};
  q.originWalkSeconds = {0};
  q.destinationOffsets = {0, 1};
  q.destinationStops = {3};
  q.destinationWalkSeconds = {0};
  q.departure = 0;
  q.horizon = 2000;
  q.overlayStopCount = 2;
  q.overlayBaseStops = {1, -1};
  q.directionOffsets = {0, 2};
  q.directionStops = {0, 1};
  q.directionStopOffsetsSeconds = {0, 60};
  q.serviceStartSeconds = {start};
  q.serviceHeadwaySeconds = {headway};
  q.serviceEndSeconds = {end};
  q.supplementalTransferOffsets = {0, 0, 1, 1, 1};
  q.supplementalTransferTo = {2};
  q.supplementalTransferDuration = {0};
  return q;
}

TimetableKernel base_kernel() {
  auto built = build_timetable_kernel(make_timetable(2, {{50, 100, 0, 1, 1, 0, 0, 1}}).input());
  EXPECT_TRUE(built.ok());
  return std::move(built).value();
}

TEST(Overlay, AnswersWithItsChainAndCertifiesIt) {
  TimetableKernel kernel = base_kernel();
  TimetableOverlayManyQueryInput q = overlay_query(0, 100, 1000);
  q.certifyJourney = true;
  for (int repeat = 0; repeat < 2; ++repeat) {
    auto result = route_overlay_many_csa(kernel, q);
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(result->timetable.bestArrivals, std::vector<double>{160});
    EXPECT_EQ(result->timetable.chainTripOrCandidate, (std::vector<std::uint32_t>{0, 0, kNone, std::uint32_t(-3)}));
    EXPECT_TRUE(result->lexicographicCertified) << result->qualityReason.value_or("");
    EXPECT_GT(result->qualityBytes, 0);
    EXPECT_EQ(result->overlayRuns, 11u);
    // The lists of the call are gone; the figure counts them as they were.
    EXPECT_TRUE(kernel.many.predecessors.empty() && kernel.many.predecessors.capacity() == 0);
    EXPECT_TRUE(kernel.many.runBoardSlot.empty());
    EXPECT_GT(result->workspaceBytes, double(many_workspace_bytes(kernel.many)));
  }
}

// The chain reads as a journey: each step leaves where the one before it ended, and a walk
// arrives its seconds after the step before it.
void expect_journey(const TimetableManyQueryResult& r) {
  for (std::size_t k = 1; k < r.chainKinds.size(); ++k) {
    EXPECT_EQ(r.chainFromStops[k], r.chainToStops[k - 1]) << "step " << k;
    if (r.chainKinds[k] == kStepTransfer) {
      EXPECT_EQ(r.chainArrivals[k], r.chainArrivals[k - 1] + r.chainDurations[k]) << "step " << k;
    }
  }
}

// A label reached along a supplemental transfer leaves the slot of a seed or an alighting at its
// stop alone: the slower seed or alighting there still walks on, and the walks already taken
// from one keep the label they left from.
TEST(Overlay, TransferLabelsLeaveSeedsAndAlightingsToWalkOn) {
  constexpr std::uint32_t S = 3;
  auto query = [](std::vector<std::uint32_t> origins, std::vector<double> walks) {
    TimetableOverlayManyQueryInput q;
    q.originStops = std::move(origins);
    q.originWalkSeconds = std::move(walks);
    q.destinationOffsets = {0, 1};
    q.destinationWalkSeconds = {0};
    q.horizon = 1000;
    q.directionOffsets = {0};
    q.certifyJourney = true;
    return q;
  };
  auto answer = [](TimetableKernel& kernel, const TimetableOverlayManyQueryInput& q) {
    auto result = route_overlay_many_csa(kernel, q);
    EXPECT_TRUE(result.ok()) << result.error().message;
    expect_journey(result->timetable);
    EXPECT_TRUE(result->lexicographicCertified) << result->qualityReason.value_or("");
    return result->timetable.bestArrivals.at(0);
  };

  // After a ride: overlay stop S stands at base stop 0, and a zero-second walk S -> 0 keeps the
  // rider who came S + 1 -> S alighted at 0 early; the trip 2 -> 0 alighting there later must
  // still walk on to 1.
  {
    TimetableKernel kernel = build(make_timetable(S, {{100, 200, 2, 0, 1, 0, 0, 1}}, {{0, 1, 60}}));
    TimetableOverlayManyQueryInput q = query({2, S + 1}, {0, 0});
    q.destinationStops = {1};
    q.overlayStopCount = 2;
    q.overlayBaseStops = {0, -1};
    q.supplementalTransferOffsets = {0, 0, 0, 0, 1, 1};
    q.supplementalTransferTo = {0};
    q.supplementalTransferDuration = {0};
    const double without = answer(kernel, q);
    q.directionOffsets = {0, 2};
    q.directionStops = {1, 0};
    q.directionStopOffsetsSeconds = {0, 10};
    q.serviceStartSeconds = {0};
    q.serviceEndSeconds = {0};
    q.serviceHeadwaySeconds = {60};
    EXPECT_LT(without, std::numeric_limits<double>::infinity());
    EXPECT_EQ(answer(kernel, q), without);
  }
  // Before a ride: a zero-second walk from overlay stop S makes 0 a further origin; the seed at 0,
  // later, earlier or in either order, must still walk on to 1 for the trip 1 -> 2.
  {
    TimetableKernel kernel = build(make_timetable(S, {{100, 200, 1, 2, 1, 0, 0, 1}}, {{0, 1, 10}}));
    auto seeded = [&](std::vector<std::uint32_t> origins, std::vector<double> walks) {
      TimetableOverlayManyQueryInput q = query(std::move(origins), std::move(walks));
      q.destinationStops = {2};
      q.allowPreRideTransfers = true;
      q.overlayStopCount = 1;
      q.overlayBaseStops = {-1};
      q.supplementalTransferOffsets = {0, 0, 0, 0, 1};
      q.supplementalTransferTo = {0};
      q.supplementalTransferDuration = {0};
      return answer(kernel, q);
    };
    const double alone = seeded({0}, {50});
    EXPECT_LT(alone, std::numeric_limits<double>::infinity());
    EXPECT_EQ(seeded({S, 0}, {0, 50}), alone);
    EXPECT_EQ(seeded({0, S}, {50, 0}), alone);
    EXPECT_EQ(seeded({S, 0}, {40, 30}), alone);
  }
}

TEST(Overlay, ExpansionStopsAtItsLimits) {
  TimetableKernel kernel = base_kernel();
  // A microsecond headway over a second of horizon: a million connections are allowed, one more is not.
  TimetableOverlayManyQueryInput dense = overlay_query(0, 1e-6, 86400);
  dense.departure = 500;
  dense.horizon = 501;
  auto failed = compile_overlay(kernel, dense);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "Ondu timetable overlay exceeds the 1000000-connection query limit.");
  dense.horizon = 500;
  auto bounded = compile_overlay(kernel, dense);
  ASSERT_TRUE(bounded.ok()) << bounded.error().message;
  EXPECT_GE(bounded->connections.size(), 1u);
  // Runs that can never reach the departure within the 64-bit run index.
  TimetableOverlayManyQueryInput far = overlay_query(0, 1e-300, 10000);
  far.directionOffsets = {0, 3};
  far.directionStops = {0, 1, 1};
  far.directionStopOffsetsSeconds = {0, 1, 10000};
  far.departure = 3600;
  far.horizon = 4000;
  auto overflow = compile_overlay(kernel, far);
  ASSERT_FALSE(overflow.ok());
  EXPECT_EQ(overflow.error().message, "Ondu timetable overlay service instance overflowed.");
  EXPECT_EQ(check_overlay_time("query horizon", -0.0).value(), 0u);
  EXPECT_EQ(check_overlay_time("query horizon", 4294967294.6).value(), 4294967295u);
  EXPECT_FALSE(check_overlay_time("query horizon", 4294967295.5).ok());
}

}  // namespace
}  // namespace kesu::timetable::testing
