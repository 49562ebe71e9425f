// TimetableKernel: the constructor reads the timetable columns in place and builds the
// resident index; the query members convert their records and run the scans.
#include "napi/bindings.h"
#include "napi/timetable_writers.h"
#include "napi/records.h"
#include "timetable/kernel.h"
#include "timetable/many_scan.h"
#include "timetable/query_records.h"
#include "timetable/scalar_scan.h"

namespace kesu::napi {

using timetable::TimetableKernel;
using timetable::TimetableKernelInput;
using timetable::TimetableManyQueryInput;
using timetable::TimetableManyQueryResult;
using timetable::TimetableQueryInput;
using timetable::TimetableQueryResult;

namespace {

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

// The time window and flags that close both forward query records, in their declared order.
template <class Query>
void read_window_and_flags(RecordReader& r, Query& in) {
  r.field("departure", in.departure)
      .field("horizon", in.horizon)
      .field("allowPreRideTransfers", in.allowPreRideTransfers)
      .field("allowPostRideTransfers", in.allowPostRideTransfers)
      .field("maximumBoardings", in.maximumBoardings);
}

Result<TimetableQueryInput> read_timetable_query_input(napi_env env, napi_value object) {
  TimetableQueryInput in;
  RecordReader r(env, object, "TimetableQueryInput");
  r.field("originStops", in.originStops)
      .field("originWalkSeconds", in.originWalkSeconds)
      .field("originCandidateIndices", in.originCandidateIndices)
      .field("destinationStops", in.destinationStops)
      .field("destinationWalkSeconds", in.destinationWalkSeconds)
      .field("destinationCandidateIndices", in.destinationCandidateIndices);
  read_window_and_flags(r, in);
  return r.finish(std::move(in));
}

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

napi_value timetable_kernel_constructor(napi_env env, napi_callback_info info) {
  return constructor_road<TimetableKernel>(
      env, info, ClassId::TimetableKernel, 1,
      [](napi_env e, const std::vector<napi_value>& args) { return read_timetable_kernel_input(e, args[0]); },
      [](TimetableKernelInput& input) { return timetable::build_timetable_kernel(std::move(input)); });
}


napi_value timetable_route_scalar_csa(napi_env env, napi_callback_info info) {
  return method_road<TimetableKernel>(
      env, info, ClassId::TimetableKernel, BorrowMode::Exclusive, 1,
      [](napi_env e, const std::vector<napi_value>& args) { return read_timetable_query_input(e, args[0]); },
      [](TimetableKernel& kernel, TimetableQueryInput& query) { return timetable::route_scalar_csa(kernel, query); },
      [](napi_env e, TimetableQueryResult& out) { return write_timetable_query_result(e, out); });
}

napi_value timetable_route_many_csa(napi_env env, napi_callback_info info) {
  return method_road<TimetableKernel>(
      env, info, ClassId::TimetableKernel, BorrowMode::Exclusive, 1,
      [](napi_env e, const std::vector<napi_value>& args) { return read_timetable_many_query_input(e, args[0]); },
      [](TimetableKernel& kernel, TimetableManyQueryInput& query) { return timetable::route_many_csa(kernel, query); },
      [](napi_env e, TimetableManyQueryResult& out) { return write_timetable_many_query_result(e, out); });
}

}  // namespace kesu::napi
