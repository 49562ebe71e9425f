// TimetableKernel members of the multi-criteria queries (the round query and the
// alternatives, which share one result record, and the frequency-overlay query) and the
// kernel diagnostics.
#include "napi/bindings.h"
#include "napi/timetable_writers.h"
#include "napi/records.h"
#include "timetable/kernel.h"
#include "timetable/kernel_diagnostics.h"
#include "timetable/rounds/alternatives.h"
#include "timetable/rounds/overlay_scan.h"
#include "timetable/rounds/pareto_query.h"

namespace kesu::napi {

using timetable::TimetableAlternativeJourney;
using timetable::TimetableAlternativeQueryInput;
using timetable::TimetableKernel;
using timetable::TimetableKernelDiagnostics;
using timetable::TimetableOverlayManyQueryInput;
using timetable::TimetableOverlayManyQueryResult;
using timetable::TimetableParetoQueryInput;
using timetable::TimetableParetoQueryResult;

namespace {

// The seeds that open both records, in their declared order.
template <class Query>
void read_seeds(RecordReader& r, Query& in) {
  // Returns nothing, so a failed read here can only reach the caller through the reader it was
  // given; both callers pass their reader here before reading any other field and finish it
  // afterwards.
  r.field("originStops", in.originStops)
      .field("originWalkSeconds", in.originWalkSeconds)
      .field("originCandidateIndices", in.originCandidateIndices)
      .field("destinationStops", in.destinationStops)
      .field("destinationWalkSeconds", in.destinationWalkSeconds)
      .field("destinationCandidateIndices", in.destinationCandidateIndices)
      .field("departure", in.departure)
      .field("horizon", in.horizon)
      .field("allowPreRideTransfers", in.allowPreRideTransfers);
}

// Builds the round query's input from one JavaScript object: the nine shared seeds first, then
// thirteen members of its own, and finish returns the filled record or the reader's error.
Result<TimetableParetoQueryInput> read_timetable_pareto_query_input(napi_env env, napi_value object) {
  TimetableParetoQueryInput in;
  RecordReader r(env, object, "TimetableParetoQueryInput");
  read_seeds(r, in);
  // The order after the seeds differs between the records: here allowPostRideTransfers is read
  // twelfth, while the alternatives reader reads it first.
  r.field("earliestArrival", in.earliestArrival)
      .field("boardingUpperBound", in.boardingUpperBound)
      .field("candidateDestinationIndex", in.candidateDestinationIndex)
      .field("candidateWalkingSeconds", in.candidateWalkingSeconds)
      .field("arrivalSlackSeconds", in.arrivalSlackSeconds)
      .field("transferPenaltySeconds", in.transferPenaltySeconds)
      .field("walkReluctance", in.walkReluctance)
      .field("collectAlternatives", in.collectAlternatives)
      .field("alternativeRanking", in.alternativeRanking)
      .field("alternativeLimit", in.alternativeLimit)
      .field("restrictionMode", in.restrictionMode)
      .field("allowPostRideTransfers", in.allowPostRideTransfers)
      .field("deadlineObjective", in.deadlineObjective);
  // The filled input is moved into finish, which returns either that record or the reader's error.
  return r.finish(std::move(in));
}

// Reads the alternatives query: the same nine seeds, then seven members of its own, among them
// bestBoardings and maximumBoardings, which the round record does not read.
Result<TimetableAlternativeQueryInput> read_timetable_alternative_query_input(napi_env env, napi_value object) {
  TimetableAlternativeQueryInput in;
  RecordReader r(env, object, "TimetableAlternativeQueryInput");
  read_seeds(r, in);
  r.field("allowPostRideTransfers", in.allowPostRideTransfers)
      .field("earliestArrival", in.earliestArrival)
      .field("arrivalSlackSeconds", in.arrivalSlackSeconds)
      .field("bestBoardings", in.bestBoardings)
      .field("maximumBoardings", in.maximumBoardings)
      .field("ranking", in.ranking)
      .field("limit", in.limit);
  return r.finish(std::move(in));
}

// The overlay record does not go through read_seeds: its seed members are mixed with
// destinationOffsets and excludedTrips, and its candidate indices come after the supplemental
// transfers, so every read is written out. maximumBoardings is the only member read through
// whole_count rather than field.
Result<TimetableOverlayManyQueryInput> read_timetable_overlay_many_query_input(napi_env env, napi_value object) {
  TimetableOverlayManyQueryInput in;
  RecordReader r(env, object, "TimetableOverlayManyQueryInput");
  r.field("originStops", in.originStops)
      .field("originWalkSeconds", in.originWalkSeconds)
      .field("destinationOffsets", in.destinationOffsets)
      .field("destinationStops", in.destinationStops)
      .field("destinationWalkSeconds", in.destinationWalkSeconds)
      .field("excludedTrips", in.excludedTrips)
      .field("departure", in.departure)
      .field("horizon", in.horizon)
      .field("allowPreRideTransfers", in.allowPreRideTransfers)
      .field("overlayStopCount", in.overlayStopCount)
      .field("overlayBaseStops", in.overlayBaseStops)
      .field("directionOffsets", in.directionOffsets)
      .field("directionStops", in.directionStops)
      .field("directionStopOffsetsSeconds", in.directionStopOffsetsSeconds)
      .field("directionArrivalOffsetsSeconds", in.directionArrivalOffsetsSeconds)
      .field("serviceStartSeconds", in.serviceStartSeconds)
      .field("serviceEndSeconds", in.serviceEndSeconds)
      .field("serviceHeadwaySeconds", in.serviceHeadwaySeconds)
      .field("supplementalTransferOffsets", in.supplementalTransferOffsets)
      .field("supplementalTransferTo", in.supplementalTransferTo)
      .field("supplementalTransferDuration", in.supplementalTransferDuration)
      .field("originCandidateIndices", in.originCandidateIndices)
      .field("destinationCandidateIndices", in.destinationCandidateIndices)
      .field("directionCanBoard", in.directionCanBoard)
      .field("directionCanAlight", in.directionCanAlight)
      .field("allowPostRideTransfers", in.allowPostRideTransfers)
      .whole_count("maximumBoardings", in.maximumBoardings)
      .field("certifyJourney", in.certifyJourney);
  return r.finish(std::move(in));
}

// Writes the embedded many-query result with the shared writer first, so a failure there returns
// before the overlay's own object is begun; qualityReason is the only key here that may be left
// out.
Result<napi_value> write_timetable_overlay_many_query_result(napi_env env, const TimetableOverlayManyQueryResult& out) {
  auto timetable = write_timetable_many_query_result(env, out.timetable);
  if (!timetable) return timetable;
  return ObjectWriter(env)
      .required("timetable", *timetable)
      .required("overlayConnections", out.overlayConnections)
      .required("overlayRuns", out.overlayRuns)
      .required("overlayRunDirections", out.overlayRunDirections)
      .required("supplementalTransferEdges", out.supplementalTransferEdges)
      .required("compileNs", out.compileNs)
      .required("scanNs", out.scanNs)
      .required("transientBytes", out.transientBytes)
      .required("workspaceBytes", out.workspaceBytes)
      .required("lexicographicCertified", out.lexicographicCertified)
      .required("qualityQueryNs", out.qualityQueryNs)
      .required("qualityBytes", out.qualityBytes)
      .optional("qualityReason", out.qualityReason)
      .finish();
}

// The four best* values, then the eight chain columns that write_chain adds to the same writer, so
// each journey object carries twelve keys in that order.
Result<napi_value> write_alternative_journey(napi_env env, const TimetableAlternativeJourney& journey) {
  ObjectWriter w(env);
  w.required("bestArrival", journey.bestArrival)
      .required("bestBoardings", journey.bestBoardings)
      .required("bestDestinationIndex", journey.bestDestinationIndex)
      .required("bestWalkingSeconds", journey.bestWalkingSeconds);
  return write_chain(w, journey).finish();
}

// An absent list becomes an empty optional, so the pareto writer can leave the key out. A present
// list, even an empty one, becomes a JavaScript array of the same length, with element i at index
// i; three journeys fill indices 0, 1 and 2. The first journey write or element write that fails
// ends the loop and returns its error.
Result<std::optional<napi_value>> write_alternatives(
    napi_env env, const std::optional<std::vector<TimetableAlternativeJourney>>& alternatives) {
  // A success holding no value: absence is not an error, and it differs from an array of length
  // zero.
  if (!alternatives) return std::optional<napi_value>{};
  auto array = create_array(env, alternatives->size());
  if (!array) return std::move(array).error();
  for (std::size_t i = 0; i < alternatives->size(); ++i) {
    auto journey = write_alternative_journey(env, (*alternatives)[i]);
    if (!journey) return std::move(journey).error();
    if (auto set = set_array_element(env, *array, std::uint32_t(i), *journey); !set) return std::move(set).error();
  }
  return std::optional<napi_value>{*array};
}

// Shared by the round and alternatives queries, whose runs both return this record. The
// alternatives are written before the ObjectWriter is made, so their failure returns first. Then
// come the three status keys, the chain columns, and the timings and counters as required keys,
// with reason, the best* values and alternatives as optional keys.
Result<napi_value> write_timetable_pareto_query_result(napi_env env, const TimetableParetoQueryResult& out) {
  auto alternatives = write_alternatives(env, out.alternatives);
  if (!alternatives) return std::move(alternatives).error();
  ObjectWriter w(env);
  w.required("supported", out.supported).required("status", out.status).required("improvedCandidate", out.improvedCandidate);
  return write_chain(w, out)
      .required("queryNs", out.queryNs)
      .required("corridorNs", out.corridorNs)
      .required("forwardNs", out.forwardNs)
      .required("reverseNs", out.reverseNs)
      .required("roundNs", out.roundNs)
      .required("corridorExitEvents", out.corridorExitEvents)
      .required("corridorRunSegments", out.corridorRunSegments)
      .required("corridorTransferEdges", out.corridorTransferEdges)
      .required("forwardDepartureEvents", out.forwardDepartureEvents)
      .required("forwardRunSegments", out.forwardRunSegments)
      .required("forwardTransferEdges", out.forwardTransferEdges)
      .required("scannedDepartures", out.scannedDepartures)
      .required("relaxedStops", out.relaxedStops)
      .required("expandedTripRuns", out.expandedTripRuns)
      .required("dominatedTripBoardings", out.dominatedTripBoardings)
      .required("explicitTransferChecks", out.explicitTransferChecks)
      .required("dominatedCandidateLabels", out.dominatedCandidateLabels)
      .required("dominatedExistingLabels", out.dominatedExistingLabels)
      .required("terminalCandidatesEvaluated", out.terminalCandidatesEvaluated)
      .required("paretoLabels", out.paretoLabels)
      .required("runProfiles", out.runProfiles)
      .required("restrictionMode", out.restrictionMode)
      .required("forwardRestrictionApplied", out.forwardRestrictionApplied)
      .required("reverseRestrictionApplied", out.reverseRestrictionApplied)
      .required("scalarEnvelopeReused", out.scalarEnvelopeReused)
      .required("forwardEnvelopeBuilt", out.forwardEnvelopeBuilt)
      .required("reverseCorridorBuilt", out.reverseCorridorBuilt)
      .required("retainedRunLayerMemberships", out.retainedRunLayerMemberships)
      .required("totalRunLayerMemberships", out.totalRunLayerMemberships)
      .required("retainedSegmentLayerMemberships", out.retainedSegmentLayerMemberships)
      .required("totalSegmentLayerMemberships", out.totalSegmentLayerMemberships)
      .required("retainedStopDeadlineMemberships", out.retainedStopDeadlineMemberships)
      .required("totalStopDeadlineMemberships", out.totalStopDeadlineMemberships)
      .required("retainedUniqueRuns", out.retainedUniqueRuns)
      .required("restrictionBytes", out.restrictionBytes)
      .required("labelBytes", out.labelBytes)
      .optional("reason", out.reason)
      .optional("bestArrival", out.bestArrival)
      .optional("bestBoardings", out.bestBoardings)
      .optional("bestDestinationIndex", out.bestDestinationIndex)
      .optional("bestWalkingSeconds", out.bestWalkingSeconds)
      .optional("bestGeneralizedSeconds", out.bestGeneralizedSeconds)
      .optional("alternatives", *alternatives)
      .finish();
}

// Thirteen required keys and no optional ones, so every one of them appears in each diagnostics
// object.
Result<napi_value> write_timetable_kernel_diagnostics(napi_env env, const TimetableKernelDiagnostics& out) {
  return ObjectWriter(env)
      .required("stopCount", out.stopCount)
      .required("stateCount", out.stateCount)
      .required("segmentCount", out.segmentCount)
      .required("tripCount", out.tripCount)
      .required("runCount", out.runCount)
      .required("transferCount", out.transferCount)
      .required("transferBoardSlackSeconds", out.transferBoardSlackSeconds)
      .required("workspaceBytes", out.workspaceBytes)
      .required("sourceArrayBytes", out.sourceArrayBytes)
      .required("nativeIndexBytes", out.nativeIndexBytes)
      .required("arrayBytes", out.arrayBytes)
      .required("zeroCopyArrays", out.zeroCopyArrays)
      .required("algorithm", out.algorithm)
      .finish();
}

// Parsed-argument type for the diagnostics member, which reads no arguments but still gives
// method_road its read, run and write steps.
struct NoArgument {};

}  // namespace

// Each member gives method_road the class, a borrow mode, an argument count and three steps: read
// the query from args[0], run it on the kernel, and write the result record. The three query
// members ask for an Exclusive borrow and one argument.
napi_value timetable_route_pareto_round_csa(napi_env env, napi_callback_info info) {
  return method_road<TimetableKernel>(
      env, info, ClassId::TimetableKernel, BorrowMode::Exclusive, 1,
      [](napi_env e, const std::vector<napi_value>& args) { return read_timetable_pareto_query_input(e, args[0]); },
      [](TimetableKernel& kernel, TimetableParetoQueryInput& query) {
        return timetable::route_pareto_round_csa(kernel, query);
      },
      [](napi_env e, TimetableParetoQueryResult& out) { return write_timetable_pareto_query_result(e, out); });
}

// Reads a different input and runs a different search, but returns the same
// TimetableParetoQueryResult, so it reuses the round query's writer.
napi_value timetable_route_alternatives_csa(napi_env env, napi_callback_info info) {
  return method_road<TimetableKernel>(
      env, info, ClassId::TimetableKernel, BorrowMode::Exclusive, 1,
      [](napi_env e, const std::vector<napi_value>& args) { return read_timetable_alternative_query_input(e, args[0]); },
      [](TimetableKernel& kernel, TimetableAlternativeQueryInput& query) {
        return timetable::route_alternatives_csa(kernel, query);
      },
      [](napi_env e, TimetableParetoQueryResult& out) { return write_timetable_pareto_query_result(e, out); });
}

// The overlay query has its own reader, search and writer, and its output embeds a many-query
// result.
napi_value timetable_route_overlay_many_csa(napi_env env, napi_callback_info info) {
  return method_road<TimetableKernel>(
      env, info, ClassId::TimetableKernel, BorrowMode::Exclusive, 1,
      [](napi_env e, const std::vector<napi_value>& args) { return read_timetable_overlay_many_query_input(e, args[0]); },
      [](TimetableKernel& kernel, TimetableOverlayManyQueryInput& query) {
        return timetable::route_overlay_many_csa(kernel, query);
      },
      [](napi_env e, TimetableOverlayManyQueryResult& out) { return write_timetable_overlay_many_query_result(e, out); });
}

// Unlike the queries, diagnostics asks for a Shared borrow and zero arguments; its reader ignores
// the argument vector and returns an empty NoArgument.
napi_value timetable_diagnostics(napi_env env, napi_callback_info info) {
  return method_road<TimetableKernel>(
      env, info, ClassId::TimetableKernel, BorrowMode::Shared, 0,
      [](napi_env, const std::vector<napi_value>&) -> Result<NoArgument> { return NoArgument{}; },
      [](TimetableKernel& kernel, NoArgument&) -> Result<TimetableKernelDiagnostics> {
        return timetable::kernel_diagnostics(kernel);
      },
      [](napi_env e, TimetableKernelDiagnostics& out) { return write_timetable_kernel_diagnostics(e, out); });
}

}  // namespace kesu::napi
