#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <numeric>
#include <random>

#include "kernel_fixture.h"

namespace kesu::timetable {
namespace {

using testing::make_timetable;
using testing::RawTimetable;
using testing::small_timetable;

TimetableKernel build(const RawTimetable& raw) {
  auto built = build_timetable_kernel(raw.input());
  EXPECT_TRUE(built.ok()) << (built.ok() ? "" : built.error().message);
  return std::move(built).value();
}

std::vector<std::uint64_t> bits(const auto& words) {
  std::vector<std::uint64_t> out;
  for (const auto& w : words) out.push_back(w.bits);
  return out;
}

TEST(KernelBuild, ScanOrderGroupsAndConnectionRecords) {
  const TimetableKernel k = build(small_timetable());
  // Positions: segments 0, 2 (departing 100), 3 (130), 1, 4 (160).
  EXPECT_EQ(k.departureGroupSeconds, (std::vector<std::uint32_t>{100, 130, 160}));
  EXPECT_EQ(k.departureGroupStart, (std::vector<std::uint32_t>{0, 2, 3, 5}));
  // Group 100 is flagged by its last connection (zero duration), group 160 by the stop change.
  EXPECT_EQ(k.departureGroupFlags, (std::vector<std::uint8_t>{1, 0, 1}));
  EXPECT_EQ(bits(k.connectionWords), (std::vector<std::uint64_t>{
                                         ConnectionWord::make(0, 0, true, false, false).bits,
                                         ConnectionWord::make(3, 2, true, true, false).bits,
                                         ConnectionWord::make(4, 2, true, true, false).bits,
                                         ConnectionWord::make(2, 0, true, true, true).bits,
                                         ConnectionWord::make(1, 1, true, true, false).bits,
                                     }));
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> arrivals{{160, 1}, {100, 4}, {200, 5}, {220, 3}, {220, 3}};
  const std::vector<std::array<std::uint32_t, 3>> trips{{0, 1, 0}, {1, 1, 2}, {1, 3, 1}, {0, 2, 1}, {2, 10, 3}};
  ASSERT_EQ(k.connectionArrivals.size(), 5u);
  for (std::size_t p = 0; p < 5; ++p) {
    EXPECT_EQ(std::pair(k.connectionArrivals[p].arrival, k.connectionArrivals[p].toStop), arrivals[p]) << p;
    const ConnectionTrip& c = k.connectionTrips[p];
    EXPECT_EQ((std::array{c.trip, c.sequence, c.previousSequence}), trips[p]) << p;
  }
}

TEST(KernelBuild, StopDeparturesTransfersAndRuns) {
  const TimetableKernel k = build(small_timetable());
  EXPECT_EQ(k.stopDepartureOffset, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 5}));
  std::vector<std::pair<std::uint32_t, std::uint32_t>> departures;
  for (const StopDeparture& d : k.stopDepartures) departures.emplace_back(d.departure, d.run);
  EXPECT_EQ(departures, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{
                            {100, 0}, {160, 1}, {160, 0}, {100, 2}, {130, 2}}));

  EXPECT_EQ(k.transferOffset, (std::vector<std::uint32_t>{0, 2, 3, 3, 4, 4, 4}));
  EXPECT_EQ(bits(k.transfers), (std::vector<std::uint64_t>{TransferWord::make(2, 30).bits, TransferWord::make(2, 5).bits,
                                                           TransferWord::make(2, 10).bits,
                                                           TransferWord::make(0, 40).bits}));
  // Into stop 2: sources ascending, the two transfers of stop 0 in their forward order.
  EXPECT_EQ(k.reverseTransferOffsets, (std::vector<std::uint32_t>{0, 1, 1, 4, 4, 4, 4}));
  EXPECT_EQ(bits(k.reverseTransfers),
            (std::vector<std::uint64_t>{TransferWord::make(3, 40).bits, TransferWord::make(0, 30).bits,
                                        TransferWord::make(0, 5).bits, TransferWord::make(1, 10).bits}));

  EXPECT_EQ(k.runFirstSegment, (std::vector<std::uint32_t>{0, 4, 2}));
  EXPECT_EQ(k.runEndSegment, (std::vector<std::uint32_t>{2, 5, 4}));
  EXPECT_EQ(k.sameStopTransferMinimum, std::vector<std::uint32_t>(6, 0));
  EXPECT_EQ(k.minimumTransferBufferSeconds, 0u);
  EXPECT_EQ(k.trip_count(), 3u);
}

