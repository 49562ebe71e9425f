// Seeded random small timetables for the differential tests, full of same-second events:
// zero-duration rides, in-run stop changes, transfers (self loops included), closed same-stop
// changes, same-stop minimums and a boarding buffer; with a random query around them.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "timetable/kernel_fixture.h"
#include "timetable/query_records.h"
#include "timetable_scans/reference_search.h"

namespace kesu::timetable::testing {

// One generated case: the timetable, a stop-to-stop query, entry lists for the one-to-many query
// with one post-ride flag per list, and trips to leave out.
struct RandomCase {
  RawTimetable timetable;
  TimetableQueryInput query;
  std::vector<std::vector<DestinationEntry>> destinations;  // for the one-to-many query
  std::vector<bool> postRideFlags;
  std::vector<std::uint32_t> excludedTrips;
};

// Draws run in a fixed order from one generator, so each seed always yields the same timetable and
// query.
inline RandomCase random_case(std::uint32_t seed) {
  std::mt19937 rng(seed);
  auto pick = [&](std::uint32_t low, std::uint32_t high) {
    return std::uniform_int_distribution<std::uint32_t>(low, high)(rng);
  };
  auto chance = [&](int percent) { return pick(0, 99) < std::uint32_t(percent); };

  const std::uint32_t stops = pick(2, 7);
  const std::uint32_t trips = pick(1, 7);
  // Sequences near the top of the u32 range must come back exact in the chain.
  const std::uint32_t sequenceBase = chance(30) ? 0xFFFF0000u : 0;
  std::vector<Segment> segments;
  std::uint32_t runs = 0;
  for (std::uint32_t trip = 0; trip < trips; ++trip) {
    std::uint32_t sequence = sequenceBase + pick(0, 3);
    // A quarter of trips have two runs; both share the trip index but get separate run ids from
    // the running counter.
    const std::uint32_t tripRuns = chance(25) ? 2 : 1;
    for (std::uint32_t r = 0; r < tripRuns; ++r) {
      const std::uint32_t run = runs++;
      std::uint32_t time = pick(0, 40);
      std::uint32_t at = pick(0, stops - 1);
      const std::uint32_t length = pick(1, 4);
      for (std::uint32_t k = 0; k < length; ++k) {
        Segment s{};
        if (k > 0 && chance(20)) at = pick(0, stops - 1);  // in-run stop change
        s.from = at;
        s.to = pick(0, stops - 1);
        s.departure = time;
        // Zero-length rides happen 40% of the time, otherwise a ride lasts 1 to 6 seconds.
        s.arrival = time + (chance(40) ? 0 : pick(1, 6));
        s.sequence = sequence;
        s.trip = trip;
        s.run = run;
        // Only a run's first segment can carry a continuity break, so every later segment
        // continues its run.
        s.continuityBreak = k == 0 && chance(50) ? 1 : 0;
        s.canBoard = chance(85) ? 1 : 0;
        s.canAlight = chance(85) ? 1 : 0;
        segments.push_back(s);
        sequence += pick(1, 2);
        time = s.arrival + (chance(50) ? 0 : pick(1, 3));
        at = s.to;
      }
    }
  }
  std::vector<Transfer> transfers;
  // Zero to 2 * stops transfers, with self loops and duplicates allowed.
  const std::uint32_t transferCount = pick(0, 2 * stops);
  for (std::uint32_t j = 0; j < transferCount; ++j) {
    transfers.push_back({pick(0, stops - 1), pick(0, stops - 1), chance(25) ? 0 : pick(1, 8)});
  }

  RandomCase c;
  c.timetable = make_timetable(stops, segments, transfers);
  for (auto& flag : c.timetable.forbiddenSameStop) flag = chance(30) ? 1 : 0;
  if (chance(50)) {
    // One minimum per stop, each either 0 or 1 to 3 seconds; half the cases leave the minimums
    // unset.
    c.timetable.sameStopTransferMinimum.emplace(stops);
    for (auto& minimum : *c.timetable.sameStopTransferMinimum) minimum = chance(50) ? 0 : pick(1, 3);
  }
  if (chance(50)) c.timetable.minimumTransferBufferSeconds = pick(0, 3);

  TimetableQueryInput& q = c.query;
  auto walk = [&] { return chance(20) ? pick(0, 8) + 0.5 : double(pick(0, 8)); };
  for (std::uint32_t i = 0, n = pick(1, 2); i < n; ++i) {
    q.originStops.push_back(pick(0, stops - 1));
    q.originWalkSeconds.push_back(walk());
    q.originCandidateIndices.push_back(100 + i);
  }
  for (std::uint32_t i = 0, n = pick(1, 3); i < n; ++i) {
    q.destinationStops.push_back(pick(0, stops - 1));
    q.destinationWalkSeconds.push_back(walk());
    q.destinationCandidateIndices.push_back(200 + i);
  }
  q.departure = pick(0, 20);
  // The horizon is 0 to 50 seconds after departure, so it can equal the departure.
  q.horizon = q.departure + pick(0, 50);
  q.allowPreRideTransfers = chance(50);
  if (chance(70)) q.allowPostRideTransfers = chance(50);

  for (std::uint32_t d = 0, n = pick(1, 3); d < n; ++d) {
    std::vector<DestinationEntry> destination;
    for (std::uint32_t i = 0, m = pick(0, 2); i < m; ++i) destination.push_back({pick(0, stops - 1), walk()});
    c.destinations.push_back(destination);
    c.postRideFlags.push_back(chance(50));
  }
  for (std::uint32_t trip = 0; trip < trips; ++trip) {
    if (chance(15)) c.excludedTrips.push_back(trip);
  }
  return c;
}

}  // namespace kesu::timetable::testing
