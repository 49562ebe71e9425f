// The label store of the round queries: the two generation steps and the one entry through
// which every label (origin seed, ride, transfer) enters it. The insert decides whether a
// label survives (deadline, boarding limit, the incumbent journey, the cost bound, Pareto
// dominance in its bag) and whether it ends a journey that beats the incumbent.
#pragma once

#include <bit>
#include <cstdint>
#include <limits>
#include <vector>

#include "timetable/kernel.h"
#include "timetable/query_records.h"
#include "timetable/rounds/round_state.h"

namespace kesu::timetable {

// The query's incumbent destination journey and the switches of the round engine.
struct RoundBestState {
  double bestArrival = 0;
  double bestWalkingSeconds = 0;
  double bestGeneralizedSeconds = 0;
  double arrivalLowerBound = 0;
  double roundHorizon = 0;
  std::uint32_t bestLabel = kNoLabel;  // kNoLabel: the caller's candidate journey
  std::int32_t bestDestinationIndex = 0;
  std::uint16_t bestBoardings = 0;
  bool deadlineObjective = false;
  bool costPruningOff = false;
  bool pruneByBest = false;
  bool collectCandidates = false;

  // Labels whose generalized cost exceeds this are not kept.
  double cost_bound() const {
    return deadlineObjective || costPruningOff ? std::numeric_limits<double>::infinity() : bestGeneralizedSeconds;
  }
};

// Every counter saturates, except scannedDepartures, which wraps.
struct RoundCounters {
  std::uint32_t scannedDepartures = 0;
  std::uint32_t relaxedStops = 0;
  std::uint32_t expandedTripRuns = 0;
  std::uint32_t dominatedTripBoardings = 0;
  std::uint32_t explicitTransferChecks = 0;
  std::uint32_t dominatedCandidateLabels = 0;
  std::uint32_t dominatedExistingLabels = 0;
  std::uint32_t terminalCandidatesEvaluated = 1;  // the caller's candidate counts as evaluated
};

// A key whose ascending order is the IEEE total order of doubles.
inline std::int64_t total_order_key(double value) {
  const auto bits = std::bit_cast<std::int64_t>(value);
  return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}


// What every insert of one query shares. `generation` is the label generation of the
// running round; the destination table is the scan workspace's under `destinationGeneration`.
struct RoundInsertContext {
  RoundWorkspace& ws;
  const ScanWorkspace& scan;
  std::uint32_t destinationGeneration;
  RoundBestState& best;
  RoundCounters& counters;
  double deadline;
  double penalty;     // transfer penalty, at least 0
  double reluctance;  // walk reluctance, at least 0
  std::uint16_t boardingLimit;
  std::uint32_t generation = 0;
};

// One label offered to the store; boardings and walking follow from the parent.
struct LabelOffer {
  std::uint32_t stop;
  bool hasRidden;
  std::uint8_t bit1;  // a ride, or a transfer after one
  std::uint8_t bit0;  // alighted-like
  double arrival;
  double boardSequence;
  double alightSequence;
  std::uint32_t parent;
  std::uint8_t kind;
  std::uint32_t rideReference;
  std::uint32_t durationSeconds;
};

// Starts a query: new generation, empty store and candidate list, budget flag cleared.
std::uint32_t begin_round_query(RoundWorkspace& ws);
// Starts a round: new generation only (every bag, frontier list and run stamp empties).
std::uint32_t next_round_generation(RoundWorkspace& ws);

// Offers a label to the store. Callers test ws.budgetExceeded after every call.
void insert_round_label(RoundInsertContext& context, const LabelOffer& offer);

// Indices from `start` on of the labels still in their bags, ascending.
std::vector<std::uint32_t> collect_alive_labels(const std::vector<RoundLabel>& labels, std::uint32_t start);

// Whether the stop ends journeys under the running query's destination table (a destination
// seed with a usable id).
inline bool is_destination_stop(const ScanWorkspace& scan, std::uint32_t destinationGeneration, std::uint32_t stop) {
  return scan.destinationStamp[stop] == destinationGeneration && scan.destinationCandidate[stop] >= 0;
}

}  // namespace kesu::timetable
