// The timetable preparation functions: reading the service timetable store and building
// the departure and transfer indexes that the TimetableKernel constructor takes as they are.
#include "napi/bindings.h"
#include "napi/records.h"
#include "timetable/preparation/preparation.h"
#include "timetable/preparation/records.h"
#include "timetable/preparation/source.h"

namespace kesu::napi {

using timetable::ServiceInstance;
using timetable::ServiceTimetableInput;
using timetable::ServiceTimetableResult;
using timetable::TimetablePreparationInput;
using timetable::TimetablePreparationResult;

// Specialization of Reader for ServiceInstance. It reads three fields through a RecordReader
// labelled ServiceInstance and returns finish's result for the instance.
template <>
struct Reader<ServiceInstance> {
  static Result<ServiceInstance> read(napi_env env, napi_value value) {
    ServiceInstance instance;
    RecordReader r(env, value, "ServiceInstance");
    r.field("serviceId", instance.serviceId)
        .field("offsetSeconds", instance.offsetSeconds)
        .field("serviceDate", instance.serviceDate);
    return r.finish(std::move(instance));
  }
};

namespace {

Result<ServiceTimetableInput> read_service_timetable_input(napi_env env, napi_value object) {
  ServiceTimetableInput in;
  // Read into an optional so that the field may be absent; an absent field becomes false below.
  std::optional<bool> storeTables;
  RecordReader r(env, object, "ServiceTimetableInput");
  r.field("storePath", in.storePath)
      .field("stopIds", in.stopIds)
      .field("serviceIds", in.serviceIds)
      .field("hasConnectionPermissions", in.hasConnectionPermissions)
      .field("segmentCount", in.segmentCount)
      .field("serviceInstances", in.serviceInstances)
      .field("maximumDepartureSeconds", in.maximumDepartureSeconds)
      .field("storeTables", storeTables);
  in.storeTables = storeTables.value_or(false);
  return r.finish(std::move(in));
}

// Takes the result by non-const reference because each numeric column is moved into a typed array
// rather than copied, which leaves out's vectors moved-from. The flag columns continuityBreak,
// canBoard and canAlight are written as bytes, the others as 32-bit values.
Result<napi_value> write_service_timetable_result(napi_env env, ServiceTimetableResult& out) {
  return ObjectWriter(env)
      .required("stopIds", out.stopIds)
      .required("departureSeconds", TypedArrayOf<std::uint32_t>{std::move(out.departureSeconds)})
      .required("arrivalSeconds", TypedArrayOf<std::uint32_t>{std::move(out.arrivalSeconds)})
      .required("fromStop", TypedArrayOf<std::uint32_t>{std::move(out.fromStop)})
      .required("toStop", TypedArrayOf<std::uint32_t>{std::move(out.toStop)})
      .required("sequence", TypedArrayOf<std::uint32_t>{std::move(out.sequence)})
      .required("segmentTrip", TypedArrayOf<std::uint32_t>{std::move(out.segmentTrip)})
      .required("segmentRun", TypedArrayOf<std::uint32_t>{std::move(out.segmentRun)})
      .required("continuityBreak", TypedArrayOf<std::uint8_t>{std::move(out.continuityBreak)})
      .required("canBoard", TypedArrayOf<std::uint8_t>{std::move(out.canBoard)})
      .required("canAlight", TypedArrayOf<std::uint8_t>{std::move(out.canAlight)})
      .required("tripStart", TypedArrayOf<std::uint32_t>{std::move(out.tripStart)})
      .required("tripIds", out.tripIds)
      .required("routeIds", out.routeIds)
      .required("serviceIds", out.serviceIds)
      .required("directionIds", out.directionIds)
      .required("tripServiceDates", out.tripServiceDates)
      .required("runCount", out.runCount)
      .required("stopCount", out.stopCount)
      .optional("storeTablesJson", out.storeTablesJson)
      .finish();
}

Result<TimetablePreparationInput> read_timetable_preparation_input(napi_env env, napi_value object) {
  TimetablePreparationInput in;
  RecordReader r(env, object, "TimetablePreparationInput");
  // The columns are read into locals rather than into in, because the input holds native vectors.
  // They are copied over only after reading succeeds.
  Column<std::uint32_t> departureSeconds, fromStop, transferFrom, transferTo, forbiddenFrom, forbiddenTo,
      stationOffset, stationMembers;
  Column<std::uint8_t> canBoard, retainedStops;
  Column<double> coordinates, transferSeconds;
  r.field("departureSeconds", departureSeconds)
      .field("fromStop", fromStop)
      .field("canBoard", canBoard)
      .field("retainedStops", retainedStops)
      .field("coordinates", coordinates)
      .field("transferFrom", transferFrom)
      .field("transferTo", transferTo)
      .field("transferSeconds", transferSeconds)
      .field("forbiddenFrom", forbiddenFrom)
      .field("forbiddenTo", forbiddenTo)
      .field("stationOffset", stationOffset)
      .field("stationMembers", stationMembers)
      .field("walkingSpeedKph", in.walkingSpeedKph);
  // in is moved into the result here, so the copies below must target read, not in.
  auto read = r.finish(std::move(in));
  // On any read error the result is returned before anything is copied.
  if (!read.ok()) return read;
  // The preparation takes its columns as native vectors: one copy per call.
  auto copy = [](const auto& column, auto& target) { target.assign(column.begin(), column.end()); };
  copy(departureSeconds, read->departureSeconds);
  copy(fromStop, read->fromStop);
  copy(canBoard, read->canBoard);
  copy(retainedStops, read->retainedStops);
  copy(coordinates, read->coordinates);
  copy(transferFrom, read->transferFrom);
  copy(transferTo, read->transferTo);
  copy(transferSeconds, read->transferSeconds);
  copy(forbiddenFrom, read->forbiddenFrom);
  copy(forbiddenTo, read->forbiddenTo);
  copy(stationOffset, read->stationOffset);
  copy(stationMembers, read->stationMembers);
  return read;
}

// Takes the result by non-const reference so that its index columns can be moved into typed
// arrays. The three counts become double, the type of a JavaScript number, which is exact up to
// 2^53.
Result<napi_value> write_timetable_preparation_result(napi_env env, TimetablePreparationResult& out) {
  return ObjectWriter(env)
      .required("departureOffset", TypedArrayOf<std::uint32_t>{std::move(out.departureOffset)})
      .required("departureOrder", TypedArrayOf<std::uint32_t>{std::move(out.departureOrder)})
      .required("transferOffset", TypedArrayOf<std::uint32_t>{std::move(out.transferOffset)})
      .required("transferTo", TypedArrayOf<std::uint32_t>{std::move(out.transferTo)})
      .required("transferDuration", TypedArrayOf<std::uint32_t>{std::move(out.transferDuration)})
      .required("sourceExpandedTransferEdges", double(out.sourceExpandedTransferEdges))
      .required("excludedNonServiceTransferEdges", double(out.excludedNonServiceTransferEdges))
      .required("excludedNonServiceStationMembers", double(out.excludedNonServiceStationMembers))
      .finish();
}

}  // namespace

// Expects one argument, an object read as ServiceTimetableInput. The result of
// timetable::read_service_timetable comes back with its columns as typed arrays.
napi_value read_service_timetable_function(napi_env env, napi_callback_info info) {
  return function_road(
      env, info, 1, [](napi_env e, const std::vector<napi_value>& args) { return read_service_timetable_input(e, args[0]); },
      [](ServiceTimetableInput& in) { return timetable::read_service_timetable(in); },
      write_service_timetable_result);
}

// The input, with the columns already copied from JavaScript, is moved into
// prepare_timetable_indexes rather than copied again.
napi_value prepare_timetable_indexes_function(napi_env env, napi_callback_info info) {
  return function_road(
      env, info, 1,
      [](napi_env e, const std::vector<napi_value>& args) { return read_timetable_preparation_input(e, args[0]); },
      [](TimetablePreparationInput& in) { return timetable::prepare_timetable_indexes(std::move(in)); },
      write_timetable_preparation_result);
}

}  // namespace kesu::napi
