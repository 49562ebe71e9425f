/*
 * Tests building a TimetableKernel from a raw timetable. A small hand-traced timetable is checked
 * field by field, and an empty timetable and copied optional minimums are checked as edge cases.
 * Random timetables are compared against a reference index rebuilt from the definitions: scan
 * order by (departure, segment), departure groups and their flags, connection records, and alight
 * events. The seconds bound helpers are checked against double arguments.
 */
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

using testing::build;

// Extracts the packed bits of each word so vectors of words compare, and print on failure, as
// plain integers.
std::vector<std::uint64_t> bits(const auto& words) {
  std::vector<std::uint64_t> out;
  for (const auto& w : words) out.push_back(w.bits);
  return out;
}

TEST(KernelBuild, ScanOrderGroupsAndConnectionRecords) {
  const TimetableKernel k = build(small_timetable());
  // Positions: segments 0, 2 (departing 100), 3 (130), 1, 4 (160).
  EXPECT_EQ(k.departureGroupSeconds, (std::vector<std::uint32_t>{100, 130, 160}));
  // Group g spans positions departureGroupStart[g] up to departureGroupStart[g + 1]. The closing 5
  // is the connection count, so the groups hold 2, 1 and 2 connections.
  EXPECT_EQ(k.departureGroupStart, (std::vector<std::uint32_t>{0, 2, 3, 5}));
  // Group 100 is flagged by its last connection (zero duration), group 160 by the stop change.
  EXPECT_EQ(k.departureGroupFlags, (std::vector<std::uint8_t>{1, 0, 1}));
  // Arguments are (fromStop, run, canBoard, canAlight, stop change), in the order the reference
  // index uses.
  EXPECT_EQ(bits(k.connectionWords), (std::vector<std::uint64_t>{
                                         ConnectionWord::make(0, 0, true, false, false).bits,
                                         ConnectionWord::make(3, 2, true, true, false).bits,
                                         ConnectionWord::make(4, 2, true, true, false).bits,
                                         ConnectionWord::make(2, 0, true, true, true).bits,
                                         ConnectionWord::make(1, 1, true, true, false).bits,
                                     }));
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> arrivals{{160, 1}, {100, 4}, {200, 5}, {220, 3}, {220, 3}};
  // Each entry is (trip, sequence, previousSequence). previousSequence is the sequence of the
  // segment numbered one lower, and 0 for segment 0.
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
  // One departure each for stops 0 to 4 and none for stop 5. The pairs below are (departure, run)
  // in that stop order.
  EXPECT_EQ(k.stopDepartureOffset, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 5}));
  std::vector<std::pair<std::uint32_t, std::uint32_t>> departures;
  for (const StopDeparture& d : k.stopDepartures) departures.emplace_back(d.departure, d.run);
  EXPECT_EQ(departures, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{
                            {100, 0}, {160, 1}, {160, 0}, {100, 2}, {130, 2}}));

  // Stop 0 has two outgoing transfers, stop 1 one and stop 3 one. Each word holds (target,
  // seconds), while reverse words hold (source, seconds).
  EXPECT_EQ(k.transferOffset, (std::vector<std::uint32_t>{0, 2, 3, 3, 4, 4, 4}));
  EXPECT_EQ(bits(k.transfers),
            (std::vector<std::uint64_t>{TransferWord::make(2, 30).bits, TransferWord::make(2, 5).bits,
                                        TransferWord::make(2, 10).bits, TransferWord::make(0, 40).bits}));
  // Into stop 2: sources ascending, the two transfers of stop 0 in their forward order.
  EXPECT_EQ(k.reverseTransferOffsets, (std::vector<std::uint32_t>{0, 1, 1, 4, 4, 4, 4}));
  EXPECT_EQ(bits(k.reverseTransfers),
            (std::vector<std::uint64_t>{TransferWord::make(3, 40).bits, TransferWord::make(0, 30).bits,
                                        TransferWord::make(0, 5).bits, TransferWord::make(1, 10).bits}));

  // Run segment ranges are half-open: run 0 covers segments 0 and 1, run 1 covers segment 4, and
  // run 2 covers segments 2 and 3.
  EXPECT_EQ(k.runFirstSegment, (std::vector<std::uint32_t>{0, 4, 2}));
  EXPECT_EQ(k.runEndSegment, (std::vector<std::uint32_t>{2, 5, 4}));
  // With no minimums given, each of the six stops gets 0.
  EXPECT_EQ(k.sameStopTransferMinimum, std::vector<std::uint32_t>(6, 0));
  EXPECT_EQ(k.minimumTransferBufferSeconds, 0u);
  EXPECT_EQ(k.trip_count(), 3u);
}

