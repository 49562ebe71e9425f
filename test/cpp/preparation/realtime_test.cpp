// Realtime timetable compilation: base checks, run renumbering, cancellations and
// replacements, the call rules and the order in which their failures surface, and random
// timetables whose compiled columns must still build a timetable kernel.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include "timetable/kernel_fixture.h"
#include "timetable/preparation/realtime.h"

namespace kesu::timetable {
namespace {

using testing::RawTimetable;
using testing::Segment;
using U32 = std::vector<std::uint32_t>;
using U8 = std::vector<std::uint8_t>;

// The base columns of a realtime input as vectors, so a test can change one.
struct Base {
  // Number of stops in the timetable; every stop index in the columns and in a call has to be
  // below it.
  std::uint32_t stopCount = 0;
  U32 departureSeconds, arrivalSeconds, fromStop, toStop, sequence, segmentRun;
  U8 continuityBreak, canBoard, canAlight;
  // The trip offsets start as the single entry 0, so a default Base holds no trips and no
  // segments.
  U32 tripStart{0};
  // One flag per trip, where 1 cancels the trip. A test can set a value other than 0 or 1 to make
  // the base malformed.
  U8 canceled;
  // Each entry names an original trip and lists the calls that replace its segments.
  std::vector<RealtimeTripInput> replacements;

  // The constructor sizes canceled from tripStart as one zero per trip. For an empty timetable
  // with tripStart {0}, that gives no flags.
  explicit Base(const RawTimetable& t)
      : stopCount(t.stopCount), departureSeconds(t.departureSeconds), arrivalSeconds(t.arrivalSeconds),
        fromStop(t.fromStop), toStop(t.toStop), sequence(t.sequence), segmentRun(t.segmentRun),
        continuityBreak(t.continuityBreak), canBoard(t.canBoard), canAlight(t.canAlight), tripStart(t.tripStart),
        canceled(t.tripStart.size() - 1, 0) {}

