// Filling the round query's result: a label's chain is its parent path (parents are always
// stored before their children, so the walk ends), and the two outcomes, unsupported and ready.
#include "timetable/rounds/pareto_records.h"

#include <algorithm>

namespace kesu::timetable {

// These names fill the result's restrictionMode field and are what parse_restriction_mode matches
// against. The return after the switch covers a value outside the four enumerators.
const char* restriction_mode_name(RestrictionMode mode) {
  switch (mode) {
    case RestrictionMode::AnchorOnly: return "anchor-only";
    case RestrictionMode::AnchorForward: return "anchor+forward";
    case RestrictionMode::AnchorReverse: return "anchor+reverse";
    case RestrictionMode::AnchorBoth: return "anchor+both";
  }
  return "anchor+both";
}

// Walks from the label up through its parents, collecting steps child first, then reverses them. A
// label index not below labels.size() gives an empty chain.
std::vector<ChainStep> extract_round_chain(const std::vector<RoundLabel>& labels, std::uint32_t label) {
  std::vector<ChainStep> steps;
  // A parent index is always below its child's, so at most labels.size() steps.
  for (std::uint32_t at = label; at < labels.size() && steps.size() < labels.size();) {
    const RoundLabel& current = labels[at];
    ChainStep step;
    step.kind = current.kind;
    step.toStop = current.stop();
    step.tripOrCandidate = current.rideReference;
    step.duration = current.durationSeconds;
    step.arrival = current.arrival;
    // An origin step has no from-stop and always ends the walk.
    if (current.kind == kStepOrigin) {
      step.fromStop = kNone;
      steps.push_back(step);
      break;
    }
    // A step starts at its parent's stop, or kNone when it has no parent.
    step.fromStop = current.parent == kNoLabel ? kNone : labels[current.parent].stop();
    step.boardSequence = current.boardSequence;
    step.alightSequence = current.alightSequence;
    steps.push_back(step);
    // Parents are always stored below their children, so a parent at or above the current index
    // ends the walk. For example, ride 9 with parent 4 (a transfer) whose parent is origin 1
    // collects 9, 4, 1 and returns 1, 4, 9.
    if (current.parent == kNoLabel || current.parent >= at) break;
    at = current.parent;
  }
  std::reverse(steps.begin(), steps.end());
  return steps;
}

namespace {

// Both outcomes share these mode fields.
TimetableParetoQueryResult result_of_mode(RestrictionMode mode) {
  TimetableParetoQueryResult result;
  result.restrictionMode = restriction_mode_name(mode);
  result.forwardRestrictionApplied = forward_applies(mode);
  result.reverseRestrictionApplied = reverse_applies(mode);
  return result;
}

}  // namespace

// Only the mode, status, reason and total time are set, so the optional best fields stay empty.
TimetableParetoQueryResult unsupported_round_result(QueryClock::time_point start, std::string reason,
                                                    RestrictionMode mode) {
  TimetableParetoQueryResult result = result_of_mode(mode);
  result.supported = false;
  result.status = kStatusUnsupported;
  result.reason = std::move(reason);
  result.queryNs = elapsed_ns(start);
  return result;
}

// The best fields are copied even when nothing beat the candidate, so in that case they report the
// candidate's own values with improvedCandidate false.
TimetableParetoQueryResult assemble_pareto_result(QueryClock::time_point start, RestrictionMode mode,
                                                  const RoundBestState& best, const RoundCounters& counters,
                                                  const RoundPhaseFigures& phases,
                                                  const RestrictionMemberships& memberships, std::size_t labels,
                                                  const std::vector<ChainStep>& chain,
                                                  std::optional<std::vector<TimetableAlternativeJourney>> alternatives) {
  TimetableParetoQueryResult result = result_of_mode(mode);
  result.supported = true;
  result.status = kStatusReady;
  result.improvedCandidate = best.bestLabel != kNoLabel;
  write_chain_columns(result, chain);
  result.corridorNs = phases.corridorNs;
  result.forwardNs = phases.forwardNs;
  result.reverseNs = phases.reverseNs;
  result.roundNs = phases.roundNs;
  result.corridorExitEvents = double(phases.corridorExitEvents);
  result.corridorRunSegments = double(phases.corridorRunSegments);
  result.corridorTransferEdges = double(phases.corridorTransferEdges);
  result.forwardDepartureEvents = double(phases.forward.departureEvents);
  result.forwardRunSegments = double(phases.forward.runSegments);
  result.forwardTransferEdges = double(phases.forward.transferEdges);
  result.scannedDepartures = counters.scannedDepartures;
  result.relaxedStops = counters.relaxedStops;
  result.expandedTripRuns = counters.expandedTripRuns;
  result.dominatedTripBoardings = counters.dominatedTripBoardings;
  result.explicitTransferChecks = counters.explicitTransferChecks;
  result.dominatedCandidateLabels = counters.dominatedCandidateLabels;
  result.dominatedExistingLabels = counters.dominatedExistingLabels;
  result.terminalCandidatesEvaluated = counters.terminalCandidatesEvaluated;
  result.paretoLabels = std::uint32_t(labels);
  // runProfiles repeats the expanded trip runs count.
  result.runProfiles = counters.expandedTripRuns;
  result.scalarEnvelopeReused = phases.scalarEnvelopeReused;
  result.forwardEnvelopeBuilt = phases.forwardEnvelopeBuilt;
  result.reverseCorridorBuilt = reverse_applies(mode);
  result.retainedRunLayerMemberships = double(memberships.retainedRunLayerMemberships);
  result.totalRunLayerMemberships = double(memberships.totalRunLayerMemberships);
  result.retainedSegmentLayerMemberships = double(memberships.retainedSegmentLayerMemberships);
  result.totalSegmentLayerMemberships = double(memberships.totalSegmentLayerMemberships);
  result.retainedStopDeadlineMemberships = double(memberships.retainedStopDeadlineMemberships);
  result.totalStopDeadlineMemberships = double(memberships.totalStopDeadlineMemberships);
  result.retainedUniqueRuns = memberships.retainedUniqueRuns;
  result.restrictionBytes = double(memberships.restrictionBytes);
  // This counts stored labels only, unlike round_workspace_bytes, which counts the vector's
  // capacity.
  result.labelBytes = double(sizeof(RoundLabel) * std::uint64_t(labels));
  result.bestArrival = best.bestArrival;
  result.bestBoardings = best.bestBoardings;
  result.bestDestinationIndex = std::uint32_t(best.bestDestinationIndex);
  result.bestWalkingSeconds = best.bestWalkingSeconds;
  result.bestGeneralizedSeconds = best.bestGeneralizedSeconds;
  result.alternatives = std::move(alternatives);
  result.queryNs = elapsed_ns(start);
  return result;
}

}  // namespace kesu::timetable