TEST(KernelBuild, AlightEventsIncludeStopChangesAndSortByTimeRunOffset) {
  const TimetableKernel k = build(small_timetable());
  EXPECT_EQ(k.alightOffsets, (std::vector<std::uint32_t>{0, 0, 0, 1, 3, 4, 5}));
  // Stop 1 has none: segment 0 may not be left there. Stop 2 gets the stop change of segment 1
  // with the offset of segment 0. At stop 3 both runs arrive at 220: run 0 (offset 1) first.
  EXPECT_EQ(bits(k.alightEvents), (std::vector<std::uint64_t>{
                                      AlightEvent::make(160, 0, 0).bits,
                                      AlightEvent::make(220, 0, 1).bits,
                                      AlightEvent::make(220, 1, 0).bits,
                                      AlightEvent::make(100, 2, 0).bits,
                                      AlightEvent::make(200, 2, 1).bits,
                                  }));
}

TEST(KernelBuild, OptionalScalarsAndMinimumsAreCopied) {
  RawTimetable raw = small_timetable();
  raw.sameStopTransferMinimum = std::vector<std::uint32_t>{1, 2, 3, 4, 5, 0xFFFFFFFF};
  raw.minimumTransferBufferSeconds = 0xFFFFFFFF;
  const TimetableKernel k = build(raw);
  EXPECT_EQ(k.sameStopTransferMinimum, *raw.sameStopTransferMinimum);
  EXPECT_EQ(k.minimumTransferBufferSeconds, 0xFFFFFFFFu);
}

TEST(KernelBuild, EmptyTimetableKeepsTransfers) {
  RawTimetable raw = make_timetable(3, {}, {{2, 0, 7}});
  raw.tripStart = {0};
  const TimetableKernel k = build(raw);
  EXPECT_EQ(k.group_count(), 0u);
  EXPECT_EQ(k.departureGroupStart, std::vector<std::uint32_t>{0});
  EXPECT_TRUE(k.connectionWords.empty());
  EXPECT_TRUE(k.stopDepartures.empty());
  EXPECT_TRUE(k.alightEvents.empty());
  EXPECT_EQ(k.alightOffsets, std::vector<std::uint32_t>(4, 0));
  EXPECT_EQ(bits(k.transfers), std::vector<std::uint64_t>{TransferWord::make(0, 7).bits});
  EXPECT_EQ(bits(k.reverseTransfers), std::vector<std::uint64_t>{TransferWord::make(2, 7).bits});
  EXPECT_EQ(k.reverseTransferOffsets, (std::vector<std::uint32_t>{0, 1, 1, 1}));
  EXPECT_EQ(k.trip_count(), 0u);
}

// Single-segment runs with random departures (many equal seconds, narrow and wide spans): the
// scan order must be (departure, segment number), recognised through the run of each position.
TEST(KernelBuild, ScanOrderMatchesAComparisonSort) {
  std::mt19937 rng(7);
  for (std::uint32_t span : {1u, 50u, 5000u, 1048575u}) {
    const std::uint32_t n = 3000;
    std::vector<testing::Segment> segments;
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::uint32_t departure = span == 1048575u && i % 2 ? 1048575u - rng() % 20 : rng() % span;
      segments.push_back({departure, std::min(departure + 60, 1048575u), i % 4, (i + 1) % 4, 0, i, i});
    }
    const TimetableKernel k = build(make_timetable(4, segments));
    std::vector<std::uint32_t> expected(n);
    std::iota(expected.begin(), expected.end(), 0);
    std::sort(expected.begin(), expected.end(), [&](std::uint32_t a, std::uint32_t b) {
      return std::pair(segments[a].departure, a) < std::pair(segments[b].departure, b);
    });
    std::vector<std::uint32_t> actual;
    for (const ConnectionWord& w : k.connectionWords) actual.push_back(w.run());
    EXPECT_EQ(actual, expected) << span;
    for (std::size_t g = 0; g < k.group_count(); ++g) {
      for (std::uint32_t p = k.departureGroupStart[g]; p < k.departureGroupStart[g + 1]; ++p) {
        EXPECT_EQ(segments[actual[p]].departure, k.departureGroupSeconds[g]);
      }
      if (g > 0) {
        EXPECT_LT(k.departureGroupSeconds[g - 1], k.departureGroupSeconds[g]);
      }
    }
  }
}

TEST(KernelBuild, SecondsBoundsCompareAsDoubles) {
  const std::vector<std::uint32_t> seconds{10, 20, 20, 30};
  EXPECT_EQ(lower_bound_seconds(seconds, 20.0), 1u);
  EXPECT_EQ(upper_bound_seconds(seconds, 20.0), 3u);
  EXPECT_EQ(lower_bound_seconds(seconds, 19.5), 1u);
  EXPECT_EQ(upper_bound_seconds(seconds, 19.5), 1u);
  EXPECT_EQ(lower_bound_seconds(seconds, -1e300), 0u);
  EXPECT_EQ(lower_bound_seconds(seconds, 30.000001), 4u);
  EXPECT_EQ(upper_bound_seconds(seconds, 1e300), 4u);
  EXPECT_EQ(lower_bound_seconds({}, 5.0), 0u);
}

}  // namespace
}  // namespace kesu::timetable