  // Called again after each edit, so every compile sees the Base's current columns and
  // replacements.
  RealtimeTimetableInput input() const {
    RealtimeTimetableInput in;
    in.stopCount = stopCount;
    in.departureSeconds = Column<std::uint32_t>::owned(departureSeconds);
    in.arrivalSeconds = Column<std::uint32_t>::owned(arrivalSeconds);
    in.fromStop = Column<std::uint32_t>::owned(fromStop);
    in.toStop = Column<std::uint32_t>::owned(toStop);
    in.sequence = Column<std::uint32_t>::owned(sequence);
    in.segmentRun = Column<std::uint32_t>::owned(segmentRun);
    in.continuityBreak = Column<std::uint8_t>::owned(continuityBreak);
    in.canBoard = Column<std::uint8_t>::owned(canBoard);
    in.canAlight = Column<std::uint8_t>::owned(canAlight);
    in.tripStart = Column<std::uint32_t>::owned(tripStart);
    in.canceled = Column<std::uint8_t>::owned(canceled);
    in.replacements = replacements;
    return in;
  }
};

// Three trips over five stops; trip 1 has base runs [7, 7, 9] with a break at its second segment.
Base three_trips() {
  // Fields run in the order the random test fills them: departure, arrival, from stop, to stop,
  // sequence, trip and base run, then break, boarding and alighting. Rows that stop short leave
  // the rest to Segment's defaults.
  return Base(testing::make_timetable(5, {
                                             {100, 150, 0, 1, 1, 0, 0},
                                             {160, 200, 1, 2, 2, 0, 0},
                                             {300, 350, 2, 3, 4, 1, 7, 0},
                                             {360, 400, 3, 4, 5, 1, 7, 1},
                                             {410, 450, 4, 0, 6, 1, 9, 0},
                                             {500, 550, 0, 4, 1, 2, 3},
                                         }));
}

// Times and sequence are doubles, so cases can pass fractions, negatives, NaN, infinity and values
// past the 32-bit range.
RealtimeCallInput call(std::uint32_t stop, double arrival, double departure, double sequence, bool board = true,
                       bool alight = true) {
  return {stop, arrival, departure, sequence, board, alight};
}

// On failure the compiler's message is reported and an empty result is returned, so the caller's
// own expectations fail instead of reading a missing value.
RealtimeTimetableResult compile_ok(const Base& base) {
  auto result = compile_realtime_timetable(base.input());
  EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().message);
  return result.ok() ? std::move(result).value() : RealtimeTimetableResult{};
}

// Returns "(compiled)" on success, so comparing it with an expected message shows the mismatch.
// Every refusal must carry InvalidArg.
std::string compile_error(const Base& base) {
  auto result = compile_realtime_timetable(base.input());
  if (result.ok()) return "(compiled)";
  EXPECT_EQ(result.error().status, Status::InvalidArg);
  return result.error().message;
}

TEST(RealtimeTimetable, UnchangedTripsKeepTheirSegmentsAndRenumberRuns) {
  Base base = three_trips();
  auto r = compile_ok(base);
  EXPECT_EQ(r.departureSeconds, base.departureSeconds);
  EXPECT_EQ(r.arrivalSeconds, base.arrivalSeconds);
  EXPECT_EQ(r.fromStop, base.fromStop);
  EXPECT_EQ(r.toStop, base.toStop);
  EXPECT_EQ(r.sequence, base.sequence);
  EXPECT_EQ(r.continuityBreak, base.continuityBreak);
  EXPECT_EQ(r.canBoard, base.canBoard);
  EXPECT_EQ(r.canAlight, base.canAlight);
  EXPECT_EQ(r.tripStart, base.tripStart);
  // tripStart {0, 2, 5, 6} puts segments 0–1 in trip 0, 2–4 in trip 1 and 5 in trip 2.
  EXPECT_EQ(r.segmentTrip, (U32{0, 0, 1, 1, 1, 2}));
  // Trip 1, compiled when the next run is 1: [7, 7, 9] with a break at its second segment.
  EXPECT_EQ(r.segmentRun, (U32{0, 0, 1, 2, 3, 4}));
  // The last run number is 4, so the count is 4 + 1.
  EXPECT_EQ(r.runCount, 5u);
  EXPECT_EQ(r.activeSegmentCount, 6u);
  EXPECT_TRUE(r.realtimeTripIndices.empty());
  // Offsets per from stop, stopCount + 1 entries long. Stop 0 departs twice (segments 0 and 5),
  // and stops 1 to 4 depart once each.
  EXPECT_EQ(r.departureOffset, (U32{0, 2, 3, 4, 5, 6}));
  // Segments are grouped by from stop: 0 and 5 leave stop 0, then 1, 2, 3 and 4 follow in stop
  // order.
  EXPECT_EQ(r.departureOrder, (U32{0, 5, 1, 2, 3, 4}));

  // Segments 2 and 3 share base run 7. Without the break they form one run, so trip 1 becomes 1,
  // 1, 2 and trip 2 moves down to run 3.
  base.continuityBreak[3] = 0;
  EXPECT_EQ(compile_ok(base).segmentRun, (U32{0, 0, 1, 1, 2, 3}));
}

TEST(RealtimeTimetable, CanceledAndReplacedTrips) {
  Base base = three_trips();
  base.canceled[0] = 1;
  // The departure call's boarding flag and the arrival call's alighting flag count; the first
  // call's alighting and the last call's boarding do not.
  base.replacements = {{1, {call(4, 600, 610, 3, true, false), call(2, 620, 630, 8, false, true),
                            call(0, 640, 640, 9, false, false)}}};
  auto r = compile_ok(base);
  // Canceled trip 0 keeps its offset entry with no segments. Trip 1's three calls make two
  // segments, and trip 2 keeps its one.
  EXPECT_EQ(r.tripStart, (U32{0, 0, 2, 3}));
  // Each segment departs at its first call's departure and arrives at the next call's arrival:
  // 610→620, then 630→640.
  EXPECT_EQ(r.departureSeconds, (U32{610, 630, 500}));
  EXPECT_EQ(r.arrivalSeconds, (U32{620, 640, 550}));
  EXPECT_EQ(r.fromStop, (U32{4, 2, 0}));
  EXPECT_EQ(r.toStop, (U32{2, 0, 4}));
  EXPECT_EQ(r.sequence, (U32{3, 8, 1}));
  EXPECT_EQ(r.segmentTrip, (U32{1, 1, 2}));
  EXPECT_EQ(r.segmentRun, (U32{0, 0, 1}));
  EXPECT_EQ(r.continuityBreak, (U8{0, 0, 0}));
  // Segment 0 boards at call 4 (true) and alights at call 2 (true). Segment 1 boards at call 2
  // (false) and alights at call 0 (false).
  EXPECT_EQ(r.canBoard, (U8{1, 0, 1}));
  EXPECT_EQ(r.canAlight, (U8{1, 0, 1}));
  EXPECT_EQ(r.runCount, 2u);
  EXPECT_EQ(r.activeSegmentCount, 3u);
  // Only trips that are replaced and not canceled are listed.
  EXPECT_EQ(r.realtimeTripIndices, (U32{1}));
  // Only boardable segments are counted. Segment 1 leaves stop 2 with canBoard 0, so stop 0 gets
  // segment 2, stop 4 gets segment 0, and no other stop gets one.
  EXPECT_EQ(r.departureOffset, (U32{0, 1, 1, 1, 1, 2}));
  EXPECT_EQ(r.departureOrder, (U32{2, 0}));

  // A canceled trip's replacement is not examined; replacements of no or one call empty the
  // trip, and the single call is still validated.
  base.replacements = {{0, {call(99, 0, 0, 0)}}, {2, {call(3, 5, 5, 1)}}, {1, {}}};
  // Trip 0 is canceled, so its unknown stop 99 is never checked. Trip 2 has one call and trip 1
  // has none, so both trips are emptied.
  r = compile_ok(base);
  EXPECT_EQ(r.tripStart, (U32{0, 0, 0, 0}));
  EXPECT_EQ(r.runCount, 0u);
  // The indices come out in trip order even though the replacements list trip 2 before trip 1.
  EXPECT_EQ(r.realtimeTripIndices, (U32{1, 2}));
  // A fractional arrival on the lone call of trip 2 fails, which shows that single calls are still
  // checked.
  base.replacements[1].stops[0].arrival = 3.5;
  EXPECT_EQ(compile_error(base), "Invalid realtime timetable trip 2: non-monotonic or unsupported event time.");
}

TEST(RealtimeTimetable, EmptyTimetable) {
  Base base(testing::make_timetable(3, {}));
  auto r = compile_ok(base);
  EXPECT_EQ(r.tripStart, (U32{0}));
  // Four stops' worth of offsets (stopCount 3 plus one), all zero.
  EXPECT_EQ(r.departureOffset, (U32{0, 0, 0, 0}));
  EXPECT_EQ(r.runCount, 0u);
  EXPECT_EQ(r.activeSegmentCount, 0u);
  EXPECT_TRUE(r.departureSeconds.empty() && r.departureOrder.empty() && r.realtimeTripIndices.empty());
}

TEST(RealtimeTimetable, MalformedBase) {
  using Edit = std::function<void(Base&)>;
  // Each edit breaks exactly one rule. Flags above 1, a column of the wrong length, offsets that
  // decrease, don't start at 0 or don't end at the segment count, and a stop index at or above
  // stopCount all give the same message.
  const std::vector<Edit> cases = {
      [](Base& b) { b.canBoard[2] = 2; },
      [](Base& b) { b.continuityBreak[0] = 2; },
      [](Base& b) { b.canAlight.pop_back(); },
      [](Base& b) { b.canceled[1] = 2; },
      [](Base& b) { b.tripStart = {0, 3, 2, 6}; },
      [](Base& b) { b.tripStart = {1, 2, 5, 6}; },
      [](Base& b) { b.tripStart = {0, 2, 5, 5}; },
      [](Base& b) { b.tripStart.pop_back(); },
      [](Base& b) { b.tripStart.clear(); },
      [](Base& b) { b.toStop[5] = 5; },
      [](Base& b) { b.fromStop[0] = 0xFFFFFFFF; },
      [](Base& b) { b.segmentRun.push_back(0); },
      [](Base& b) { b.sequence.pop_back(); },
      [](Base& b) { b.arrivalSeconds.pop_back(); },
  };
  // Each case edits a fresh timetable, so edits never add up.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    Base base = three_trips();
    cases[i](base);
    EXPECT_EQ(compile_error(base), "Malformed base realtime timetable arrays");
  }
}