TEST(KernelBuild, AlightEventsIncludeStopChangesAndSortByTimeRunOffset) {
  const TimetableKernel k = build(small_timetable());
  // Per-stop event ranges: stop 2 has one event, stop 3 has two, and stops 4 and 5 have one each.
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
  // Values at the top of the uint32 range must come through unchanged.
  raw.sameStopTransferMinimum = std::vector<std::uint32_t>{1, 2, 3, 4, 5, 0xFFFFFFFF};
  raw.minimumTransferBufferSeconds = 0xFFFFFFFF;
  const TimetableKernel k = build(raw);
  EXPECT_EQ(k.sameStopTransferMinimum, *raw.sameStopTransferMinimum);
  EXPECT_EQ(k.minimumTransferBufferSeconds, 0xFFFFFFFFu);
}

TEST(KernelBuild, EmptyTimetableKeepsTransfers) {
  // The transfer from stop 2 to stop 0 taking 7 s appears forward at stop 2 and in reverse at stop
  // 0, even with no segments.
  RawTimetable raw = make_timetable(3, {}, {{2, 0, 7}});
  raw.tripStart = {0};
  const TimetableKernel k = build(raw);
  EXPECT_EQ(k.group_count(), 0u);
  // Group starts keep their closing entry even when there are no groups.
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
  // Span 1 puts every departure at 0 in one group. With the largest span, odd segments depart
  // within 20 s below 1048575, forcing ties there, and std::min keeps their arrivals from passing
  // it.
  for (std::uint32_t span : {1u, 50u, 5000u, 1048575u}) {
    const std::uint32_t n = 3000;
    std::vector<testing::Segment> segments;
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::uint32_t departure = span == 1048575u && i % 2 ? 1048575u - rng() % 20 : rng() % span;
      // Each segment is its own trip and run (numbered i), so the run of a connection word
      // identifies the segment at that position.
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
    // Every position in a group shares the group's second, and the group seconds strictly ascend.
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
  // lower_bound gives the first index whose value is at least x, upper_bound the first index whose
  // value exceeds it. At 19.5 both fall at index 1, between 10 and 20.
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

namespace kesu::timetable {
namespace {

// The index written out plainly from its definition, for comparison with the build.
struct ReferenceIndex {
  std::vector<std::uint64_t> words, alightEvents;
  // Records are kept in scan position, as the kernel lays them out.
  std::vector<std::array<std::uint32_t, 5>> records;  // arrival, toStop, trip, sequence, previousSequence
  std::vector<std::uint32_t> groupSeconds, groupStart, alightOffsets;
  std::vector<std::uint8_t> groupFlags;
};

ReferenceIndex reference_index(const RawTimetable& t) {
  const std::size_t n = t.departureSeconds.size();
  // A stop change is a segment that continues the previous segment's run without a continuity
  // break but departs from a different stop than that segment reached.
  auto change = [&](std::size_t i) {
    return i > 0 && t.continuityBreak[i] == 0 && t.segmentRun[i - 1] == t.segmentRun[i] &&
           t.toStop[i - 1] != t.fromStop[i];
  };
  std::vector<std::uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  // Ties in departure are broken by segment number, which defines the scan order.
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return std::pair(t.departureSeconds[a], a) < std::pair(t.departureSeconds[b], b);
  });
  ReferenceIndex r;
  for (std::size_t p = 0; p < n; ++p) {
    const std::uint32_t i = order[p];
    // A new group opens whenever the departure differs from the current group's second. The p == 0
    // test keeps back() off an empty vector.
    if (p == 0 || t.departureSeconds[i] != r.groupSeconds.back()) {
      r.groupSeconds.push_back(t.departureSeconds[i]);
      r.groupStart.push_back(std::uint32_t(p));
      r.groupFlags.push_back(0);
    }
    // A single stop change or zero-duration connection flags the whole group.
    if (change(i) || t.arrivalSeconds[i] == t.departureSeconds[i]) r.groupFlags.back() = 1;
    r.words.push_back(
        ConnectionWord::make(t.fromStop[i], t.segmentRun[i], t.canBoard[i], t.canAlight[i], change(i)).bits);
    // previousSequence ignores run boundaries: it is always the sequence of segment i - 1.
    r.records.push_back({t.arrivalSeconds[i], t.toStop[i], t.segmentTrip[i], t.sequence[i], i ? t.sequence[i - 1] : 0});
  }
  r.groupStart.push_back(std::uint32_t(n));

  // first[run] ends up as the smallest segment index in the run. Starting at kNone lets min pick
  // the first one seen.
  std::vector<std::uint32_t> first(t.runCount, kNone);
  for (std::uint32_t i = 0; i < n; ++i) first[t.segmentRun[i]] = std::min(first[t.segmentRun[i]], i);
  std::vector<std::array<std::uint32_t, 4>> events;  // stop, time, run, offset
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t run = t.segmentRun[i];
    if (t.canAlight[i]) events.push_back({t.toStop[i], t.arrivalSeconds[i], run, i - first[run]});
    // A stop change lets riders alight where the previous segment ended, so the event is placed at
    // fromStop at the departure time with the previous segment's offset. In a run starting at
    // segment 0, a change at segment 1 gives offset 0.
    if (change(i)) events.push_back({t.fromStop[i], t.departureSeconds[i], run, i - 1 - first[run]});
  }
  // Sorting the arrays lexicographically groups events by stop, then orders them by time, run and
  // offset.
  std::sort(events.begin(), events.end());
  r.alightOffsets.assign(t.stopCount + 1, 0);
  for (const auto& e : events) {
    r.alightEvents.push_back(AlightEvent::make(e[1], e[2], e[3]).bits);
    // Counts go into slot stop + 1, so the partial sum turns them into offsets. For example,
    // counts {0,0,0,1,2,1,1} become {0,0,0,1,3,4,5}.
    ++r.alightOffsets[e[0] + 1];
  }
  std::partial_sum(r.alightOffsets.begin(), r.alightOffsets.end(), r.alightOffsets.begin());
  return r;
}

// Trips of runs of one to five segments over a few stops, starting within `span` seconds (a
// short span makes departures tie), with runs that jump between stops.
RawTimetable random_timetable(std::mt19937& rng, std::uint32_t trips, std::uint32_t span) {
  // Between 2 and 13 stops.
  const std::uint32_t stops = 2 + rng() % 12;
  std::vector<testing::Segment> segments;
  std::uint32_t run = 0;
  for (std::uint32_t trip = 0; trip < trips; ++trip) {
    std::uint32_t time = rng() % span;
    std::uint32_t sequence = rng() % 3;
    for (std::uint32_t runs = 1 + rng() % 3; runs > 0; --runs, ++run) {
      std::uint32_t stop = rng() % stops;
      for (std::uint32_t k = 1 + rng() % 5; k > 0; --k) {
        // A quarter of rides take zero seconds, which produces zero-duration connections that flag
        // their groups.
        const std::uint32_t ride = rng() % 4 == 0 ? 0 : rng() % 30;
        const std::uint32_t to = rng() % stops;
        segments.push_back({time, time + ride, stop, to, sequence++, trip, run, std::uint8_t(rng() % 2),
                            std::uint8_t(rng() % 2), std::uint8_t(rng() % 2)});
        time += ride + rng() % 3;
        stop = rng() % 3 == 0 ? std::uint32_t(rng() % stops) : to;  // sometimes the run jumps
      }
    }
  }
  // A continuity break inside a run would be refused; only first segments may carry one.
  for (std::size_t i = 1; i < segments.size(); ++i) {
    if (segments[i].run == segments[i - 1].run) segments[i].continuityBreak = 0;
  }
  return make_timetable(stops, segments);
}

// Compares every kernel field the reference covers. The kernel's records are reassembled from
// connectionArrivals and connectionTrips at each scan position.
void expect_reference_index(const RawTimetable& raw) {
  const TimetableKernel k = build(raw);
  const ReferenceIndex r = reference_index(raw);
  EXPECT_EQ(bits(k.connectionWords), r.words);
  std::vector<std::array<std::uint32_t, 5>> records;
  for (std::size_t p = 0; p < k.connectionWords.size(); ++p) {
    const auto& a = k.connectionArrivals[p];
    const auto& c = k.connectionTrips[p];
    records.push_back({a.arrival, a.toStop, c.trip, c.sequence, c.previousSequence});
  }
  EXPECT_EQ(records, r.records);
  EXPECT_EQ(k.departureGroupSeconds, r.groupSeconds);
  EXPECT_EQ(k.departureGroupStart, r.groupStart);
  EXPECT_EQ(k.departureGroupFlags, r.groupFlags);
  EXPECT_EQ(bits(k.alightEvents), r.alightEvents);
  EXPECT_EQ(k.alightOffsets, r.alightOffsets);
}

TEST(KernelBuild, RandomTimetablesMatchTheDefinitions) {
  std::mt19937 rng(11);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    // Two rounds in three use a 300 s span so departures tie, and the rest spread starts over
    // 1000000 s.
    expect_reference_index(random_timetable(rng, 1 + rng() % 200, round % 3 ? 300 : 1000000));
  }
}

// Later departures reaching stop 0 ever earlier: scan order is the reverse of time order there.
TEST(KernelBuild, AlightEventsInReverseScanOrder) {
  std::vector<testing::Segment> segments;
  // Segment i departs at 1000 + i from stop 1, 2 or 3 and reaches stop 0 at 9000 - i. At stop 0,
  // sorting by arrival time therefore runs from the last segment to the first.
  for (std::uint32_t i = 0; i < 3000; ++i) segments.push_back({1000 + i, 9000 - i, 1 + i % 3, 0, 0, i, i});
  expect_reference_index(make_timetable(4, segments));
}

}  // namespace
}  // namespace kesu::timetable
