// Alternatives: a round query with collection switched on (no transfer penalty, no walk
// reluctance, so a journey's cost is its arrival), then the journeys gathered from its label
// store. The ranked search records every destination label it meets, dominated ones
// included; the Pareto set is read from the labels still alive when the rounds end.
#include "timetable/rounds/alternatives.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <set>

#include "timetable/rounds/pareto_query.h"

namespace kesu::timetable {

namespace {

// The largest finite double, passed as the candidate's walking so that the Pareto query starts
// with no walking bound.
constexpr double kLargestWalking = std::numeric_limits<double>::max();


// A journey ending at a destination stop: arrival and walking with the destination walk.
struct EndingJourney {
  // Index of the label in kernel.rounds.labels that ends this journey; it also breaks ties in
  // journey_order.
  std::uint32_t label;
  double arrival;
  double walking;
  std::uint16_t boardings;
  std::uint32_t destination;
};

// Best first: earlier arrival, then fewer boardings, then less walking, each compared through
// total_order_key. The label index settles full ties, so equal journeys sort the same on every
// run.
bool journey_order(const EndingJourney& a, const EndingJourney& b) {
  const std::int64_t aa = total_order_key(a.arrival), ba = total_order_key(b.arrival);
  if (aa != ba) return aa < ba;
  if (a.boardings != b.boardings) return a.boardings < b.boardings;
  const std::int64_t aw = total_order_key(a.walking), bw = total_order_key(b.walking);
  if (aw != bw) return aw < bw;
  return a.label < b.label;
}

// Adds the destination walk of the label's stop to both its arrival and its walking. For example,
// a label at 600 s with 120 s walked and a 90 s destination walk ends at 690 s with 210 s walked.
EndingJourney ending_of(const TimetableKernel& kernel, std::uint32_t index) {
  const RoundLabel& label = kernel.rounds.labels[index];
  const double walk = kernel.scan.destinationWalkSeconds[label.stop()];
  return {index, label.arrival + walk, label.walkingSeconds + walk, label.boardings,
          std::uint32_t(kernel.scan.destinationCandidate[label.stop()])};
}

// Copies the ending's four figures into the journey and fills its chain columns from the extracted
// chain.
TimetableAlternativeJourney build_alternative_journey(const EndingJourney& ending, const std::vector<ChainStep>& chain) {
  TimetableAlternativeJourney journey;
  journey.bestArrival = ending.arrival;
  journey.bestBoardings = ending.boardings;
  journey.bestDestinationIndex = ending.destination;
  journey.bestWalkingSeconds = ending.walking;
  write_chain_columns(journey, chain);
  return journey;
}

// The trips a chain rides, in travel order, a trip ridden again right after itself once.
std::vector<std::uint32_t> ride_key(const std::vector<ChainStep>& chain) {
  // Transfer and origin steps add nothing. Rides on trips 7, 7, 9 give [7, 9], but 7, 9, 7 stays
  // [7, 9, 7].
  std::vector<std::uint32_t> key;
  for (const ChainStep& step : chain) {
    if (step.kind == kStepRide && (key.empty() || key.back() != step.tripOrCandidate)) key.push_back(step.tripOrCandidate);
  }
  return key;
}

// Candidates are taken best first. A journey whose ride key was already kept is skipped, so
// journeys on the same trips that differ only in walks or stops count once. The limit counts kept
// journeys, so a limit of 0 returns none.
std::vector<TimetableAlternativeJourney> ranked_alternatives(const TimetableKernel& kernel,
                                                             std::optional<std::uint32_t> limit) {
  std::vector<EndingJourney> candidates;
  candidates.reserve(kernel.rounds.destinationCandidates.size());
  for (std::uint32_t index : kernel.rounds.destinationCandidates) candidates.push_back(ending_of(kernel, index));
  std::sort(candidates.begin(), candidates.end(), journey_order);
  std::vector<TimetableAlternativeJourney> journeys;
  std::set<std::vector<std::uint32_t>> seen;
  for (const EndingJourney& candidate : candidates) {
    if (limit && journeys.size() >= *limit) break;
    std::vector<ChainStep> chain = extract_round_chain(kernel.rounds.labels, candidate.label);
    // The chain is extracted before the duplicate test, because the ride key can only be built
    // from the chain.
    if (!seen.insert(ride_key(chain)).second) continue;
    journeys.push_back(build_alternative_journey(candidate, chain));
  }
  return journeys;
}

// Keeps a running Pareto set over arrival, boardings and walking, checking every label in index
// order. This costs up to the set's size per label.
std::vector<TimetableAlternativeJourney> pareto_alternatives(const TimetableKernel& kernel,
                                                             std::uint32_t destinationGeneration, double deadline) {
  const std::vector<RoundLabel>& labels = kernel.rounds.labels;
  std::vector<EndingJourney> set;
  for (std::size_t index = 0; index < labels.size(); ++index) {
    const RoundLabel& label = labels[index];
    // Only labels reached by a ride or by a transfer after one end journeys.
    if (!label.alive || (label.slot & 6) != 6) continue;
    // A transfer label ends a journey only when post-ride transfers are allowed.
    if (label.kind == kStepTransfer && !kernel.scan.allowPostRideTransfers) continue;
    if (!is_destination_stop(kernel.scan, destinationGeneration, label.stop())) continue;
    const EndingJourney ending = ending_of(kernel, std::uint32_t(index));
    // The deadline is checked on the arrival that includes the destination walk.
    if (ending.arrival > deadline) continue;
    // Weak dominance: a new ending equal on all three figures to one already held is dropped, so
    // the lower label index stays.
    const bool dominated = std::any_of(set.begin(), set.end(), [&](const EndingJourney& held) {
      return held.arrival <= ending.arrival && held.boardings <= ending.boardings && held.walking <= ending.walking;
    });
    if (dominated) continue;
    // Held endings that the new one weakly dominates are removed. None of them can equal it,
    // because an equal ending would have been dropped above.
    std::erase_if(set, [&](const EndingJourney& held) {
      return ending.arrival <= held.arrival && ending.boardings <= held.boardings && ending.walking <= held.walking;
    });
    set.push_back(ending);
  }
  std::sort(set.begin(), set.end(), journey_order);
  std::vector<TimetableAlternativeJourney> journeys;
  journeys.reserve(set.size());
  for (const EndingJourney& ending : set) {
    journeys.push_back(build_alternative_journey(ending, extract_round_chain(labels, ending.label)));
  }
  return journeys;
}

}  // namespace

std::vector<TimetableAlternativeJourney> collect_round_alternatives(const TimetableKernel& kernel,
                                                                    const RoundBestState& best,
                                                                    std::uint32_t destinationGeneration,
                                                                    std::optional<std::uint32_t> limit,
                                                                    double deadline) {
  // Whether the ranked search collected candidates decides the mode. In ranked mode the generation
  // and the deadline are not used.
  if (best.collectCandidates) return ranked_alternatives(kernel, limit);
  return pareto_alternatives(kernel, destinationGeneration, deadline);
}

TimetableParetoQueryInput alternative_pareto_query(const TimetableAlternativeQueryInput& query) {
  // The cap on boardings is the query's maximum, bounded by 32, or 32 when no maximum is given.
  const std::uint32_t largest = query.maximumBoardings ? std::min(*query.maximumBoardings, kMaximumBoardingsLimit)
                                                       : kMaximumBoardingsLimit;
  std::uint32_t bound = query.bestBoardings;
  // Ranked mode allows one boarding more than the best, capped. Best 2 with maximum 3 gives 3, and
  // best 3 with maximum 3 also gives 3. 0xFFFFFFFF is not incremented, so it cannot wrap to 0.
  // Other rankings keep bestBoardings uncapped.
  if (query.ranking == kRankingRanked) {
    bound = std::min(query.bestBoardings == 0xFFFFFFFFu ? query.bestBoardings : query.bestBoardings + 1, largest);
  }
  TimetableParetoQueryInput pareto;
  copy_query_seeds(query, pareto);
  pareto.earliestArrival = query.earliestArrival;
  pareto.arrivalSlackSeconds = query.arrivalSlackSeconds;
  pareto.allowPostRideTransfers = query.allowPostRideTransfers;
  pareto.boardingUpperBound = bound;
  pareto.candidateDestinationIndex = 0;
  pareto.candidateWalkingSeconds = kLargestWalking;
  // With no penalty and no reluctance, a journey's cost is its arrival alone.
  pareto.transferPenaltySeconds = 0;
  pareto.walkReluctance = 0;
  pareto.collectAlternatives = true;
  pareto.alternativeRanking = query.ranking;
  pareto.alternativeLimit = query.limit;
  pareto.deadlineObjective = false;
  return pareto;
}

Result<TimetableParetoQueryResult> route_alternatives_csa(TimetableKernel& kernel,
                                                          const TimetableAlternativeQueryInput& query) {
  TimetableParetoQueryInput pareto = alternative_pareto_query(query);
  auto result = route_pareto_round_csa(kernel, pareto);
  // The result passes through on an error, on success, or on any reason other than the origins
  // falling outside the kernel.
  if (!result || result->supported || result->reason != kReasonOriginOutside) return result;
  // Every origin fell outside the restriction: ask once more with the anchor alone.
  pareto.restrictionMode = restriction_mode_name(RestrictionMode::AnchorOnly);
  return route_pareto_round_csa(kernel, pareto);
}

}  // namespace kesu::timetable