TEST(RealtimeTimetable, CallRulesAndTheTripReported) {
  // The largest event time the cases accept; one second more fails.
  const double kMaxTime = 1048575;
  using Calls = std::vector<RealtimeCallInput>;
  const std::string time = "non-monotonic or unsupported event time";
  const std::string sequence = "non-increasing or unsupported stop sequence";
  // The first two cases must compile: times at the maximum with sequence 4294967295, and negative
  // zero taken as zero. In the failing cases, times fail when they are fractional, negative or
  // NaN, when a departure comes before its own arrival, or when a call arrives before the previous
  // call departs (19 < 20). Sequences fail when they pass the 32-bit range, are fractional,
  // negative or infinite, or repeat or fall.
  const std::vector<std::pair<Calls, std::string>> cases = {
      {{call(0, kMaxTime, kMaxTime, 0), call(1, kMaxTime, kMaxTime, 4294967295.0)}, ""},
      {{call(0, -0.0, 0, -0.0), call(1, 0, 7, 1)}, ""},
      {{call(0, 0, kMaxTime + 1, 1)}, time},
      {{call(0, 3.5, 4, 1)}, time},
      {{call(0, 0, 1, 1), call(1, 2, 2.5, 2)}, time},
      {{call(0, -1, 1, 1)}, time},
      {{call(0, std::nan(""), 1, 1)}, time},
      {{call(0, 10, 9, 1)}, time},
      {{call(0, 10, 20, 1), call(1, 19, 30, 2)}, time},
      {{call(0, 0, 0, 4294967296.0)}, sequence},
      {{call(0, 0, 0, 1.5)}, sequence},
      {{call(0, 0, 0, -1)}, sequence},
      {{call(0, 0, 0, std::numeric_limits<double>::infinity())}, sequence},
      {{call(0, 0, 0, 5), call(1, 0, 0, 5)}, sequence},
      {{call(0, 0, 0, 5), call(1, 0, 0, 4)}, sequence},
      {{call(5, 0, 0, 1)}, "unknown stop index"},
      {{call(0, 0, 0, 1), call(5, -1, 0, 0)}, "unknown stop index"},  // the stop is checked first
      {{call(0, 5, 4, 1.5)}, time},                                    // times before the sequence
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    Base base = three_trips();
    // Only trip 2 is replaced, so each message names trip 2. An empty expectation means the calls
    // must compile.
    base.replacements = {{2, cases[i].first}};
    if (cases[i].second.empty()) {
      compile_ok(base);
    } else {
      EXPECT_EQ(compile_error(base), "Invalid realtime timetable trip 2: " + cases[i].second + ".");
    }
  }

  // The lowest failing trip is reported, whatever the order of the replacements.
  Base base = three_trips();
  // Trip 2 has unknown stop 9 and trip 1 repeats sequence 1. Both orders report trip 1.
  base.replacements = {{2, {call(9, 0, 0, 0)}}, {1, {call(0, 0, 0, 1), call(1, 0, 0, 1)}}};
  EXPECT_EQ(compile_error(base), "Invalid realtime timetable trip 1: " + sequence + ".");
  std::swap(base.replacements[0], base.replacements[1]);
  EXPECT_EQ(compile_error(base), "Invalid realtime timetable trip 1: " + sequence + ".");

  // Unknown and duplicate trips fail in array order, before any call is checked, and a
  // canceled trip's second replacement counts too.
  const std::string duplicate = "unknown or duplicate original trip index";
  // The timetable has trips 0 to 2, so trip 3 is unknown, while the empty replacement of trip 0
  // before it is accepted.
  base.replacements = {{0, {}}, {3, {}}};
  EXPECT_EQ(compile_error(base), "Invalid realtime timetable trip 3: " + duplicate + ".");
  base.canceled[2] = 1;
  // Trip 1's unknown stop 9 would fail a call check, but the duplicate of canceled trip 2 is
  // reported instead.
  base.replacements = {{1, {call(9, 0, 0, 0)}}, {2, {}}, {2, {}}};
  EXPECT_EQ(compile_error(base), "Invalid realtime timetable trip 2: " + duplicate + ".");
}

