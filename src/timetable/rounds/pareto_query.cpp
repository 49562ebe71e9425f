// The round query's orchestration: checks, the destination table, the forward part (reusing
// the last scalar scan's envelope when the queries match), the restriction, origin seeding,
// the rounds and the outcome. The candidate journey is the first incumbent, so a journey is
// reported only when it strictly beats it.
#include "timetable/rounds/pareto_query.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "timetable/rounds/alternatives.h"
#include "timetable/rounds/round_scan.h"
#include "timetable/scalar_envelope.h"

namespace kesu::timetable {

namespace {

// Used as the corridor cost bound in build_restriction when alternatives are collected or the
// deadline objective is on, so no finite generalized cost ever exceeds it.
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// The given text between double quotes, with quotes, backslashes and control characters escaped.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (const char ch : text) {
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        // The cast keeps bytes above 0x7F, which are negative where char is signed, from being
        // taken for control characters.
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) {
          char escaped[8];
          // Eight bytes hold the six escape characters plus the terminator.
          std::snprintf(escaped, sizeof escaped, "\\u%04x", unsigned(static_cast<unsigned char>(ch)));
          out += escaped;
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

bool finite(double value) { return std::isfinite(value); }

// Every failure returns the same generic message. The checks run in this order: the seed arrays
// (valid_seed_triples), finiteness of every double, time order, non-negative weights, and then the
// boarding bound.
Result<void> validate_round_query(const TimetableKernel& kernel, const TimetableParetoQueryInput& q) {
  const CallError error = CallError::generic(kRoundQueryMessage);
  if (!valid_seed_triples(kernel.stopCount, q)) return error;
  for (double value : {q.departure, q.horizon, q.earliestArrival, q.candidateWalkingSeconds, q.arrivalSlackSeconds,
                       q.transferPenaltySeconds, q.walkReluctance}) {
    if (!finite(value)) return error;
  }
  // Horizon and earliest arrival are each compared only with the departure, not with each other.
  if (q.horizon < q.departure || q.departure < 0 || q.earliestArrival < q.departure) return error;
  for (double value : {q.candidateWalkingSeconds, q.arrivalSlackSeconds, q.transferPenaltySeconds, q.walkReluctance}) {
    if (value < 0) return error;
  }
  // Zero is refused because run() computes bound_ - 1 for the candidate's penalty, reads
  // stopDeadlines[bound_] and counts rounds from 1 to bound_.
  if (q.boardingUpperBound == 0 || q.boardingUpperBound > kMaximumBoardingsLimit) return error;
  return {};
}

// Compares representations, so -0 and 0 differ while two NaNs with identical bits match.
bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// The word is run / 64 and the bit is run % 64, so run 130 sets bit 2 of word 2. runBits must
// already hold a word for that run.
void set_run_bit(std::vector<std::uint64_t>& bits, std::uint32_t run) { bits[run >> 6] |= std::uint64_t(1) << (run & 63); }

// Holds one query's settings for a single run() call. It keeps references to the kernel and the
// input, so it must not outlive either.
class ParetoQuery {
 public:
  // The max() clamps repeat what validation already enforces. For example, an earliestArrival of
  // 3600 with a slack of 300 gives deadline_ 3900.
  ParetoQuery(TimetableKernel& kernel, const TimetableParetoQueryInput& query, RestrictionMode mode,
              QueryClock::time_point start)
      : kernel_(kernel),
        q_(query),
        mode_(mode),
        start_(start),
        bound_(query.boardingUpperBound),
        deadline_(query.earliestArrival + std::max(query.arrivalSlackSeconds, 0.0)),
        penalty_(std::max(query.transferPenaltySeconds, 0.0)),
        reluctance_(std::max(query.walkReluctance, 0.0)),
        collect_(query.collectAlternatives.value_or(false)) {}

  Result<TimetableParetoQueryResult> run();

 private:
  void forward_part();
  RoundRestriction build_restriction();

  TimetableKernel& kernel_;
  const TimetableParetoQueryInput& q_;
  RestrictionMode mode_;
  QueryClock::time_point start_;
  std::uint32_t bound_;
  // Offers arriving after this are dropped in insert_round_label, and the reused forward scan
  // stops at groups departing after it.
  double deadline_;
  double penalty_;
  double reluctance_;
  bool collect_;
  // forward_part writes the forward figures and the reuse and build flags, and build_restriction
  // reads those flags, so forward_part must run first.
  RoundPhaseFigures phases_;
};

Result<TimetableParetoQueryResult> ParetoQuery::run() {
  ScanWorkspace& scan = kernel_.scan;
  // A fresh generation stamps the destination table instead of clearing it. Stops seeded by an
  // earlier query fail the generation test.
  const std::uint32_t destinationGeneration = next_scan_generation(scan);
  // The flag is stored in the scan workspace because insert_round_label reads it there when
  // deciding whether a transfer may end at a destination.
  scan.allowPostRideTransfers = q_.allowPostRideTransfers.value_or(true) ? 1 : 0;
  // No seeded destination stop gives an unsupported result rather than an error.
  if (seed_destination_table(scan, destinationGeneration, q_.destinationStops, q_.destinationWalkSeconds,
                             q_.destinationCandidateIndices) == 0) {
    return unsupported_round_result(start_, kReasonDestinationOutside, mode_);
  }

  RoundWorkspace& ws = kernel_.rounds;
  // This clears the labels and destination candidates and empties every bag. It runs before the
  // ranking check, so a rejected ranking still leaves the round workspace reset.
  const std::uint32_t labelGeneration = begin_round_query(ws);
  // The ranking is checked only when alternatives are collected, and an absent ranking counts as
  // pareto.
  if (collect_ && q_.alternativeRanking && *q_.alternativeRanking != kRankingPareto &&
      *q_.alternativeRanking != kRankingRanked) {
    return CallError::generic(kAlternativeRankingMessage);
  }
  const bool ranked = collect_ && q_.alternativeRanking.value_or(kRankingPareto) == kRankingRanked;

  // The corridor time covers both the forward part and the restriction build.
  const auto corridorStart = QueryClock::now();
  forward_part();
  const RoundRestriction restriction = build_restriction();
  phases_.corridorNs = elapsed_ns(corridorStart);
  const RestrictionMemberships memberships =
      restriction_memberships(restriction, kernel_.runFirstSegment, kernel_.runEndSegment);

  // The best state starts as the candidate journey with no label. Every comparison in
  // insert_round_label is strict, so bestLabel changes only when a journey strictly beats the
  // candidate.
  RoundBestState best;
  best.bestArrival = q_.earliestArrival;
  best.bestWalkingSeconds = q_.candidateWalkingSeconds;
  // This is the same formula as generalized_cost with the candidate taking bound_ boardings. For
  // example, earliestArrival 3600, bound 3, penalty 120, reluctance 2 and walking 300 give 3600 +
  // 240 + 600 = 4440.
  best.bestGeneralizedSeconds =
      q_.earliestArrival + penalty_ * double(bound_ - 1) + reluctance_ * q_.candidateWalkingSeconds;
  best.arrivalLowerBound = q_.earliestArrival;
  best.roundHorizon = q_.horizon;
  best.bestLabel = kNoLabel;
  best.bestDestinationIndex = std::int32_t(q_.candidateDestinationIndex);
  best.bestBoardings = std::uint16_t(bound_);
  best.deadlineObjective = q_.deadlineObjective.value_or(false);
  best.costPruningOff = collect_;
  // Pruning against the best journey is used only when collecting pareto alternatives outside
  // anchor-only mode.
  best.pruneByBest = collect_ && !ranked && mode_ != RestrictionMode::AnchorOnly;
  best.collectCandidates = ranked;
  RoundCounters counters;
  // Seeding and every round share this context. Only its generation field is replaced per round.
  RoundInsertContext context{ws,       scan,        destinationGeneration, best, counters, deadline_, penalty_,
                             reluctance_, std::uint16_t(bound_), labelGeneration};

  // stopDeadlines is indexed by the rides still allowed, and at seeding all bound_ rides remain.
  const std::vector<std::uint32_t>& originLayer = restriction.stopDeadlines[bound_];
  for (std::size_t i = 0; i < q_.originStops.size(); ++i) {
    const std::uint32_t stop = q_.originStops[i];
    const double walk = q_.originWalkSeconds[i];
    const std::uint32_t stopDeadline = originLayer[stop];
    // A layer value of 0 excludes the stop. Otherwise value - 1 is the latest allowed arrival, so
    // 3901 admits arrivals up to 3900.
    if (stopDeadline == 0 || q_.departure + walk > double(stopDeadline - 1)) continue;
    // Origin labels carry the rounded walk as their duration, which insert_round_label counts as
    // walking.
    insert_round_label(context, {stop, false, 0, 0, q_.departure + walk, 0, 0, kNoLabel, kStepOrigin,
                                 q_.originCandidateIndices[i], rounded_walk_seconds(walk)});
    if (ws.budgetExceeded) break;
  }
  if (q_.allowPreRideTransfers && !ws.budgetExceeded) {
    // The label count is taken before relaxing, so transfer labels added by the loop are not
    // relaxed again. Only live origin labels spread transfers.
    const std::size_t seeded = ws.labels.size();
    for (std::size_t index = 0; index < seeded && !ws.budgetExceeded; ++index) {
      const RoundLabel label = ws.labels[index];
      if (!label.alive || label.kind != kStepOrigin) continue;
      relax_round_transfers(kernel_, context, label.stop(), label.arrival, originLayer, std::uint32_t(index), false);
    }
  }

  // Starting at index 0 takes every live label, both origins and pre-ride transfers.
  std::vector<std::uint32_t> frontier = collect_alive_labels(ws.labels, 0);
  if (frontier.empty()) return unsupported_round_result(start_, kReasonOriginOutside, mode_);

  const auto roundStart = QueryClock::now();
  // Round r uses the restriction layer for the rides left after it. With bound 3, round 1 reads
  // layer 2 and round 3 reads layer 0.
  for (std::uint32_t round = 1; round <= bound_; ++round) {
    context.generation = next_round_generation(ws);
    const std::uint32_t left = bound_ - round;
    frontier = scan_pareto_round(kernel_, context, std::move(frontier), std::uint16_t(round),
                                 restriction.stopDeadlines[left], restriction.runFlags[left]);
    if (ws.budgetExceeded || frontier.empty()) break;
    // Under the deadline objective fewer boardings win first, and later rounds only make labels
    // with more rides, so none could beat a best at or below this round.
    if (best.deadlineObjective && best.bestBoardings <= round) break;
  }
  phases_.roundNs = elapsed_ns(roundStart);
  phases_.corridorExitEvents = restriction.exitEvents;
  phases_.corridorRunSegments = restriction.runSegments;
  phases_.corridorTransferEdges = restriction.transferEdges;

  // A budget overrun discards the whole search, including any improvement found, and returns an
  // unsupported result.
  if (ws.budgetExceeded) return unsupported_round_result(start_, kReasonRoundBudgetExceeded, mode_);
  std::optional<std::vector<TimetableAlternativeJourney>> alternatives;
  if (collect_) {
    alternatives = collect_round_alternatives(kernel_, best, destinationGeneration, q_.alternativeLimit, deadline_);
  }
  // If bestLabel is still kNoLabel, the chain comes back empty.
  return assemble_pareto_result(start_, mode_, best, counters, phases_, memberships, ws.labels.size(),
                                extract_round_chain(ws.labels, best.bestLabel), std::move(alternatives));
}

// Modes without the forward filter drop the stored scalar key and record no forward figures.
void ParetoQuery::forward_part() {
  ScalarEnvelope& envelope = kernel_.envelope;
  if (!forward_applies(mode_)) {
    drop_scalar_envelope_key(envelope);
    return;
  }
  const auto forwardStart = QueryClock::now();
  // When the key matches, the scalar scan's run bits are extended instead of rebuilt. In that case
  // forwardEnvelopeBuilt stays false, so build_restriction passes no forward layers.
  if (envelope.key && same_envelope_query(q_, *envelope.key)) {
    // Extend the scan's run set over the departure groups it did not reach, up to the deadline.
    std::uint64_t group = envelope.key->scanEndGroup;
    // For example, if the scan ended at group 40 and groups 40 to 44 depart by the deadline, five
    // groups are marked and scanEndGroup becomes 45.
    for (; group < kernel_.group_count() && double(kernel_.departureGroupSeconds[group]) <= deadline_; ++group) {
      // Reading group + 1 relies on departureGroupStart having one entry past the last group.
      const std::uint32_t begin = kernel_.departureGroupStart[group], end = kernel_.departureGroupStart[group + 1];
      for (std::uint32_t position = begin; position < end; ++position) {
        set_run_bit(envelope.runBits, kernel_.connectionWords[position].run());
      }
      phases_.forward.departureEvents += end - begin;
    }
    envelope.key->scanEndGroup = group;
    phases_.scalarEnvelopeReused = true;
  } else {
    // The bits are cleared and the key dropped before the build, so the stored key no longer
    // describes these bits.
    std::fill(envelope.runBits.begin(), envelope.runBits.end(), 0);
    drop_scalar_envelope_key(envelope);
    phases_.forward = build_forward_round_envelope(kernel_, bound_, q_.originStops, q_.originWalkSeconds,
                                                   q_.departure, deadline_, q_.allowPreRideTransfers);
    phases_.forwardEnvelopeBuilt = true;
  }
  phases_.forwardNs = elapsed_ns(forwardStart);
}

// The run bits are passed in every mode, but the forward layers are passed only when this query
// built them.
RoundRestriction ParetoQuery::build_restriction() {
  ForwardFilter forward;
  forward.applies = forward_applies(mode_);
  forward.layers = phases_.forwardEnvelopeBuilt ? &kernel_.forward.runFlagLayers : nullptr;
  forward.runBits = &kernel_.envelope.runBits;
  if (!reverse_applies(mode_)) return build_anchor_restriction(kernel_.stopCount, kernel_.runCount, bound_, forward);

  const auto reverseStart = QueryClock::now();
  CorridorQuery corridor;
  corridor.bound = bound_;
  corridor.departure = q_.departure;
  corridor.deadline = deadline_;
  // Outside collection and the deadline objective, the corridor is bounded by the candidate's
  // generalized cost, computed as in run().
  corridor.costBound = collect_ || q_.deadlineObjective.value_or(false)
                           ? kInfinity
                           : q_.earliestArrival + penalty_ * double(bound_ - 1) + reluctance_ * q_.candidateWalkingSeconds;
  corridor.penalty = penalty_;
  corridor.reluctance = reluctance_;
  // The minimum boarding sequences come only from a reused scalar envelope.
  corridor.minBoardSequence = phases_.scalarEnvelopeReused ? &kernel_.envelope.minBoardSequence : nullptr;
  corridor.destinationStops = &q_.destinationStops;
  corridor.destinationWalkSeconds = &q_.destinationWalkSeconds;
  RoundRestriction restriction = build_reverse_round_corridor(kernel_, forward, corridor);
  phases_.reverseNs = elapsed_ns(reverseStart);
  return restriction;
}

}  // namespace

// Matching uses the exact names from restriction_mode_name, so it is case-sensitive. Unknown text
// is echoed back quoted.
Result<RestrictionMode> parse_restriction_mode(const std::optional<std::string>& text) {
  if (!text) return RestrictionMode::AnchorBoth;
  for (RestrictionMode mode : {RestrictionMode::AnchorOnly, RestrictionMode::AnchorForward,
                               RestrictionMode::AnchorReverse, RestrictionMode::AnchorBoth}) {
    if (*text == restriction_mode_name(mode)) return mode;
  }
  return CallError::generic("Unknown Pareto restriction mode " + quoted(*text) +
                            "; expected anchor-only, anchor+forward, anchor+reverse, or anchor+both.");
}

// The stop and walk vectors are compared element by element. The scan's best arrival must not
// exceed this query's candidate arrival, and an absent post-ride flag counts as true, the same
// default run() uses.
bool same_envelope_query(const TimetableParetoQueryInput& query, const ScalarEnvelopeKey& key) {
  // Walks compare as numbers (-0 equals 0); the departure and horizon bit for bit.
  return query.originStops == key.originStops && query.originWalkSeconds == key.originWalkSeconds &&
         query.destinationStops == key.destinationStops && query.destinationWalkSeconds == key.destinationWalkSeconds &&
         same_bits(query.departure, key.departure) && same_bits(query.horizon, key.horizon) &&
         key.bestArrival <= query.earliestArrival && query.allowPreRideTransfers == key.allowPreRideTransfers &&
         query.allowPostRideTransfers.value_or(true) == key.allowPostRideTransfers;
}

Result<TimetableParetoQueryResult> route_pareto_round_csa(TimetableKernel& kernel,
                                                          const TimetableParetoQueryInput& query) {
  // The checks run in order (attached columns, mode, validation) before run() touches any
  // workspace, and all of them run inside guard_query_memory.
  return guard_query_memory([&]() -> Result<TimetableParetoQueryResult> {
    const auto start = QueryClock::now();
    if (auto attached = kernel.check_columns_attached(); !attached) return std::move(attached).error();
    auto mode = parse_restriction_mode(query.restrictionMode);
    if (!mode) return std::move(mode).error();
    if (auto valid = validate_round_query(kernel, query); !valid) return std::move(valid).error();
    return ParetoQuery(kernel, query, *mode, start).run();
  });
}

}  // namespace kesu::timetable
