// The latest-departure scans and the matrix against the round-by-round reference on the same
// seeded random timetables as the forward scans: arrive-by (uncapped and capped) equals the
// reference and a forward query from its answer arrives in time; every many-to-one group
// equals its own arrive-by query; every matrix cell equals its single-pair query; and every
// certified journey is replayed leg by leg against the raw columns.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "timetable/arrive_by_scan.h"
#include "timetable/journeys.h"
#include "timetable/many_scan.h"
#include "timetable/matrix.h"
#include "timetable/scalar_scan.h"
#include "timetable_scans/random_timetable.h"
#include "timetable_scans/reference_queries.h"
#include "timetable_scans/reference_search.h"

namespace kesu::timetable::testing {
namespace {

struct Seed {
  std::uint32_t stop;
  double walk;
};
using Group = std::vector<Seed>;

// Builds a single arrive-by query from two seed groups. Each seed's candidate index is its
// position in its own list, read before the push, so indices run 0, 1, 2 and so on. An empty `cap`
// leaves boardings uncapped; `post` stays optional, so the query can leave post-ride transfers
// unset.
TimetableArriveByQueryInput arrive_by_query(const Group& origins, const Group& destinations, double earliest,
                                            double deadline, bool pre, std::optional<bool> post,
                                            std::optional<std::uint32_t> cap) {
  TimetableArriveByQueryInput q;
  for (const Seed& s : origins) {
    q.originStops.push_back(s.stop);
    q.originWalkSeconds.push_back(s.walk);
    q.originCandidateIndices.push_back(std::uint32_t(q.originCandidateIndices.size()));
  }
  for (const Seed& s : destinations) {
    q.destinationStops.push_back(s.stop);
    q.destinationWalkSeconds.push_back(s.walk);
    q.destinationCandidateIndices.push_back(std::uint32_t(q.destinationCandidateIndices.size()));
  }
  q.earliest = earliest;
  q.deadline = deadline;
  q.allowPreRideTransfers = pre;
  q.allowPostRideTransfers = post;
  q.maximumBoardings = cap;
  return q;
}

// Turns a seed group into the reference's destination entries, keeping stop, walk and order.
std::vector<DestinationEntry> entries(const Group& group) {
  std::vector<DestinationEntry> out;
  for (const Seed& s : group) out.push_back({s.stop, s.walk});
  return out;
}

// Builds a reference query seeded from the group's stops and walks, with the pre-ride flag and the
// trips to exclude. By default nothing is excluded.
ReferenceQuery origins_of(const Group& group, bool pre, const std::vector<std::uint32_t>& excluded = {}) {
  ReferenceQuery r;
  for (const Seed& s : group) {
    r.originStops.push_back(s.stop);
    r.originWalks.push_back(s.walk);
  }
  r.preRideTransfers = pre;
  r.excludedTrips.insert(excluded.begin(), excluded.end());
  return r;
}

// The seed groups of a random case: one per origin seed, all of them, and an empty one; and
// the one-to-many destinations of the case.
struct Groups {
  std::vector<Group> origins;
  std::vector<Group> destinations;
};

// With n origin seeds, `origins` ends up with n + 2 groups: indices 0..n-1 hold one seed each, n
// holds all seeds, and n + 1 is empty. For example, 2 seeds give 4 groups. There is one
// destination group per entry of `c.destinations`, in the same order.
Groups groups_of(const RandomCase& c) {
  Groups g;
  Group all;
  for (std::size_t i = 0; i < c.query.originStops.size(); ++i) {
    g.origins.push_back({{c.query.originStops[i], c.query.originWalkSeconds[i]}});
    all.push_back({c.query.originStops[i], c.query.originWalkSeconds[i]});
  }
  g.origins.push_back(all);
  g.origins.push_back({});
  for (const auto& destination : c.destinations) {
    Group group;
    for (const DestinationEntry& e : destination) group.push_back({e.stop, e.walk});
    g.destinations.push_back(group);
  }
  return g;
}

// Writes groups in offset-indexed form. `offsets` is reset to {0} and gains one end offset per
// group, but `stops` and `walks` are only appended to, so callers pass empty vectors. Groups of
// sizes 2, 0 and 1 give offsets {0, 2, 2, 3}; an empty group repeats its offset.
template <class Offsets, class Stops, class Walks>
void flatten(const std::vector<Group>& groups, Offsets& offsets, Stops& stops, Walks& walks) {
  offsets = {0};
  for (const Group& group : groups) {
    for (const Seed& s : group) {
      stops.push_back(s.stop);
      walks.push_back(s.walk);
    }
    offsets.push_back(std::uint32_t(stops.size()));
  }
}

// Looks for a footpath in the range transferOffset[from] to transferOffset[from + 1]. Both target
// stop and duration must match exactly.
bool has_transfer(const RawTimetable& t, std::uint32_t from, std::uint32_t to, double seconds) {
  for (std::uint32_t j = t.transferOffset[from]; j < t.transferOffset[from + 1]; ++j) {
    if (t.transferTo[j] == to && t.transferDuration[j] == seconds) return true;
  }
  return false;
}

// Walk seconds compare by exact equality, so a walk derived from leg times must reproduce the seed
// value exactly.
bool has_seed(const Group& group, std::uint32_t stop, double walk) {
  for (const Seed& s : group) {
    if (s.stop == stop && s.walk == walk) return true;
  }
  return false;
}

// Looks for a boardable segment matching the leg's trip, board sequence, origin stop and
// departure, then scans forward through that segment's run for a matching alighting. The alight
// sequence decides how: a whole number must match a segment that can alight at the leg's target
// stop at its arrival. A half number, such as 4.5, matches a stop change at segment i where
// sequence[i - 1] is 4; segment i must start at the target stop and depart at the leg's arrival.
bool ride_exists(const RawTimetable& t, const TimetableJourneyLeg& leg) {
  const double alight = *leg.alightSequence;
  const bool half = alight != std::floor(alight);
  for (std::size_t b = 0; b < t.departureSeconds.size(); ++b) {
    if (t.segmentTrip[b] != *leg.trip || t.sequence[b] != *leg.boardSequence || t.fromStop[b] != *leg.fromStop ||
        t.canBoard[b] != 1 || t.departureSeconds[b] != leg.departure) {
      continue;
    }
    // The scan ends at the first segment of another run, so it relies on a run's segments being
    // contiguous in the columns.
    for (std::size_t i = b; i < t.departureSeconds.size() && t.segmentRun[i] == t.segmentRun[b]; ++i) {
      if (half && i > b && is_stop_change(t, i) && t.sequence[i - 1] + 0.5 == alight && t.fromStop[i] == *leg.toStop &&
          t.departureSeconds[i] == leg.arrival) {
        return true;
      }
      if (!half && t.sequence[i] == alight && t.canAlight[i] == 1 && t.toStop[i] == *leg.toStop &&
          t.arrivalSeconds[i] == leg.arrival) {
        return true;
      }
    }
  }
  return false;
}

// Replays a certified journey of the cell (origin group, destination group) against the raw
// columns and the travel rules; returns an explanation or "".
std::string replay_journey(const RawTimetable& t, const TimetableMatrixQueryInput& q, const Group& origin,
                           const Group& destination, std::size_t originGroup, std::size_t destinationGroup,
                           const TimetableJourney& journey, double cell) {
  // The first leg is the origin walk, with no from-stop, and the last is the destination walk,
  // with no to-stop. Fewer than three legs leave no room for a ride.
  const auto& legs = journey.legs;
  if (legs.size() < 3) return "too few legs";
  const double buffer = t.minimumTransferBufferSeconds.value_or(0);
  const bool pre = q.allowPreRideTransfers[originGroup];
  // When no per-group post-ride flags are given, post-ride transfers count as allowed for every
  // destination group.
  const bool post = !q.allowPostRideTransfers || (*q.allowPostRideTransfers)[destinationGroup];
  const TimetableJourneyLeg& first = legs.front();
  if (first.ride || first.fromStop || !first.toStop) return "no walk from the origin";
  if (!has_seed(origin, *first.toStop, first.arrival - first.departure)) return "origin walk matches no seed";
  if (first.departure != journey.departure) return "journey departure is not the first walk's";
  // `t0` is when the rider is at stop `at`; each leg must leave from there.
  double t0 = first.arrival;
  std::uint32_t at = *first.toStop;
  // State after each middle leg. A walk moves kStart to kWalkedBeforeRide and kRode to
  // kWalkedAfterRide, and a ride always leads to kRode. Two walks in a row are rejected, and a
  // walk from kStart needs pre-ride transfers allowed.
  enum { kStart, kRode, kWalkedAfterRide, kWalkedBeforeRide } state = kStart;
  std::uint32_t rides = 0;
  for (std::size_t k = 1; k + 1 < legs.size(); ++k) {
    const TimetableJourneyLeg& leg = legs[k];
    if (!leg.fromStop || *leg.fromStop != at || !leg.toStop) return "leg " + std::to_string(k) + " is not joined";
    if (!leg.ride) {
      const double seconds = leg.arrival - leg.departure;
      if (leg.departure != t0) return "walk " + std::to_string(k) + " does not start on arrival";
      if (!has_transfer(t, at, *leg.toStop, seconds)) return "walk " + std::to_string(k) + " is no footpath";
      if (state == kStart && !pre) return "footpath before riding";
      if (state == kWalkedAfterRide || state == kWalkedBeforeRide) return "two footpaths in a row";
      state = state == kStart ? kWalkedBeforeRide : kWalkedAfterRide;
    } else {
      // Readiness before a ride depends on what came before. A same-stop change after a ride adds
      // the stop's minimum plus the buffer, while a walk after a ride adds only the buffer. The
      // first ride, from the origin or after a pre-ride walk, adds nothing. For example, arriving
      // at 100 with a minimum of 30 and a buffer of 10 gives a ready time of 140.
      double ready = t0;
      if (state == kRode) {
        if (t.forbiddenSameStop[at] == 1) return "changed at a closed stop";
        ready += (t.sameStopTransferMinimum ? (*t.sameStopTransferMinimum)[at] : 0) + buffer;
      } else if (state == kWalkedAfterRide) {
        ready += buffer;
      }
      if (leg.departure < ready) return "ride " + std::to_string(k) + " leaves before the rider is ready";
      if (!ride_exists(t, leg)) return "ride " + std::to_string(k) + " does not exist";
      if (leg.arrival > q.horizon) return "ride " + std::to_string(k) + " ends after the horizon";
      // Forward queries also reject a ride that leaves after the horizon; arrive-by queries only
      // bound its arrival.
      if (!q.arriveBy && leg.departure > q.horizon) return "ride leaves after the horizon";
      ++rides;
      state = kRode;
    }
    t0 = leg.arrival;
    at = *leg.toStop;
  }
  const TimetableJourneyLeg& last = legs.back();
  // The destination walk must start from the stop the middle legs ended at.
  if (last.ride || !last.fromStop || last.toStop || *last.fromStop != at) return "no walk to the destination";
  if (last.departure != t0 || !has_seed(destination, at, last.arrival - last.departure)) {
    return "destination walk matches no seed";
  }
  if (state == kWalkedAfterRide && !post) return "footpath after riding";
  // At least one ride is required: the final state must be kRode, or kWalkedAfterRide when
  // post-ride transfers are allowed.
  if (state != kRode && state != kWalkedAfterRide) return "no ride";
  if (rides != journey.boardings) return "boardings do not count the rides";
  if (q.maximumBoardings && rides > *q.maximumBoardings) return "more rides than the cap";
  if (journey.arrival != last.arrival) return "journey arrival is not the last walk's";
  // In arrive-by mode the cell is the latest departure, so it is matched within tolerance and the
  // journey must lie inside the window. In forward mode the journey must leave exactly at the
  // query departure, and the cell is its arrival.
  if (q.arriveBy) {
    if (std::abs(journey.departure - cell) > kJourneyTolerance) return "departure misses the cell";
    if (journey.departure < q.departure || journey.arrival > q.horizon + kJourneyTolerance) return "outside the window";
  } else {
    if (journey.departure != q.departure) return "forward journey leaves at another time";
    if (std::abs(journey.arrival - cell) > kJourneyTolerance) return "arrival misses the cell";
  }
  return "";
}

// Cap 0 stands for uncapped: the query gets nullopt and the reference gets 0xFFFFFFFF. An infinite
// reference answer must come back blocked, with no latest departure and no candidates. A finite
// answer must be ready, with exactly one verified candidate.
TEST(ArriveByDifferential, MatchesReferenceAndForwardQueries) {
  int ready = 0;
  for (std::uint32_t seed = 1; seed <= 4000; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const RandomCase c = random_case(seed);
    auto kernel = build_timetable_kernel(c.timetable.input());
    ASSERT_TRUE(kernel.ok()) << kernel.error().message;
    const TimetableQueryInput& f = c.query;
    Group origins, destinations;
    for (std::size_t i = 0; i < f.originStops.size(); ++i) origins.push_back({f.originStops[i], f.originWalkSeconds[i]});
    for (std::size_t i = 0; i < f.destinationStops.size(); ++i) {
      destinations.push_back({f.destinationStops[i], f.destinationWalkSeconds[i]});
    }
    const bool post = f.allowPostRideTransfers.value_or(true);
    for (std::uint32_t cap = 0; cap <= 3; ++cap) {
      SCOPED_TRACE("cap " + std::to_string(cap));
      const auto q = arrive_by_query(origins, destinations, f.departure, f.horizon, f.allowPreRideTransfers,
                                     f.allowPostRideTransfers, cap ? std::optional(cap) : std::nullopt);
      const double expected = reference_latest_departure(c.timetable, origins_of(origins, f.allowPreRideTransfers),
                                                         entries(destinations), post, f.departure, f.horizon,
                                                         cap ? cap : 0xFFFFFFFF);
      auto result = route_arrive_by_csa(*kernel, q);
      ASSERT_TRUE(result.ok()) << result.error().message;
      EXPECT_TRUE(result->supported);
      EXPECT_FALSE(result->reason.has_value());
      if (!std::isfinite(expected)) {
        EXPECT_EQ(result->status, "blocked");
        EXPECT_FALSE(result->latestDeparture.has_value());
        EXPECT_EQ(result->candidateCount, 0u);
        continue;
      }
      ++ready;
      ASSERT_EQ(result->status, "ready");
      EXPECT_EQ(*result->latestDeparture, expected);
      EXPECT_EQ(result->candidateCount, 1u);
      EXPECT_EQ(result->verifiedCandidates, 1u);

      // Leaving then, the forward query arrives by the deadline.
      TimetableQueryInput forward = f;
      // Rerunning the original forward query from the latest departure checks that the answer is
      // feasible, not just equal to the reference: the rider must still arrive by the deadline.
      forward.departure = expected;
      auto check = route_scalar_csa(*kernel, forward);
      ASSERT_TRUE(check.ok()) << check.error().message;
      ASSERT_EQ(check->status, "ready");
      EXPECT_LE(*check->bestArrival, f.horizon);
    }
  }
  // `ready` counts finite answers over 4000 seeds times 4 caps, so this bound requires most cases
  // to be reachable.
  EXPECT_GT(ready, 4000);
}

// Each origin group gets its own pre-ride flag, true when (seed + g) % 3 is 0, so groups of one
// query differ in that flag.
TEST(ArriveByDifferential, ManyToOneGroupsEqualTheirArriveByQueries) {
  for (std::uint32_t seed = 1; seed <= 2000; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const RandomCase c = random_case(seed);
    auto kernel = build_timetable_kernel(c.timetable.input());
    ASSERT_TRUE(kernel.ok());
    const Groups groups = groups_of(c);
    const Group& destination = groups.destinations.front();
    const TimetableQueryInput& f = c.query;
    TimetableArriveByManyQueryInput many;
    flatten(groups.origins, many.originOffsets, many.originStops, many.originWalkSeconds);
    for (std::size_t g = 0; g < groups.origins.size(); ++g) many.allowPreRideTransfers.push_back((seed + g) % 3 == 0);
    for (const Seed& s : destination) {
      many.destinationStops.push_back(s.stop);
      many.destinationWalkSeconds.push_back(s.walk);
    }
    many.earliest = f.departure;
    many.deadline = f.horizon;
    many.allowPostRideTransfers = f.allowPostRideTransfers;
    const bool post = f.allowPostRideTransfers.value_or(true);
    for (std::uint32_t cap = 0; cap <= 3; ++cap) {
      SCOPED_TRACE("cap " + std::to_string(cap));
      many.maximumBoardings = cap ? std::optional(cap) : std::nullopt;
      // The first many query runs without exclusions so it can be compared with single arrive-by
      // queries; the exclusions set below are then checked against the reference alone.
      many.excludedTrips.clear();
      auto all = route_arrive_by_many_csa(*kernel, many);
      ASSERT_TRUE(all.ok()) << all.error().message;
      ASSERT_EQ(all->latestDepartures.size(), groups.origins.size());
      for (std::size_t g = 0; g < groups.origins.size(); ++g) {
        const auto single = route_arrive_by_csa(
            *kernel, arrive_by_query(groups.origins[g], destination, f.departure, f.horizon,
                                     many.allowPreRideTransfers[g], f.allowPostRideTransfers, many.maximumBoardings));
        ASSERT_TRUE(single.ok());
        // An unreached group appears as -kUnreached in the many result; the single query's missing
        // departure is mapped to the same value.
        EXPECT_EQ(all->latestDepartures[g], single->latestDeparture.value_or(-kUnreached)) << "group " << g;
      }
      // Excluded trips against the reference.
      many.excludedTrips = c.excludedTrips;
      auto excluded = route_arrive_by_many_csa(*kernel, many);
      ASSERT_TRUE(excluded.ok());
      for (std::size_t g = 0; g < groups.origins.size(); ++g) {
        const double want = reference_latest_departure(
            c.timetable, origins_of(groups.origins[g], many.allowPreRideTransfers[g], c.excludedTrips),
            entries(destination), post, f.departure, f.horizon, cap ? cap : 0xFFFFFFFF);
        EXPECT_EQ(excluded->latestDepartures[g], want) << "group " << g << " with excluded trips";
      }
    }
  }
}

// The seed selects the variant. Bit g of the seed sets origin group g's pre-ride flag, and
// post-ride flags are omitted when seed % 3 is 0. Even seeds run arrive-by, and seeds with seed %
// 5 below 2 get a cap of 1 + seed % 3. For example, seed 10 gets post-ride flags, arrive-by and a
// cap of 2.
TEST(ArriveByDifferential, MatrixCellsEqualSinglePairsAndJourneysReplay) {
  int journeys = 0;
  for (std::uint32_t seed = 1; seed <= 3000; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const RandomCase c = random_case(seed);
    auto kernel = build_timetable_kernel(c.timetable.input());
    ASSERT_TRUE(kernel.ok());
    const Groups groups = groups_of(c);
    TimetableMatrixQueryInput q;
    flatten(groups.origins, q.originOffsets, q.originStops, q.originWalkSeconds);
    flatten(groups.destinations, q.destinationOffsets, q.destinationStops, q.destinationWalkSeconds);
    for (std::size_t g = 0; g < groups.origins.size(); ++g) q.allowPreRideTransfers.push_back((seed >> g) & 1);
    if (seed % 3 != 0) q.allowPostRideTransfers = c.postRideFlags;
    q.departure = c.query.departure;
    q.horizon = c.query.horizon;
    q.arriveBy = seed % 2 == 0;
    if (seed % 5 < 2) q.maximumBoardings = 1 + seed % 3;
    q.includeJourneys = true;
    auto matrix = route_matrix_csa(*kernel, q);
    ASSERT_TRUE(matrix.ok()) << matrix.error().message;
    const std::size_t columns = groups.destinations.size();
    ASSERT_EQ(matrix->times.size(), groups.origins.size() * columns);
    ASSERT_TRUE(matrix->journeys.has_value());
    for (std::size_t i = 0; i < groups.origins.size(); ++i) {
      for (std::size_t j = 0; j < columns; ++j) {
        SCOPED_TRACE("cell " + std::to_string(i) + "," + std::to_string(j));
        // Cells are row-major: origin group i, destination group j.
        const double cell = matrix->times[i * columns + j];
        const std::optional<bool> post =
            q.allowPostRideTransfers ? std::optional<bool>((*q.allowPostRideTransfers)[j]) : std::nullopt;
        double single;
        if (q.arriveBy) {
          auto pair = route_arrive_by_csa(*kernel, arrive_by_query(groups.origins[i], groups.destinations[j],
                                                                   q.departure, q.horizon,
                                                                   q.allowPreRideTransfers[i], post, q.maximumBoardings));
          ASSERT_TRUE(pair.ok());
          single = pair->latestDeparture.value_or(-kUnreached);
        } else {
          // Forward cells are compared with a many query holding one origin group and one
          // destination group. The origin offsets land in a local vector; the pair query is given
          // only the flattened origin stops and walks.
          TimetableManyQueryInput pair;
          std::vector<std::uint32_t> originOffsets;
          flatten({groups.origins[i]}, originOffsets, pair.originStops, pair.originWalkSeconds);
          flatten({groups.destinations[j]}, pair.destinationOffsets, pair.destinationStops,
                  pair.destinationWalkSeconds);
          pair.departure = q.departure;
          pair.horizon = q.horizon;
          pair.allowPreRideTransfers = q.allowPreRideTransfers[i];
          if (post) pair.allowPostRideTransfers = std::vector<bool>{*post};
          pair.maximumBoardings = q.maximumBoardings;
          auto answer = route_many_csa(*kernel, pair);
          ASSERT_TRUE(answer.ok());
          single = answer->bestArrivals.at(0);
        }
        EXPECT_EQ(cell, single);
        const auto& journey = (*matrix->journeys)[i * columns + j];
        // A journey must be present exactly when the cell is finite.
        ASSERT_EQ(journey.has_value(), std::isfinite(cell));
        if (!journey) continue;
        ++journeys;
        EXPECT_EQ(replay_journey(c.timetable, q, groups.origins[i], groups.destinations[j], i, j, *journey, cell), "");
      }
    }
  }
  // Requires more than 3000 replayed journeys over the 3000 seeds, so the replay check is not
  // passed vacuously.
  EXPECT_GT(journeys, 3000);
}

}  // namespace
}  // namespace kesu::timetable::testing