TEST(RealtimeTimetable, LongestReplacement) {
  Base base = three_trips();
  std::vector<RealtimeCallInput> calls;
  // Stop k % 5, with time and sequence both k, so each call is valid. The 32769 calls make 32768
  // segments.
  for (std::uint32_t k = 0; k < 32769; ++k) calls.push_back(call(k % 5, k, k, k));
  base.replacements = {{0, calls}};
  auto r = compile_ok(base);
  // The four added segments are the untouched base segments of trips 1 (three) and 2 (one).
  EXPECT_EQ(r.activeSegmentCount, 32768u + 4u);
  EXPECT_EQ(r.tripStart, (U32{0, 32768, 32771, 32772}));
  EXPECT_EQ(r.segmentRun[0], 0u);
  // The whole replacement is one run, 0. Trip 1's three runs and trip 2's one bring the count to
  // 5.
  EXPECT_EQ(r.segmentRun[32767], 0u);
  EXPECT_EQ(r.runCount, 5u);
  // One call more, 32770 calls, goes past the supported count.
  calls.push_back(call(0, 32769, 32769, 32769));
  base.replacements = {{0, calls}};
  EXPECT_EQ(compile_error(base), "Invalid realtime timetable trip 0: unsupported stop count.");
}

// Random timetables, cancellations and valid replacements: unchanged trips keep their
// segments, runs are numbered from 0 without gaps, and the kernel accepts the result.
TEST(RealtimeTimetable, RandomChangesBuildKernels) {
  // A fixed seed keeps every round reproducible.
  std::mt19937 rng(18);
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    // Each round has 2 to 6 stops and 0 to 6 trips, each trip of 0 to 5 segments.
    const std::uint32_t stops = 2 + rng() % 5;
    const std::uint32_t trips = rng() % 7;
    std::vector<Segment> segments;
    std::uint32_t baseRun = 0;
    for (std::uint32_t t = 0; t < trips; ++t) {
      std::uint32_t clock = rng() % 1000;
      const std::uint32_t length = rng() % 6;
      for (std::uint32_t k = 0; k < length; ++k) {
        // A new base run starts inside a trip one time in three.
        if (k > 0 && rng() % 3 == 0) ++baseRun;
        const std::uint32_t departure = clock + rng() % 30;
        clock = departure + rng() % 60;
        // Times never fall and sequences are k + 1. The first segment of a trip always has a
        // break, and later ones get one a quarter of the time.
        segments.push_back({departure, clock, std::uint32_t(rng() % stops), std::uint32_t(rng() % stops), k + 1, t,
                            baseRun, std::uint8_t(k == 0 || rng() % 4 == 0), std::uint8_t(rng() % 4 != 0),
                            std::uint8_t(rng() % 4 != 0)});
      }
      // Every trip ends its last run, so no two trips share a base run.
      ++baseRun;
    }
    RawTimetable raw = testing::make_timetable(stops, segments);
    // tripStart ends with exactly trips + 1 entries, any added ones repeating the last offset, so
    // every trip index can be canceled or replaced.
    raw.tripStart.resize(trips + 1, raw.tripStart.back());
    Base base(raw);
    std::vector<std::uint32_t> replaced;
    for (std::uint32_t t = 0; t < trips; ++t) {
      base.canceled[t] = rng() % 4 == 0;
      if (rng() % 3 != 0) continue;
      RealtimeTripInput trip{t, {}};
      double clock = rng() % 2000;
      // Up to four calls per replacement, with integer times that never go back and sequences 10k
      // + 0..9 that strictly rise, so each replacement is valid.
      for (std::uint32_t k = 0, n = rng() % 5; k < n; ++k) {
        const double arrival = clock + rng() % 20;
        clock = arrival + rng() % 20;
        trip.stops.push_back(call(rng() % stops, arrival, clock, 10 * k + rng() % 10, rng() % 2, rng() % 2));
      }
      base.replacements.push_back(trip);
      // A canceled trip's replacement is not applied. Trips are visited in rising order, so the
      // expected list is already sorted.
      if (!base.canceled[t]) replaced.push_back(t);
    }
    // Shuffling checks that results do not depend on the order of the replacements.
    std::shuffle(base.replacements.begin(), base.replacements.end(), rng);
    auto r = compile_ok(base);
    EXPECT_EQ(r.realtimeTripIndices, replaced);
    ASSERT_EQ(r.tripStart.size(), trips + 1);
    for (std::uint32_t t = 0; t < trips; ++t) {
      const bool replacedTrip = std::count(replaced.begin(), replaced.end(), t) != 0;
      if (base.canceled[t] || replacedTrip) continue;
      ASSERT_EQ(r.tripStart[t + 1] - r.tripStart[t], base.tripStart[t + 1] - base.tripStart[t]);
      for (std::uint32_t k = 0; k < r.tripStart[t + 1] - r.tripStart[t]; ++k) {
        const std::uint32_t j = r.tripStart[t] + k, i = base.tripStart[t] + k;
        EXPECT_EQ(r.departureSeconds[j], base.departureSeconds[i]);
        EXPECT_EQ(r.toStop[j], base.toStop[i]);
        EXPECT_EQ(r.canAlight[j], base.canAlight[i]);
        if (k > 0) {
          // An unchanged trip's compiled run moves on exactly where its base run changes or a
          // break is set.
          const bool newRun = base.segmentRun[i] != base.segmentRun[i - 1] || base.continuityBreak[i];
          EXPECT_EQ(r.segmentRun[j], r.segmentRun[j - 1] + (newRun ? 1 : 0));
        }
      }
    }
    for (std::size_t j = 0; j < r.segmentRun.size(); ++j) {
      const std::uint32_t previous = j == 0 ? 0 : r.segmentRun[j - 1];
      // Across the whole result, runs start at 0 and each step rises by 0 or 1.
      EXPECT_TRUE(r.segmentRun[j] == previous || r.segmentRun[j] == previous + (j == 0 ? 0 : 1));
    }
    EXPECT_EQ(r.runCount, r.segmentRun.empty() ? 0 : r.segmentRun.back() + 1);

    // The compiled columns are rebuilt into a timetable with no transfers: all transfer offsets
    // are zero and no stop forbids same-stop transfers.
    RawTimetable compiled;
    compiled.stopCount = stops;
    compiled.runCount = r.runCount;
    compiled.departureSeconds = r.departureSeconds;
    compiled.arrivalSeconds = r.arrivalSeconds;
    compiled.fromStop = r.fromStop;
    compiled.toStop = r.toStop;
    compiled.sequence = r.sequence;
    compiled.segmentTrip = r.segmentTrip;
    compiled.segmentRun = r.segmentRun;
    compiled.continuityBreak = r.continuityBreak;
    compiled.canBoard = r.canBoard;
    compiled.canAlight = r.canAlight;
    compiled.tripStart = r.tripStart;
    compiled.departureOffset = r.departureOffset;
    compiled.departureOrder = r.departureOrder;
    compiled.transferOffset.assign(stops + 1, 0);
    compiled.forbiddenSameStop.assign(stops, 0);
    auto kernel = build_timetable_kernel(compiled.input());
    // gtest builds the streamed message only when the expectation fails, so error() is read only
    // on failure.
    EXPECT_TRUE(kernel.ok()) << kernel.error().message;
  }
}

