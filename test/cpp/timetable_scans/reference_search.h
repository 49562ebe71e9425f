// A deliberately plain reference for the forward timetable scans: round by round (one round
// per ride) it computes, straight from the raw timetable columns, the earliest arrival at
// every (stop, phase) reachable with that many rides, and from those the earliest arrival
// at a destination within a ride limit. It shares no code with the scans.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <vector>

#include "timetable/kernel_fixture.h"

namespace kesu::timetable::testing {

inline constexpr double kUnreached = std::numeric_limits<double>::infinity();

struct ReferenceQuery {
  std::vector<std::uint32_t> originStops;
  std::vector<double> originWalks;
  double departure = 0;
  double horizon = 0;
  bool preRideTransfers = false;
  std::set<std::uint32_t> excludedTrips;
};

struct DestinationEntry {
  std::uint32_t stop;
  double walk;
};

// Phases of a traveller at a stop: 0 origin walk, 1 transfer before riding, 2 transfer after a
// ride, 3 alighted.
using StopPhases = std::vector<std::array<double, 4>>;

class ReferenceSearch {
 public:
  // Runs rounds until no (stop, phase) improves or `maxRides` rides were taken.
  ReferenceSearch(const RawTimetable& t, const ReferenceQuery& q, std::uint32_t maxRides = 1000) : t_(t), q_(q) {
    StopPhases start(t.stopCount, {kUnreached, kUnreached, kUnreached, kUnreached});
    for (std::size_t i = 0; i < q.originStops.size(); ++i) {
      double& at = start[q.originStops[i]][0];
      at = std::min(at, q.departure + q.originWalks[i]);
    }
    if (q.preRideTransfers) {
      for (std::size_t j = 0; j < t.transferTo.size(); ++j) {
        const std::uint32_t from = transfer_source(j);
        double& at = start[t.transferTo[j]][1];
        at = std::min(at, start[from][0] + t.transferDuration[j]);
      }
    }
    best_ = start;
    rounds_.push_back(start);
    for (std::uint32_t ride = 1; ride <= maxRides; ++ride) {
      StopPhases next = ride_round(rounds_.back());
      bool improved = false;
      for (std::uint32_t s = 0; s < t.stopCount; ++s) {
        for (int p = 2; p < 4; ++p) {
          // Labels no earlier than one with fewer rides lead nowhere new.
          if (next[s][p] < best_[s][p]) {
            best_[s][p] = next[s][p];
            improved = true;
          } else {
            next[s][p] = kUnreached;
          }
        }
      }
      if (!improved) break;
      rounds_.push_back(std::move(next));
    }
  }

  // Earliest arrival at the destination with 1 to maxRides rides (destination walk included).
  double arrival(const std::vector<DestinationEntry>& destination, bool postRideTransfers,
                 std::uint32_t maxRides = 0xFFFFFFFF) const {
    double best = kUnreached;
    for (std::size_t ride = 1; ride < rounds_.size() && ride <= maxRides; ++ride) {
      best = std::min(best, round_arrival(ride, destination, postRideTransfers));
    }
    return best;
  }

  // Fewest rides that reach the destination at `arrival`.
  std::uint32_t fewest_rides(const std::vector<DestinationEntry>& destination, bool postRideTransfers,
                             double arrival) const {
    for (std::size_t ride = 1; ride < rounds_.size(); ++ride) {
      if (round_arrival(ride, destination, postRideTransfers) <= arrival) return std::uint32_t(ride);
    }
    return 0xFFFFFFFF;
  }

 private:
  std::uint32_t transfer_source(std::size_t j) const {
    std::uint32_t s = 0;
    while (t_.transferOffset[s + 1] <= j) ++s;
    return s;
  }

  bool stop_change(std::size_t i) const {
    return i > 0 && t_.continuityBreak[i] == 0 && t_.segmentRun[i - 1] == t_.segmentRun[i] &&
           t_.toStop[i - 1] != t_.fromStop[i];
  }

  // Time from which a traveller in this phase can board at the stop, or none.
  std::optional<double> ready(std::uint32_t stop, int phase, double at) const {
    const double buffer = t_.minimumTransferBufferSeconds.value_or(0);
    const double sameStop = t_.sameStopTransferMinimum ? (*t_.sameStopTransferMinimum)[stop] : 0;
    switch (phase) {
      case 0:
      case 1:
        return at;
      case 2:
        return at + buffer;
      default:
        if (t_.forbiddenSameStop[stop] == 1) return std::nullopt;
        return at + sameStop + buffer;
    }
  }

