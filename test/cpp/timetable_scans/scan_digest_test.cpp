// Pins everything the forward scans answer on seeded random mid-sized timetables: status,
// reason, best values, chain columns, the work counters and what the earliest-arrival scan
// leaves in the scalar envelope. Each kernel answers a series of queries in a row, so
// whatever one query leaves in the workspaces is exercised by the next. A change to how the
// scans work must leave these digests as they are; a change to what they answer shows here
// first (then check it against the reference tests before moving the pinned values).
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "timetable/answer_digest.h"
#include "timetable/many_scan.h"
#include "timetable/scalar_scan.h"
#include "timetable/kernel_fixture.h"

namespace kesu::timetable::testing {
namespace {

// Wraps one seeded Mersenne Twister, so every draw advances a single stream shared by the city,
// its queries and its many queries. The order and number of draws therefore decide each case, and
// changing any draw, even one whose result is unused, moves every pinned digest.
class Draw {
 public:
  explicit Draw(std::uint32_t seed) : rng_(seed) {}
  // Inclusive on both ends by taking the modulus: pick(0, 99) yields one of 100 values, pick(3,
  // 40) one of 38.
  std::uint32_t pick(std::uint32_t low, std::uint32_t high) { return low + std::uint32_t(rng_() % (high - low + 1)); }
  // True for `percent` of the 100 values of pick(0, 99); chance(20) holds when the draw is 0 to
  // 19.
  bool chance(std::uint32_t percent) { return pick(0, 99) < percent; }