#if !defined(__SANITIZE_ADDRESS__)
// 0 when a departure index too large for the address space left is answered with an error:
// the most stops allowed still reach the allocator, and 64 MiB cannot hold their offsets.
int compile_without_room() {
  // The input is built before the address space is limited, so only the compilation has to fit in
  // 64 MiB.
  Base base = three_trips();
  base.stopCount = kRealtimeStopLimit;
  RealtimeTimetableInput in = base.input();
  testing::limit_address_space(64u << 20);
  auto result = compile_realtime_timetable(std::move(in));
  // Any other outcome, including success or a different status or message, returns 1.
  return !result.ok() && result.error().status == Status::GenericFailure &&
                 result.error().message == "Realtime timetable compilation: out of memory"
             ? 0
             : 1;
}

// 0 when every stop count above the limit is refused as such in 16 MiB of address space: the
// count is checked before anything is sized by it.
int refuse_stop_counts_without_room() {
  std::vector<RealtimeTimetableInput> inputs;
  // Four counts above the limit, the largest being the 32-bit maximum.
  for (std::uint32_t stops : {kRealtimeStopLimit + 1, 300000000u, 1u << 31, 0xFFFFFFFFu}) {
    Base base(testing::make_timetable(3, {}));
    base.stopCount = stops;
    inputs.push_back(base.input());
  }
  // A timetable that has segments must be refused for its stop count too.
  inputs.push_back(three_trips().input());
  inputs.back().stopCount = 0xFFFFFFFF;
  // Every input already exists when the limit is set, so any failed allocation would come from the
  // compilation.
  testing::limit_address_space(16u << 20);
  for (RealtimeTimetableInput& in : inputs) {
    auto result = compile_realtime_timetable(std::move(in));
    if (result.ok() || result.error().status != Status::InvalidArg ||
        result.error().message != "Realtime timetable stopCount must be at most 16777216") {
      return 1;
    }
  }
  return 0;
}
#endif

TEST(RealtimeTimetable, AllocationFailureIsAnError) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves the address space itself";
#else
  // In a process of its own: a forked one would inherit the heap that earlier tests freed,
  // which can hold the 64 MiB without asking for address space.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child's exit code carries the helper's verdict; only 0 passes.
  EXPECT_EXIT(std::exit(compile_without_room()), ::testing::ExitedWithCode(0), "");
#endif
}

TEST(RealtimeTimetable, StopCountAboveTheLimitIsRefusedBeforeAllocating) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves the address space itself";
#else
  // The helper runs in a child process, so the address-space limit does not reach the rest of the
  // tests.
  EXPECT_EXIT(std::exit(refuse_stop_counts_without_room()), ::testing::ExitedWithCode(0), "");
#endif
}

}  // namespace
}  // namespace kesu::timetable