  StopPhases ride_round(const StopPhases& from) const {
    StopPhases next(t_.stopCount, {kUnreached, kUnreached, kUnreached, kUnreached});
    const std::size_t segments = t_.departureSeconds.size();
    for (std::size_t b = 0; b < segments; ++b) {
      if (t_.canBoard[b] != 1 || q_.excludedTrips.count(t_.segmentTrip[b])) continue;
      if (t_.departureSeconds[b] > q_.horizon) continue;
      const std::uint32_t stop = t_.fromStop[b];
      bool boardable = false;
      for (int p = 0; p < 4 && !boardable; ++p) {
        if (from[stop][p] == kUnreached) continue;
        const auto when = ready(stop, p, from[stop][p]);
        boardable = when && *when <= t_.departureSeconds[b];
      }
      if (!boardable) continue;
      for (std::size_t i = b; i < segments && t_.segmentRun[i] == t_.segmentRun[b]; ++i) {
        if (t_.departureSeconds[i] > q_.horizon) break;
        if (i > b && stop_change(i)) {
          double& at = next[t_.fromStop[i]][3];
          at = std::min(at, double(t_.departureSeconds[i]));
        }
        if (t_.canAlight[i] == 1 && t_.arrivalSeconds[i] <= q_.horizon) {
          double& at = next[t_.toStop[i]][3];
          at = std::min(at, double(t_.arrivalSeconds[i]));
        }
      }
    }
    for (std::size_t j = 0; j < t_.transferTo.size(); ++j) {
      double& at = next[t_.transferTo[j]][2];
      at = std::min(at, next[transfer_source(j)][3] + t_.transferDuration[j]);
    }
    return next;
  }

  double round_arrival(std::size_t ride, const std::vector<DestinationEntry>& destination,
                       bool postRideTransfers) const {
    double best = kUnreached;
    for (const DestinationEntry& entry : destination) {
      best = std::min(best, rounds_[ride][entry.stop][3] + entry.walk);
      if (postRideTransfers) best = std::min(best, rounds_[ride][entry.stop][2] + entry.walk);
    }
    return best;
  }

  const RawTimetable& t_;
  const ReferenceQuery& q_;
  StopPhases best_;
  std::vector<StopPhases> rounds_;
};

// Latest departure from the origin points, not before `earliest`, that reaches the destination
// by `deadline` with at most `maxRides` rides; -infinity when there is none. `q` gives the
// origins, the pre-ride flag and the excluded trips. Arrival is monotone in the departure, and
// the best departure reaches its first boarding just in time, so a binary search over those
// departure times finds it.
inline double reference_latest_departure(const RawTimetable& t, ReferenceQuery q,
                                         const std::vector<DestinationEntry>& destination, bool postRideTransfers,
                                         double earliest, double deadline, std::uint32_t maxRides = 0xFFFFFFFF) {
  std::vector<double> candidates;
  auto boardings_at = [&](std::uint32_t stop, double access) {
    for (std::size_t b = 0; b < t.departureSeconds.size(); ++b) {
      if (t.canBoard[b] != 1 || t.fromStop[b] != stop) continue;
      const double departure = double(t.departureSeconds[b]) - access;
      if (earliest <= departure && departure <= deadline) candidates.push_back(departure);
    }
  };
  for (std::size_t i = 0; i < q.originStops.size(); ++i) {
    const std::uint32_t stop = q.originStops[i];
    boardings_at(stop, q.originWalks[i]);
    if (!q.preRideTransfers) continue;
    for (std::uint32_t j = t.transferOffset[stop]; j < t.transferOffset[stop + 1]; ++j) {
      boardings_at(t.transferTo[j], q.originWalks[i] + t.transferDuration[j]);
    }
  }
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  q.horizon = deadline;
  const auto feasibleEnd = std::partition_point(candidates.begin(), candidates.end(), [&](double departure) {
    q.departure = departure;
    return ReferenceSearch(t, q).arrival(destination, postRideTransfers, maxRides) <= deadline;
  });
  return feasibleEnd == candidates.begin() ? -kUnreached : *(feasibleEnd - 1);
}

}  // namespace kesu::timetable::testing
