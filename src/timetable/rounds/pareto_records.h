// Records of the multi-criteria round queries: the Pareto query and the alternatives query
// with their shared result, and the operations that fill the result from a finished search
// (the chain of a label, the unsupported result, the assembly of a ready one). Fields are
// declared in the order in which they cross the JavaScript boundary.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "timetable/query_records.h"
#include "timetable/rounds/round_labels.h"
#include "timetable/rounds/round_restriction.h"

namespace kesu::timetable {

inline constexpr const char* kRoundQueryMessage = "Ondu round timetable query arrays or bounds are inconsistent.";
inline constexpr const char* kAlternativeRankingMessage = "Alternative ranking must be pareto or ranked.";
inline constexpr const char* kReasonRoundBudgetExceeded = "native_round_workspace_budget_exceeded";
inline constexpr const char* kRankingPareto = "pareto";
inline constexpr const char* kRankingRanked = "ranked";

// How the search space is bounded before the rounds start; the value is the mode's index.
enum class RestrictionMode : std::uint8_t { AnchorOnly = 0, AnchorForward = 1, AnchorReverse = 2, AnchorBoth = 3 };

const char* restriction_mode_name(RestrictionMode mode);
inline bool forward_applies(RestrictionMode mode) {
  return mode == RestrictionMode::AnchorForward || mode == RestrictionMode::AnchorBoth;
}
inline bool reverse_applies(RestrictionMode mode) {
  return mode == RestrictionMode::AnchorReverse || mode == RestrictionMode::AnchorBoth;
}

// A journey search that must beat a known candidate journey (its arrival, boardings,
// walking and destination).
struct TimetableParetoQueryInput {
  std::vector<std::uint32_t> originStops;
  std::vector<double> originWalkSeconds;
  std::vector<std::uint32_t> originCandidateIndices;
  std::vector<std::uint32_t> destinationStops;
  std::vector<double> destinationWalkSeconds;
  std::vector<std::uint32_t> destinationCandidateIndices;
  double departure = 0;
  double horizon = 0;
  bool allowPreRideTransfers = false;
  double earliestArrival = 0;
  std::uint32_t boardingUpperBound = 0;
  std::uint32_t candidateDestinationIndex = 0;
  double candidateWalkingSeconds = 0;
  double arrivalSlackSeconds = 0;
  double transferPenaltySeconds = 0;
  double walkReluctance = 0;
  std::optional<bool> collectAlternatives;
  std::optional<std::string> alternativeRanking;
  std::optional<std::uint32_t> alternativeLimit;
  std::optional<std::string> restrictionMode;
  std::optional<bool> allowPostRideTransfers;
  std::optional<bool> deadlineObjective;
};

// One alternative journey: where it ends and its chain (no step for the destination walk).
struct TimetableAlternativeJourney {
  double bestArrival = 0;
  std::uint32_t bestBoardings = 0;
  std::uint32_t bestDestinationIndex = 0;
  double bestWalkingSeconds = 0;
  std::vector<std::uint32_t> chainKinds;
  std::vector<std::uint32_t> chainFromStops;
  std::vector<std::uint32_t> chainToStops;
  std::vector<std::uint32_t> chainTripOrCandidate;
  std::vector<double> chainBoardSequences;
  std::vector<double> chainAlightSequences;
  std::vector<std::uint32_t> chainDurations;
  std::vector<double> chainArrivals;
};

struct TimetableParetoQueryResult {
  bool supported = true;
  std::string status;
  bool improvedCandidate = false;
  std::vector<std::uint32_t> chainKinds;
  std::vector<std::uint32_t> chainFromStops;
  std::vector<std::uint32_t> chainToStops;
  std::vector<std::uint32_t> chainTripOrCandidate;
  std::vector<double> chainBoardSequences;
  std::vector<double> chainAlightSequences;
  std::vector<std::uint32_t> chainDurations;
  std::vector<double> chainArrivals;
  double queryNs = 0;
  double corridorNs = 0;
  double forwardNs = 0;
  double reverseNs = 0;
  double roundNs = 0;
  double corridorExitEvents = 0;
  double corridorRunSegments = 0;
  double corridorTransferEdges = 0;
  double forwardDepartureEvents = 0;
  double forwardRunSegments = 0;
  double forwardTransferEdges = 0;
  std::uint32_t scannedDepartures = 0;
  std::uint32_t relaxedStops = 0;
  std::uint32_t expandedTripRuns = 0;
  std::uint32_t dominatedTripBoardings = 0;
  std::uint32_t explicitTransferChecks = 0;
  std::uint32_t dominatedCandidateLabels = 0;
  std::uint32_t dominatedExistingLabels = 0;
  std::uint32_t terminalCandidatesEvaluated = 0;
  std::uint32_t paretoLabels = 0;
  std::uint32_t runProfiles = 0;
  std::string restrictionMode;
  bool forwardRestrictionApplied = false;
  bool reverseRestrictionApplied = false;
  bool scalarEnvelopeReused = false;
  bool forwardEnvelopeBuilt = false;
  bool reverseCorridorBuilt = false;
  double retainedRunLayerMemberships = 0;
  double totalRunLayerMemberships = 0;
  double retainedSegmentLayerMemberships = 0;
  double totalSegmentLayerMemberships = 0;
  double retainedStopDeadlineMemberships = 0;
  double totalStopDeadlineMemberships = 0;
  std::uint32_t retainedUniqueRuns = 0;
  double restrictionBytes = 0;
  double labelBytes = 0;
  std::optional<std::string> reason;
  std::optional<double> bestArrival;
  std::optional<std::uint32_t> bestBoardings;
  std::optional<std::uint32_t> bestDestinationIndex;
  std::optional<double> bestWalkingSeconds;
  std::optional<double> bestGeneralizedSeconds;
  std::optional<std::vector<TimetableAlternativeJourney>> alternatives;
};

// Alternatives beside a best journey the caller already knows.
struct TimetableAlternativeQueryInput {
  std::vector<std::uint32_t> originStops;
  std::vector<double> originWalkSeconds;
  std::vector<std::uint32_t> originCandidateIndices;
  std::vector<std::uint32_t> destinationStops;
  std::vector<double> destinationWalkSeconds;
  std::vector<std::uint32_t> destinationCandidateIndices;
  double departure = 0;
  double horizon = 0;
  bool allowPreRideTransfers = false;
  std::optional<bool> allowPostRideTransfers;
  double earliestArrival = 0;
  double arrivalSlackSeconds = 0;
  std::uint32_t bestBoardings = 0;
  std::optional<std::uint32_t> maximumBoardings;  // absent: 32
  std::optional<std::string> ranking;             // absent: pareto
  std::optional<std::uint32_t> limit;             // absent: no limit
};

// What a ready result reports of the phases before the rounds.
struct RoundPhaseFigures {
  double corridorNs = 0;
  double forwardNs = 0;
  double reverseNs = 0;
  double roundNs = 0;
  std::uint64_t corridorExitEvents = 0;
  std::uint64_t corridorRunSegments = 0;
  std::uint64_t corridorTransferEdges = 0;
  ForwardCounts forward;
  bool scalarEnvelopeReused = false;
  bool forwardEnvelopeBuilt = false;
};

// The chain of `label` in travel order (origin step first); empty for kNoLabel.
std::vector<ChainStep> extract_round_chain(const std::vector<RoundLabel>& labels, std::uint32_t label);

TimetableParetoQueryResult unsupported_round_result(QueryClock::time_point start, std::string reason,
                                                    RestrictionMode mode);

TimetableParetoQueryResult assemble_pareto_result(QueryClock::time_point start, RestrictionMode mode,
                                                  const RoundBestState& best, const RoundCounters& counters,
                                                  const RoundPhaseFigures& phases,
                                                  const RestrictionMemberships& memberships, std::size_t labels,
                                                  const std::vector<ChainStep>& chain,
                                                  std::optional<std::vector<TimetableAlternativeJourney>> alternatives);

}  // namespace kesu::timetable