 private:
  std::mt19937 rng_;
};

// A city of up to 40 stops whose lines run at whole minutes, so departure groups are large and
// many hold zero-minute hops and in-run stop changes.
RawTimetable random_city(Draw& draw) {
  const std::uint32_t stops = draw.pick(3, 40);
  const std::uint32_t trips = draw.pick(1, 60);
  // In one city in five, sequences start near the top of the 32-bit range. The largest reached is
  // 0xFFFF0000 + 3 + 2 * 10 per run, at most 23 above the base for one run.
  const std::uint32_t sequenceBase = draw.chance(20) ? 0xFFFF0000u : 0;
  std::vector<Segment> segments;
  std::uint32_t runs = 0;
  for (std::uint32_t trip = 0; trip < trips; ++trip) {
    std::uint32_t sequence = sequenceBase + draw.pick(0, 3);
    // The sequence counter is not reset between runs, so a trip's second run continues the first
    // run's sequences.
    const std::uint32_t tripRuns = draw.chance(20) ? 2 : 1;
    for (std::uint32_t r = 0; r < tripRuns; ++r) {
      const std::uint32_t run = runs++;
      // Runs start on whole minutes between 0 and 5400 seconds, so many departures share a second.
      std::uint32_t time = 60 * draw.pick(0, 90);
      std::uint32_t at = draw.pick(0, stops - 1);
      const std::uint32_t length = draw.pick(1, 10);
      for (std::uint32_t k = 0; k < length; ++k) {
        Segment s{};
        // After the first segment, 8 in 100 segments start away from the previous `to`, giving an
        // in-run stop change.
        if (k > 0 && draw.chance(8)) at = draw.pick(0, stops - 1);
        s.from = at;
        s.to = draw.pick(0, stops - 1);
        s.departure = time;
        // One segment in five is a zero-duration ride; the rest take 1 to 5 whole minutes.
        s.arrival = time + 60 * (draw.chance(20) ? 0 : draw.pick(1, 5));
        s.sequence = sequence;
        s.trip = trip;
        s.run = run;
        // Only a run's first segment can carry a continuity break.
        s.continuityBreak = k == 0 && draw.chance(50) ? 1 : 0;
        s.canBoard = draw.chance(90) ? 1 : 0;
        s.canAlight = draw.chance(90) ? 1 : 0;
        segments.push_back(s);
        sequence += draw.pick(1, 2);
        // Six in ten segments depart the second the previous one arrives.
        time = s.arrival + 60 * (draw.chance(60) ? 0 : draw.pick(1, 2));
        at = s.to;
      }
    }
  }
  std::vector<Transfer> transfers;
  const std::uint32_t transferCount = draw.pick(0, 3 * stops);
  for (std::uint32_t j = 0; j < transferCount; ++j) {
    // The ternary evaluates chance() lazily, so later draws are taken only when earlier ones fail.
    // This gives 15% zero, then rare maximum-uint32 and 70000-second transfers, else 30 to 360
    // seconds in steps of 30.
    const std::uint32_t seconds = draw.chance(15)  ? 0
                                  : draw.chance(3) ? 4294967295u
                                  : draw.chance(5) ? 70000
                                                   : 30 * draw.pick(1, 12);
    // From and to are drawn independently, so self-loop transfers occur.
    transfers.push_back({draw.pick(0, stops - 1), draw.pick(0, stops - 1), seconds});
  }
  RawTimetable t = make_timetable(stops, segments, transfers);
  // Overwrites whatever make_timetable put in the per-stop flags: about 15% of stops forbid a
  // same-stop change.
  for (auto& flag : t.forbiddenSameStop) flag = draw.chance(15) ? 1 : 0;
  if (draw.chance(50)) {
    // emplace(stops) creates one minimum per stop before they are filled.
    t.sameStopTransferMinimum.emplace(stops);
    for (auto& minimum : *t.sameStopTransferMinimum) minimum = draw.chance(60) ? 0 : 30 * draw.pick(1, 4);
  }
  // Left unset in 40% of cities, otherwise 0, 30, 60 or 90 seconds.
  if (draw.chance(60)) t.minimumTransferBufferSeconds = 30 * draw.pick(0, 3);
  return t;
}

// Walks mix whole seconds, half seconds and a rare 70000.5, so the scans' rounding of walks is
// exercised.
double random_walk(Draw& draw) {
  if (draw.chance(3)) return 70000.5;
  return draw.chance(25) ? draw.pick(0, 600) + 0.5 : double(draw.pick(0, 600));
}

TimetableQueryInput random_query(Draw& draw, std::uint32_t stops) {
  TimetableQueryInput q;
  // A 3% draw lowers the minimum count to 0, so some queries have no origins. The fixture test
  // shows these come back unsupported.
  for (std::uint32_t i = 0, n = draw.pick(draw.chance(3) ? 0 : 1, 3); i < n; ++i) {
    q.originStops.push_back(draw.pick(0, stops - 1));
    q.originWalkSeconds.push_back(random_walk(draw));
    // The fixed 0xFFFFFFFF index shows up in the chain in place of a real candidate index.
    q.originCandidateIndices.push_back(draw.chance(5) ? 0xFFFFFFFFu : 10 + i);
  }
  for (std::uint32_t i = 0, n = draw.pick(draw.chance(3) ? 0 : 1, 4); i < n; ++i) {
    q.destinationStops.push_back(draw.pick(0, stops - 1));
    q.destinationWalkSeconds.push_back(random_walk(draw));
    // The fixture test shows a destination index of 2^31 or more is never chosen as the answer.
    q.destinationCandidateIndices.push_back(draw.chance(5) ? 0x80000000u : 20 + i);
  }
  // Departures are either whole minutes up to 6000 or any second up to 6000, sometimes plus a
  // quarter second.
  q.departure = draw.chance(30) ? 60.0 * draw.pick(0, 100) : draw.pick(0, 6000) + (draw.chance(20) ? 0.25 : 0.0);
  // One query in five gets the fixed large horizon; the rest allow up to 7200 seconds past
  // departure.
  q.horizon = draw.chance(20) ? 1048575.0 : q.departure + draw.pick(0, 7200);
  q.allowPreRideTransfers = draw.chance(60);
  // Left unset 40% of the time so the scan's default for post-ride transfers is exercised.
  if (draw.chance(60)) q.allowPostRideTransfers = draw.chance(60);
  return q;
}

// Destination d covers entries offsets[d] to offsets[d + 1]; with 0 to 3 entries each, empty
// destinations occur.
TimetableManyQueryInput many_query(Draw& draw, const TimetableQueryInput& q, std::uint32_t stops, std::uint32_t trips) {
  TimetableManyQueryInput m;
  m.originStops = q.originStops;
  m.originWalkSeconds = q.originWalkSeconds;
  m.destinationOffsets = {0};
  const std::uint32_t destinations = draw.chance(40) ? 1 : draw.pick(1, 6);
  for (std::uint32_t d = 0; d < destinations; ++d) {
    for (std::uint32_t i = 0, n = draw.pick(0, 3); i < n; ++i) {
      m.destinationStops.push_back(draw.pick(0, stops - 1));
      m.destinationWalkSeconds.push_back(random_walk(draw));
    }
    m.destinationOffsets.push_back(std::uint32_t(m.destinationStops.size()));
  }
  for (std::uint32_t trip = 0; trip < trips; ++trip) {
    // Each trip is excluded with chance 5%, independently.
    if (draw.chance(5)) m.excludedTrips.push_back(trip);
  }
  m.departure = q.departure;
  m.horizon = q.horizon;
  m.allowPreRideTransfers = q.allowPreRideTransfers;
  if (draw.chance(60)) {
    m.allowPostRideTransfers.emplace();
    // One flag per destination, matching the offsets built above.
    for (std::uint32_t d = 0; d < destinations; ++d) m.allowPostRideTransfers->push_back(draw.chance(60));
  }
  // No cap in 70% of queries, otherwise 1 to 4 boardings.
  if (draw.chance(30)) m.maximumBoardings = draw.pick(1, 4);
  return m;
}

// What the earliest-arrival scan leaves for a following multi-criteria query.
void add_envelope(AnswerDigest& digest, const ScalarEnvelope& envelope) {
  // Borrows result fields only to feed the digest. The minimum boarding sequences go in
  // chainDurations, each 64-bit run word goes in chainKinds as its low then high half, and the
  // key's arrival and end group go in the best fields.
  TimetableQueryResult record;
  record.chainDurations = envelope.minBoardSequence;
  for (std::uint64_t word : envelope.runBits) {
    record.chainKinds.push_back(std::uint32_t(word));
    record.chainKinds.push_back(std::uint32_t(word >> 32));
  }
  // With no key the best fields stay empty, so a dropped key also changes the digest.
  if (envelope.key) {
    record.bestArrival = envelope.key->bestArrival;
    record.bestBoardings = std::uint32_t(envelope.key->scanEndGroup);
  }
  digest.add(record);
}

struct Digests {
  std::string scalar, many;
  int ready = 0, blocked = 0;
};

// Each seed builds its own Draw, then the city and its 25 queries all run on one kernel. Every
// third query (k = 0, 3, … 24, nine in all) also runs a many query drawn right after it.
Digests run_cities(std::uint32_t firstSeed, std::uint32_t cities) {
  AnswerDigest scalar, many;
  Digests out;
  for (std::uint32_t seed = firstSeed; seed < firstSeed + cities; ++seed) {
    Draw draw(seed);
    const RawTimetable t = random_city(draw);
    auto kernel = build_timetable_kernel(t.input());
    EXPECT_TRUE(kernel.ok()) << kernel.error().message;
    if (!kernel.ok()) continue;
    for (int k = 0; k < 25; ++k) {
      const TimetableQueryInput q = random_query(draw, t.stopCount);
      auto result = route_scalar_csa(*kernel, q);
      EXPECT_TRUE(result.ok()) << "seed " << seed << ": " << result.error().message;
      if (!result.ok()) continue;
      // Booleans add as 0 or 1; statuses other than these two count toward neither.
      out.ready += result->status == kStatusReady;
      out.blocked += result->status == kStatusBlocked;
      scalar.add(*result);
      // The envelope is digested after every scalar query, since the next query may reuse or
      // replace it.
      add_envelope(scalar, kernel->envelope);
      if (k % 3 == 0) {
        // tripStart is taken to hold one entry more than there are trips.
        auto m = route_many_csa(*kernel, many_query(draw, q, t.stopCount, std::uint32_t(t.tripStart.size() - 1)));
        EXPECT_TRUE(m.ok()) << "seed " << seed << ": " << m.error().message;
        if (m.ok()) many.add(*m);
      }
    }
  }
  out.scalar = scalar.hex();
  out.many = many.hex();
  return out;
}

TEST(ScanDigest, AnswersStayAsPinned) {
  // 1500 cities of 25 scalar queries each, so 37500 scalar answers.
  const Digests d = run_cities(1, 1500);
  // Both outcomes must be frequent for the digest to mean something.
  EXPECT_GT(d.ready, 10000);
  EXPECT_GT(d.blocked, 4000);
  EXPECT_EQ(d.scalar, "4010dd7e2b5d553a");
  EXPECT_EQ(d.many, "dc7f4cf7a1b48b65");
}

}  // namespace
}  // namespace kesu::timetable::testing
