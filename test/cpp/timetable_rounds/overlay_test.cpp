// The frequency-overlay query in C++ (and so under the sanitizers): the expansion at its limits,
// the lists it leaves empty in the kernel, the chain and the certification of its journey.
#include <gtest/gtest.h>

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
