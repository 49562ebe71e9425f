// The label store of the round queries. Each slot keeps a bag of labels that no other label
// of the bag beats in both arrival and walking; the bag is a list linked through the labels
// themselves, emptied by a new generation. All labels of one generation have the same
// boardings (a round makes labels with one more ride than its frontier), so a bag compares
// only arrival and walking.
#include "timetable/rounds/round_labels.h"

#include <algorithm>

namespace kesu::timetable {

namespace {

// Shared by query and round generations. When the counter wraps to 0, every stamp is cleared and
// counting restarts at 1, so 0 is never handed out and a zero stamp is always stale.
std::uint32_t advance_generation(RoundWorkspace& ws) {
  if (++ws.generation == 0) {
    for (auto* stamps : {&ws.frontierStamps, &ws.bagStamps, &ws.runStamps}) std::fill(stamps->begin(), stamps->end(), 0);
    ws.generation = 1;
  }
  return ws.generation;
}

// Every boarding after the first costs one penalty. For example, arrival 4000, 3 boardings,
// walking 200, penalty 120 and reluctance 2 give 4000 + 240 + 400 = 4640. Zero boardings add no
// penalty.
double generalized_cost(double arrival, std::uint32_t boardings, double walking, double penalty, double reluctance) {
  return arrival + penalty * double(boardings > 0 ? boardings - 1 : 0) + reluctance * walking;
}

}  // namespace

// Each stop has eight slots, one for each combination of the three flags insert_round_label packs
// into the slot index. A head of -1 marks an empty list.
void new_round_workspace(RoundWorkspace& ws, std::size_t stops, std::size_t runs) {
  ws = RoundWorkspace{};
  ws.frontierStamps.assign(stops * 8, 0);
  ws.frontierHeads.assign(stops * 8, -1);
  ws.bagStamps.assign(stops * 8, 0);
  ws.bagHeads.assign(stops * 8, -1);
  ws.runStamps.assign(runs, 0);
}

std::uint64_t round_workspace_bytes(const RoundWorkspace& ws) {
  // Stamps and heads count as four bytes per entry, labels count by capacity, each candidate as
  // four bytes and each marker as one.
  std::uint64_t bytes = 4 * (std::uint64_t(ws.frontierStamps.size()) + ws.frontierHeads.size() + ws.bagStamps.size() +
                             ws.bagHeads.size() + ws.runStamps.size());
  bytes += sizeof(RoundLabel) * std::uint64_t(ws.labels.capacity());
  bytes += 4 * std::uint64_t(ws.destinationCandidates.capacity());
  bytes += std::uint64_t(ws.transferMarkers.capacity());
  return bytes;
}

// Label indices restart at 0, so parent indices from an earlier query mean nothing now.
std::uint32_t begin_round_query(RoundWorkspace& ws) {
  const std::uint32_t generation = advance_generation(ws);
  ws.labels.clear();
  ws.destinationCandidates.clear();
  ws.budgetExceeded = false;
  return generation;
}

// A new generation empties every bag lazily, so bags compare labels only within one round.
std::uint32_t next_round_generation(RoundWorkspace& ws) { return advance_generation(ws); }

void insert_round_label(RoundInsertContext& c, const LabelOffer& offer) {
  RoundWorkspace& ws = c.ws;
  RoundBestState& best = c.best;
  const bool ride = offer.kind == kStepRide;

  // A ride adds one boarding and no walking, while any other step adds its duration as walking on
  // top of the parent's totals.
  std::uint32_t boardings = ride ? 1 : 0;
  double walking = ride ? 0.0 : double(offer.durationSeconds);
  if (offer.parent != kNoLabel) {
    const RoundLabel& parent = ws.labels[offer.parent];
    // Saturating at 0xFFFF keeps the count within the 16-bit boardings field.
    boardings = std::min<std::uint32_t>(parent.boardings + (ride ? 1 : 0), 0xFFFF);
    walking += parent.walkingSeconds;
  }
  if (offer.arrival > c.deadline || boardings > c.boardingLimit) return;

  // Drops offers the best journey Pareto-dominates in arrival, boardings and walking. The arrival
  // is first raised to the lower bound, so with a bound of 3600 an offer at 3500 is judged as
  // 3600.
  if (best.pruneByBest) {
    const double a = std::max(offer.arrival, best.arrivalLowerBound);
    if (best.bestArrival <= a && best.bestBoardings <= boardings && best.bestWalkingSeconds <= walking &&
        (best.bestArrival < a || best.bestBoardings < boardings || best.bestWalkingSeconds < walking)) {
      add_saturating(c.counters.dominatedCandidateLabels, 1);
      return;
    }
  }
  // Offers whose generalized cost already exceeds the best state's cost bound are dropped without
  // being counted.
  if (generalized_cost(offer.arrival, boardings, walking, c.penalty, c.reluctance) > best.cost_bound()) return;

  // The slot packs the stop with three flags. For example, stop 10 with hasRidden and bit0 set
  // gives 80 + 4 + 1 = 85.
  const std::uint32_t slot = offer.stop * 8 + (offer.hasRidden ? 4 : 0) + (offer.bit1 ? 2 : 0) + (offer.bit0 ? 1 : 0);
  // A stale stamp means the bag belongs to an earlier generation, so it is reset here rather than
  // cleared up front.
  if (ws.bagStamps[slot] != c.generation) {
    ws.bagStamps[slot] = c.generation;
    ws.bagHeads[slot] = -1;
  }
  // A label can end a journey only after a ride, with bit1 set, at a stop in this query's
  // destination table. A transfer qualifies only when post-ride transfers are allowed.
  const bool destination = offer.hasRidden && offer.bit1 && is_destination_stop(c.scan, c.destinationGeneration, offer.stop) &&
                           (offer.kind != kStepTransfer || c.scan.allowPostRideTransfers);

  // Bag scan: a stored label no later and walking no more wins (ties go to the stored one);
  // stored labels the new one beats leave the bag.
  bool dominated = false;
  std::int32_t* link = &ws.bagHeads[slot];
  while (*link >= 0) {
    RoundLabel& held = ws.labels[std::size_t(*link)];
    if (held.arrival <= offer.arrival && held.walkingSeconds <= walking) {
      dominated = true;
      break;
    }
    if (offer.arrival <= held.arrival && walking <= held.walkingSeconds) {
      // Beaten labels are only marked dead and unlinked. They stay in the vector because other
      // labels may still name them as parents.
      held.alive = 0;
      *link = held.next;
      add_saturating(c.counters.dominatedExistingLabels, 1);
      continue;
    }
    link = &held.next;
  }

  const double destinationWalk = destination ? c.scan.destinationWalkSeconds[offer.stop] : 0.0;
  const double destinationArrival = offer.arrival + destinationWalk;
  RoundLabel label;
  label.arrival = offer.arrival;
  label.walkingSeconds = walking;
  label.boardSequence = offer.boardSequence;
  label.alightSequence = offer.alightSequence;
  label.slot = slot;
  label.parent = offer.parent;
  label.rideReference = offer.rideReference;
  label.durationSeconds = offer.durationSeconds;
  label.boardings = std::uint16_t(boardings);
  label.kind = offer.kind;

  // A dominated offer is never stored alive.
  if (dominated) {
    add_saturating(c.counters.dominatedCandidateLabels, 1);
    // A ranked search still wants the journey, kept as a dead label that nothing extends.
    if (destination && best.collectCandidates && destinationArrival <= c.deadline &&
        ws.destinationCandidates.size() < kRoundCandidateLimit && ws.labels.size() < kRoundLabelBudget) {
      label.next = -1;
      label.alive = 0;
      ws.labels.push_back(label);
      ws.destinationCandidates.push_back(std::uint32_t(ws.labels.size() - 1));
    }
    return;
  }

  // The budget flag is what stops seeding and the rounds in run().
  if (ws.labels.size() >= kRoundLabelBudget) {
    ws.budgetExceeded = true;
    return;
  }
  // The new label is pushed onto the front of its bag.
  label.next = ws.bagHeads[slot];
  label.alive = 1;
  ws.labels.push_back(label);
  const auto index = std::uint32_t(ws.labels.size() - 1);
  ws.bagHeads[slot] = std::int32_t(index);
  add_saturating(c.counters.relaxedStops, 1);

  // Only destination labels that arrive, walk included, by the deadline are scored against the
  // best.
  if (!destination || destinationArrival > c.deadline) return;
  if (best.collectCandidates && ws.destinationCandidates.size() < kRoundCandidateLimit) {
    ws.destinationCandidates.push_back(index);
  }
  add_saturating(c.counters.terminalCandidatesEvaluated, 1);
  const double totalWalk = walking + destinationWalk;
  const double cost = generalized_cost(destinationArrival, boardings, totalWalk, c.penalty, c.reluctance);
  bool better;
  // The deadline objective ranks by boardings, then walking, then arrival. Otherwise the order is
  // generalized cost, arrival, boardings, then walking. Both comparisons are strict, so a tie
  // keeps the incumbent.
  if (best.deadlineObjective) {
    better = boardings < best.bestBoardings ||
             (boardings == best.bestBoardings &&
              (totalWalk < best.bestWalkingSeconds ||
               (totalWalk == best.bestWalkingSeconds && destinationArrival < best.bestArrival)));
  } else {
    better = cost < best.bestGeneralizedSeconds ||
             (cost == best.bestGeneralizedSeconds &&
              (destinationArrival < best.bestArrival ||
               (destinationArrival == best.bestArrival &&
                (boardings < best.bestBoardings ||
                 (boardings == best.bestBoardings && totalWalk < best.bestWalkingSeconds)))));
  }
  if (!better) return;
  best.bestBoardings = std::uint16_t(boardings);
  best.bestArrival = destinationArrival;
  best.bestWalkingSeconds = totalWalk;
  best.bestGeneralizedSeconds = cost;
  best.bestLabel = index;
  // The destination index is read from the scan's destination table for the label's stop.
  best.bestDestinationIndex = c.scan.destinationCandidate[offer.stop];
}

// Returns the indices of live labels from start onward in storage order; run() passes 0 to take
// every seeded label.
std::vector<std::uint32_t> collect_alive_labels(const std::vector<RoundLabel>& labels, std::uint32_t start) {
  std::vector<std::uint32_t> alive;
  for (std::size_t i = start; i < labels.size(); ++i) {
    if (labels[i].alive) alive.push_back(std::uint32_t(i));
  }
  return alive;
}

}  // namespace kesu::timetable
