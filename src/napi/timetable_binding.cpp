// TimetableKernel: the constructor reads the timetable columns in place and builds the
// resident index; the query members convert their records and run the scans.
#include "napi/bindings.h"
#include "napi/timetable_writers.h"
#include "napi/records.h"
#include "timetable/arrive_by_scan.h"
#include "timetable/kernel.h"
#include "timetable/many_scan.h"
#include "timetable/matrix.h"
#include "timetable/query_records.h"
#include "timetable/scalar_scan.h"

namespace kesu::napi {

using timetable::TimetableArriveByManyQueryInput;
using timetable::TimetableArriveByManyQueryResult;
using timetable::TimetableArriveByQueryInput;
using timetable::TimetableArriveByQueryResult;
using timetable::TimetableJourney;
using timetable::TimetableJourneyLeg;
using timetable::TimetableKernel;
using timetable::TimetableKernelInput;
using timetable::TimetableManyQueryInput;
using timetable::TimetableManyQueryResult;
using timetable::TimetableMatrixQueryInput;
using timetable::TimetableMatrixQueryResult;
using timetable::TimetableQueryInput;
using timetable::TimetableQueryResult;

namespace {

// Reads the flat timetable columns and the transfer settings that build_timetable_kernel consumes.
// All twenty-one fields go through field, and the outcome of the reads is returned only by finish,
// together with the moved record.
Result<TimetableKernelInput> read_timetable_kernel_input(napi_env env, napi_value object) {
  TimetableKernelInput in;
  RecordReader r(env, object, "TimetableKernelInput");
  r.field("stopCount", in.stopCount)
      .field("runCount", in.runCount)
      .field("departureSeconds", in.departureSeconds)
      .field("arrivalSeconds", in.arrivalSeconds)
      .field("fromStop", in.fromStop)
      .field("toStop", in.toStop)
      .field("sequence", in.sequence)
      .field("segmentTrip", in.segmentTrip)
      .field("segmentRun", in.segmentRun)
      .field("continuityBreak", in.continuityBreak)
      .field("canBoard", in.canBoard)
      .field("canAlight", in.canAlight)
      .field("tripStart", in.tripStart)
      .field("departureOffset", in.departureOffset)
      .field("departureOrder", in.departureOrder)
      .field("transferOffset", in.transferOffset)
      .field("transferTo", in.transferTo)
      .field("transferDuration", in.transferDuration)
      .field("forbiddenSameStop", in.forbiddenSameStop)
      .field("sameStopTransferMinimum", in.sameStopTransferMinimum)
      .field("minimumTransferBufferSeconds", in.minimumTransferBufferSeconds);
  return r.finish(std::move(in));
}

// The origin and destination seeds that open the single-pair query records, in their declared order.
template <class Query>
void read_seeds(RecordReader& r, Query& in) {
  // Query needs all six members named here. TimetableQueryInput and TimetableArriveByQueryInput
  // both read their seeds through this helper.
  r.field("originStops", in.originStops)
      .field("originWalkSeconds", in.originWalkSeconds)
      .field("originCandidateIndices", in.originCandidateIndices)
      .field("destinationStops", in.destinationStops)
      .field("destinationWalkSeconds", in.destinationWalkSeconds)
      .field("destinationCandidateIndices", in.destinationCandidateIndices);
}

// The time window and flags that close both forward query records, in their declared order.
template <class Query>
void read_window_and_flags(RecordReader& r, Query& in) {
  r.field("departure", in.departure)
      .field("horizon", in.horizon)
      .field("allowPreRideTransfers", in.allowPreRideTransfers)
      .field("allowPostRideTransfers", in.allowPostRideTransfers)
      .whole_count("maximumBoardings", in.maximumBoardings);
}

// Seeds first, then window and flags: the scalar record needs nothing beyond the two helpers.
Result<TimetableQueryInput> read_timetable_query_input(napi_env env, napi_value object) {
  TimetableQueryInput in;
  RecordReader r(env, object, "TimetableQueryInput");
  read_seeds(r, in);
  read_window_and_flags(r, in);
  return r.finish(std::move(in));
}

// The many record drops the candidate index lists, adds destinationOffsets and excludedTrips, and
// then closes with the same window and flags as the scalar record.
Result<TimetableManyQueryInput> read_timetable_many_query_input(napi_env env, napi_value object) {
  TimetableManyQueryInput in;
  RecordReader r(env, object, "TimetableManyQueryInput");
  r.field("originStops", in.originStops)
      .field("originWalkSeconds", in.originWalkSeconds)
      .field("destinationOffsets", in.destinationOffsets)
      .field("destinationStops", in.destinationStops)
      .field("destinationWalkSeconds", in.destinationWalkSeconds)
      .field("excludedTrips", in.excludedTrips);
  read_window_and_flags(r, in);
  return r.finish(std::move(in));
}

}  // namespace

// Defined outside the anonymous namespace, so other units can use it. supported and status lead;
// write_chain then adds its fields on the same writer and hands it back for the timings and
// counters.
Result<napi_value> write_timetable_query_result(napi_env env, const TimetableQueryResult& out) {
  ObjectWriter w(env);
  w.required("supported", out.supported).required("status", out.status);
  return write_chain(w, out)
      .required("queryNs", out.queryNs)
      .required("destinationSeedNs", out.destinationSeedNs)
      .required("originSeedNs", out.originSeedNs)
      .required("scanNs", out.scanNs)
      .required("chainNs", out.chainNs)
      .required("poppedStates", out.poppedStates)
      .required("scannedDepartures", out.scannedDepartures)
      .required("relaxedStops", out.relaxedStops)
      .required("expandedTripRuns", out.expandedTripRuns)
      .required("dominatedTripBoardings", out.dominatedTripBoardings)
      .required("explicitTransferChecks", out.explicitTransferChecks)
      .optional("reason", out.reason)
      .optional("bestArrival", out.bestArrival)
      .optional("bestBoardings", out.bestBoardings)
      .optional("bestDestinationIndex", out.bestDestinationIndex)
      .finish();
}

// Also leads with algorithm and bestArrivals before write_chain. It reports excludedDepartures but
// none of the seed, scan or chain timings of the scalar result.
Result<napi_value> write_timetable_many_query_result(napi_env env, const TimetableManyQueryResult& out) {
  ObjectWriter w(env);
  w.required("supported", out.supported)
      .required("status", out.status)
      .required("algorithm", out.algorithm)
      .required("bestArrivals", out.bestArrivals);
  return write_chain(w, out)
      .required("queryNs", out.queryNs)
      .required("scannedDepartures", out.scannedDepartures)
      .required("excludedDepartures", out.excludedDepartures)
      .required("relaxedStops", out.relaxedStops)
      .required("expandedTripRuns", out.expandedTripRuns)
      .required("dominatedTripBoardings", out.dominatedTripBoardings)
      .required("explicitTransferChecks", out.explicitTransferChecks)
      .optional("reason", out.reason)
      .optional("bestDestinationIndex", out.bestDestinationIndex)
      .finish();
}

// Unlike the method members, constructor_road gets no borrow mode and no writer, only a reader and
// a builder that takes the record by move.
napi_value timetable_kernel_constructor(napi_env env, napi_callback_info info) {
  return constructor_road<TimetableKernel>(
      env, info, ClassId::TimetableKernel, 1,
      [](napi_env e, const std::vector<napi_value>& args) { return read_timetable_kernel_input(e, args[0]); },
      [](TimetableKernelInput& input) { return timetable::build_timetable_kernel(std::move(input)); });
}


// One argument and an exclusive borrow. The query is passed to route_scalar_csa by reference.
napi_value timetable_route_scalar_csa(napi_env env, napi_callback_info info) {
  return method_road<TimetableKernel>(
      env, info, ClassId::TimetableKernel, BorrowMode::Exclusive, 1,
      [](napi_env e, const std::vector<napi_value>& args) { return read_timetable_query_input(e, args[0]); },
      [](TimetableKernel& kernel, TimetableQueryInput& query) { return timetable::route_scalar_csa(kernel, query); },
      [](napi_env e, TimetableQueryResult& out) { return write_timetable_query_result(e, out); });
}

// Same shape as the scalar member, with the many record, route_many_csa and the many writer.
napi_value timetable_route_many_csa(napi_env env, napi_callback_info info) {
  return method_road<TimetableKernel>(
      env, info, ClassId::TimetableKernel, BorrowMode::Exclusive, 1,
      [](napi_env e, const std::vector<napi_value>& args) { return read_timetable_many_query_input(e, args[0]); },
      [](TimetableKernel& kernel, TimetableManyQueryInput& query) { return timetable::route_many_csa(kernel, query); },
      [](napi_env e, TimetableManyQueryResult& out) { return write_timetable_many_query_result(e, out); });
}

namespace {

// Shares the seeds with the scalar record but bounds the search by earliest and deadline instead
// of departure and horizon, so the window helper does not apply.
Result<TimetableArriveByQueryInput> read_timetable_arrive_by_query_input(napi_env env, napi_value object) {
  TimetableArriveByQueryInput in;
  RecordReader r(env, object, "TimetableArriveByQueryInput");
  read_seeds(r, in);
  r.field("earliest", in.earliest)
      .field("deadline", in.deadline)
      .field("allowPreRideTransfers", in.allowPreRideTransfers)
      .field("allowPostRideTransfers", in.allowPostRideTransfers)
      .whole_count("maximumBoardings", in.maximumBoardings);
  return r.finish(std::move(in));
}

// Listed inline because allowPreRideTransfers follows the origin lists and excludedTrips sits
// before allowPostRideTransfers, an order neither helper gives.
Result<TimetableArriveByManyQueryInput> read_timetable_arrive_by_many_query_input(napi_env env, napi_value object) {
  TimetableArriveByManyQueryInput in;
  RecordReader r(env, object, "TimetableArriveByManyQueryInput");
  r.field("originOffsets", in.originOffsets)
      .field("originStops", in.originStops)
      .field("originWalkSeconds", in.originWalkSeconds)
      .field("allowPreRideTransfers", in.allowPreRideTransfers)
      .field("destinationStops", in.destinationStops)
      .field("destinationWalkSeconds", in.destinationWalkSeconds)
      .field("earliest", in.earliest)
      .field("deadline", in.deadline)
      .field("excludedTrips", in.excludedTrips)
      .field("allowPostRideTransfers", in.allowPostRideTransfers)
      .whole_count("maximumBoardings", in.maximumBoardings);
  return r.finish(std::move(in));
}

// Carries offsets for both origins and destinations, the arriveBy switch, and includeJourneys
// after the boardings cap. That order is also why the fields are listed inline.
Result<TimetableMatrixQueryInput> read_timetable_matrix_query_input(napi_env env, napi_value object) {
  TimetableMatrixQueryInput in;
  RecordReader r(env, object, "TimetableMatrixQueryInput");
  r.field("originOffsets", in.originOffsets)
      .field("originStops", in.originStops)
      .field("originWalkSeconds", in.originWalkSeconds)
      .field("allowPreRideTransfers", in.allowPreRideTransfers)
      .field("destinationOffsets", in.destinationOffsets)
      .field("destinationStops", in.destinationStops)
      .field("destinationWalkSeconds", in.destinationWalkSeconds)
      .field("departure", in.departure)
      .field("horizon", in.horizon)
      .field("arriveBy", in.arriveBy)
      .field("allowPostRideTransfers", in.allowPostRideTransfers)
      .whole_count("maximumBoardings", in.maximumBoardings)
      .field("includeJourneys", in.includeJourneys);
  return r.finish(std::move(in));
}

}  // namespace

// The arrive-by and matrix results are also nested in the results of the coordinate queries.
Result<napi_value> write_timetable_arrive_by_query_result(napi_env env, const TimetableArriveByQueryResult& out) {
  return ObjectWriter(env)
      .required("supported", out.supported)
      .required("status", out.status)
      .required("candidateCount", out.candidateCount)
      .required("verifiedCandidates", out.verifiedCandidates)
      .required("queryNs", out.queryNs)
      .required("engineQueryNs", out.engineQueryNs)
      .required("scannedDepartures", out.scannedDepartures)
      .required("relaxedStops", out.relaxedStops)
      .required("expandedTripRuns", out.expandedTripRuns)
      .required("dominatedTripBoardings", out.dominatedTripBoardings)
      .required("explicitTransferChecks", out.explicitTransferChecks)
      .optional("reason", out.reason)
      .optional("latestDeparture", out.latestDeparture)
      .finish();
}

namespace {

// Holds only latestDepartures and counters, with no supported, status or reason fields like the
// single arrive-by result has.
Result<napi_value> write_timetable_arrive_by_many_query_result(napi_env env,
                                                               const TimetableArriveByManyQueryResult& out) {
  return ObjectWriter(env)
      .required("latestDepartures", out.latestDepartures)
      .required("queryNs", out.queryNs)
      .required("scannedDepartures", out.scannedDepartures)
      .required("excludedDepartures", out.excludedDepartures)
      .required("relaxedStops", out.relaxedStops)
      .required("expandedTripRuns", out.expandedTripRuns)
      .required("dominatedTripBoardings", out.dominatedTripBoardings)
      .required("explicitTransferChecks", out.explicitTransferChecks)
      .finish();
}

// kind is "ride" when leg.ride is set and "walk" otherwise. The stop, trip and sequence fields go
// through optional, while the two times are always written.
Result<napi_value> write_journey_leg(napi_env env, const TimetableJourneyLeg& leg) {
  return ObjectWriter(env)
      .required("kind", leg.ride ? "ride" : "walk")
      .required("departure", leg.departure)
      .required("arrival", leg.arrival)
      .optional("fromStop", leg.fromStop)
      .optional("toStop", leg.toStop)
      .optional("trip", leg.trip)
      .optional("boardSequence", leg.boardSequence)
      .optional("alightSequence", leg.alightSequence)
      .finish();
}

// The legs array is filled first, so the first leg that fails to write or store returns its error
// before the journey object is made. Legs keep their order, one element each.
Result<napi_value> write_journey(napi_env env, const TimetableJourney& journey) {
  auto legs = create_array(env, journey.legs.size());
  if (!legs) return legs;
  for (std::size_t i = 0; i < journey.legs.size(); ++i) {
    auto leg = write_journey_leg(env, journey.legs[i]);
    if (!leg) return leg;
    if (auto set = set_array_element(env, legs.value(), std::uint32_t(i), leg.value()); !set) {
      return std::move(set).error();
    }
  }
  return ObjectWriter(env)
      .required("departure", journey.departure)
      .required("arrival", journey.arrival)
      .required("boardings", journey.boardings)
      .required("walkingSeconds", journey.walkingSeconds)
      .required("rideSeconds", journey.rideSeconds)
      .required("waitingSeconds", journey.waitingSeconds)
      .required("legs", legs.value())
      .finish();
}

// One element per cell: the journey, or null where the cell has none.
Result<napi_value> write_journeys(napi_env env, const std::vector<std::optional<TimetableJourney>>& journeys) {
  auto array = create_array(env, journeys.size());
  if (!array) return array;
  for (std::size_t i = 0; i < journeys.size(); ++i) {
    // Both branches yield a Result<napi_value>, so a missing journey becomes null at the same
    // index and the array stays exactly as long as the cell list.
    auto item = journeys[i] ? write_journey(env, *journeys[i]) : write_null(env);
    if (!item) return item;
    if (auto set = set_array_element(env, array.value(), std::uint32_t(i), item.value()); !set) {
      return std::move(set).error();
    }
  }
  return array;
}

}  // namespace

// Outside the anonymous namespace, like the arrive-by writer. Journeys are written only when
// out.journeys holds a list; otherwise the local optional stays empty and reaches
// optional("journeys") that way.
Result<napi_value> write_timetable_matrix_query_result(napi_env env, const TimetableMatrixQueryResult& out) {
  std::optional<napi_value> journeys;
  if (out.journeys) {
    auto written = write_journeys(env, *out.journeys);
    if (!written) return written;
    journeys = written.value();
  }
  return ObjectWriter(env)
      .required("times", out.times)
      .required("forwardSearches", out.forwardSearches)
      .required("reverseSearches", out.reverseSearches)
      .required("queryNs", out.queryNs)
      .required("scannedDepartures", out.scannedDepartures)
      .required("relaxedStops", out.relaxedStops)
      .required("expandedTripRuns", out.expandedTripRuns)
      .required("dominatedTripBoardings", out.dominatedTripBoardings)
      .required("explicitTransferChecks", out.explicitTransferChecks)
      .optional("journeys", journeys)
      .finish();
}


// The arrive-by query is moved into route_arrive_by_csa_owned, so the record is left moved-from
// after the body. Every other member here passes its query by reference.
napi_value timetable_route_arrive_by_csa(napi_env env, napi_callback_info info) {
  return method_road<TimetableKernel>(
      env, info, ClassId::TimetableKernel, BorrowMode::Exclusive, 1,
      [](napi_env e, const std::vector<napi_value>& args) { return read_timetable_arrive_by_query_input(e, args[0]); },
      [](TimetableKernel& kernel, TimetableArriveByQueryInput& query) {
        return timetable::route_arrive_by_csa_owned(kernel, std::move(query));
      },
      [](napi_env e, TimetableArriveByQueryResult& out) { return write_timetable_arrive_by_query_result(e, out); });
}

// One argument and an exclusive borrow. The many arrive-by record goes by reference, and the
// writer keeps only latest departures and counters.
napi_value timetable_route_arrive_by_many_csa(napi_env env, napi_callback_info info) {
  return method_road<TimetableKernel>(
      env, info, ClassId::TimetableKernel, BorrowMode::Exclusive, 1,
      [](napi_env e, const std::vector<napi_value>& args) {
        return read_timetable_arrive_by_many_query_input(e, args[0]);
      },
      [](TimetableKernel& kernel, TimetableArriveByManyQueryInput& query) {
        return timetable::route_arrive_by_many_csa(kernel, query);
      },
      [](napi_env e, TimetableArriveByManyQueryResult& out) {
        return write_timetable_arrive_by_many_query_result(e, out);
      });
}

// The matrix record goes by reference to route_matrix_csa. The writer adds the journeys array only
// when the result carries one.
napi_value timetable_route_matrix_csa(napi_env env, napi_callback_info info) {
  return method_road<TimetableKernel>(
      env, info, ClassId::TimetableKernel, BorrowMode::Exclusive, 1,
      [](napi_env e, const std::vector<napi_value>& args) { return read_timetable_matrix_query_input(e, args[0]); },
      [](TimetableKernel& kernel, TimetableMatrixQueryInput& query) {
        return timetable::route_matrix_csa(kernel, query);
      },
      [](napi_env e, TimetableMatrixQueryResult& out) { return write_timetable_matrix_query_result(e, out); });
}

}  // namespace kesu::napi
