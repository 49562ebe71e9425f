// Bounds of the round search, built before its rounds start: per number of boardings still
// allowed, the latest useful arrival at each stop and the runs that may be boarded. The
// anchor restriction opens every stop; the forward envelope (a bounded forward scan) limits
// the runs to those reachable at all; the reverse corridor (a backward scan from the
// destinations) limits both.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "timetable/kernel.h"
#include "timetable/rounds/round_state.h"

namespace kesu::timetable {

// Stop deadlines are stored plus one: 0 closes the stop, v > 0 allows arrivals up to v - 1.
inline constexpr std::uint32_t kOpenStop = 0xFFFFFFFF;

struct RoundRestriction {
  std::vector<std::vector<std::uint32_t>> stopDeadlines;  // Q + 1 layers by boardings left
  std::vector<std::vector<std::uint8_t>> runFlags;        // Q layers by boardings left after the ride
  std::uint64_t exitEvents = 0;
  std::uint64_t runSegments = 0;
  std::uint64_t transferEdges = 0;
};

struct RestrictionMemberships {
  std::uint64_t retainedRunLayerMemberships = 0;
  std::uint64_t totalRunLayerMemberships = 0;
  std::uint64_t retainedSegmentLayerMemberships = 0;
  std::uint64_t totalSegmentLayerMemberships = 0;
  std::uint64_t retainedStopDeadlineMemberships = 0;
  std::uint64_t totalStopDeadlineMemberships = 0;
  std::uint32_t retainedUniqueRuns = 0;
  std::uint64_t restrictionBytes = 0;
};

struct ForwardCounts {
  std::uint64_t departureEvents = 0;
  std::uint64_t runSegments = 0;
  std::uint64_t transferEdges = 0;
};

// Which runs a forward restriction allows: those whose bit is set in `runBits` (the reused
// scalar envelope) and, when given, those the forward envelope's layers flag.
struct ForwardFilter {
  bool applies = false;
  const std::vector<std::vector<std::uint8_t>>* layers = nullptr;  // the forward envelope's, when built
  const std::vector<std::uint64_t>* runBits = nullptr;

  // Whether `run` may be ridden when the ride leaves `left` of `bound` boardings.
  bool allows(std::uint32_t run, std::uint32_t left, std::uint32_t bound) const {
    if (((*runBits)[run >> 6] >> (run & 63)) & 1) return true;
    return layers && (*layers)[bound - 1 - left][run] != 0;
  }
};

RoundRestriction build_anchor_restriction(std::uint32_t stopCount, std::uint32_t runCount, std::uint32_t bound,
                                          const ForwardFilter& forward);

// Rewrites the kernel's forward envelope for the given origins and window.
ForwardCounts build_forward_round_envelope(TimetableKernel& kernel, std::uint32_t bound,
                                           const std::vector<std::uint32_t>& originStops,
                                           const std::vector<double>& originWalkSeconds, double departure,
                                           double deadline, bool allowPreRideTransfers);

struct CorridorQuery {
  std::uint32_t bound = 0;
  double departure = 0;
  double deadline = 0;
  double costBound = 0;
  double penalty = 0;
  double reluctance = 0;
  const std::vector<std::uint32_t>* minBoardSequence = nullptr;  // only when the scalar envelope is reused
  const std::vector<std::uint32_t>* destinationStops = nullptr;
  const std::vector<double>* destinationWalkSeconds = nullptr;
};

RoundRestriction build_reverse_round_corridor(const TimetableKernel& kernel, const ForwardFilter& forward,
                                              const CorridorQuery& query);

// One hop over the reverse transfers into the given (stop, value) pairs: each source takes
// value - seconds when that is above the departure floor and above what it holds. Returns
// the number of transfer entries examined.
std::uint64_t relax_corridor_transfers(std::vector<std::uint32_t>& deadlines, std::vector<std::uint32_t>& touched,
                                       const std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs,
                                       const std::vector<std::uint32_t>& reverseTransferOffsets,
                                       const std::vector<TransferWord>& reverseTransfers, std::uint32_t departureFloor);

RestrictionMemberships restriction_memberships(const RoundRestriction& restriction,
                                               const std::vector<std::uint32_t>& runFirstSegment,
                                               const std::vector<std::uint32_t>& runEndSegment);

}  // namespace kesu::timetable
