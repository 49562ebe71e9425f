// The preparation functions that go beyond the indexes: realtime timetable compilation,
// station paths and their validation, and transfer paths. Typed-array fields are borrowed
// in place through the record reader; nested records (replacement calls, station edges and
// groups) are read element by element.
#include "napi/bindings.h"
#include "napi/records.h"
#include "timetable/preparation/realtime.h"
#include "timetable/preparation/station_access.h"
#include "timetable/preparation/station_access_validation.h"
#include "timetable/preparation/transfer_paths.h"

namespace kesu::napi {

using timetable::RealtimeCallInput;
using timetable::RealtimeTimetableInput;
using timetable::RealtimeTimetableResult;
using timetable::RealtimeTripInput;
using timetable::StationEdge;
using timetable::StationGroup;
using timetable::StationPathsInput;
using timetable::StationPathsResult;
using timetable::StationPathsValidationInput;
using timetable::TransferPathInput;
using timetable::TransferPathsResult;

// Reads one realtime call record by name from a JavaScript object. Once the reader holds an error,
// lookup returns early, so every later field in the chain is skipped and finish yields either the
// filled record or that first error.
template <>
struct Reader<RealtimeCallInput> {
  static Result<RealtimeCallInput> read(napi_env env, napi_value value) {
    RealtimeCallInput call;
    RecordReader r(env, value, "RealtimeCallInput");
    r.field("stop", call.stop)
        .field("arrival", call.arrival)
        .field("departure", call.departure)
        .field("sequence", call.sequence)
        .field("canBoard", call.canBoard)
        .field("canAlight", call.canAlight);
    return r.finish(std::move(call));
  }
};

// Reads a trip id and its stops with the same first-error chain as the call reader above.
template <>
struct Reader<RealtimeTripInput> {
  static Result<RealtimeTripInput> read(napi_env env, napi_value value) {
    RealtimeTripInput trip;
    RecordReader r(env, value, "RealtimeTripInput");
    r.field("trip", trip.trip).field("stops", trip.stops);
    return r.finish(std::move(trip));
  }
};

// Reads one station edge; the six fields are looked up in the order listed, which is also the
// order in which a missing or mistyped field is found.
template <>
struct Reader<StationEdge> {
  static Result<StationEdge> read(napi_env env, napi_value value) {
    StationEdge edge;
    RecordReader r(env, value, "StationEdge");
    r.field("from", edge.from)
        .field("to", edge.to)
        .field("seconds", edge.seconds)
        .field("distance", edge.distance)
        .field("source", edge.source)
        .field("street", edge.street);
    return r.finish(std::move(edge));
  }
};

// Reads a station group from its members and its declared field.
template <>
struct Reader<StationGroup> {
  static Result<StationGroup> read(napi_env env, napi_value value) {
    StationGroup group;
    RecordReader r(env, value, "StationGroup");
    r.field("members", group.members).field("declared", group.declared);
    return r.finish(std::move(group));
  }
};

namespace {

// Reads the whole realtime timetable input; the JavaScript property names match the member names
// one for one, so a renamed member needs its quoted name changed here too.
Result<RealtimeTimetableInput> read_realtime_timetable_input(napi_env env, napi_value object) {
  RealtimeTimetableInput in;
  RecordReader r(env, object, "RealtimeTimetableInput");
  r.field("stopCount", in.stopCount)
      .field("departureSeconds", in.departureSeconds)
      .field("arrivalSeconds", in.arrivalSeconds)
      .field("fromStop", in.fromStop)
      .field("toStop", in.toStop)
      .field("sequence", in.sequence)
      .field("segmentRun", in.segmentRun)
      .field("continuityBreak", in.continuityBreak)
      .field("canBoard", in.canBoard)
      .field("canAlight", in.canAlight)
      .field("tripStart", in.tripStart)
      .field("canceled", in.canceled)
      .field("replacements", in.replacements);
  return r.finish(std::move(in));
}

// Builds the result object from the compiled timetable. Every vector is moved out into a
// TypedArrayOf, so out is left with moved-from vectors and must not be written a second time;
// runCount and activeSegmentCount go out as plain numbers.
Result<napi_value> write_realtime_timetable_result(napi_env env, RealtimeTimetableResult& out) {
  return ObjectWriter(env)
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
      .required("departureOffset", TypedArrayOf<std::uint32_t>{std::move(out.departureOffset)})
      .required("departureOrder", TypedArrayOf<std::uint32_t>{std::move(out.departureOrder)})
      .required("runCount", out.runCount)
      .required("activeSegmentCount", out.activeSegmentCount)
      .required("realtimeTripIndices", TypedArrayOf<std::uint32_t>{std::move(out.realtimeTripIndices)})
      .finish();
}

// Reads the station paths input, whose edges and groups are read element by element with the
// StationEdge and StationGroup readers above.
Result<StationPathsInput> read_station_paths_input(napi_env env, napi_value object) {
  StationPathsInput in;
  RecordReader r(env, object, "StationPathsInput");
  r.field("coordinates", in.coordinates)
      .field("platforms", in.platforms)
      .field("edges", in.edges)
      .field("groups", in.groups)
      .field("forbiddenFrom", in.forbiddenFrom)
      .field("forbiddenTo", in.forbiddenTo)
      .field("fallbackSource", in.fallbackSource)
      .field("walkingSpeedKph", in.walkingSpeedKph);
  return r.finish(std::move(in));
}

// Moves the station path columns out the same way; seconds and distanceM become Float64Array, the
// rest Uint32Array.
Result<napi_value> write_station_paths_result(napi_env env, StationPathsResult& out) {
  return ObjectWriter(env)
      .required("offsets", TypedArrayOf<std::uint32_t>{std::move(out.offsets)})
      .required("pathOffsets", TypedArrayOf<std::uint32_t>{std::move(out.pathOffsets)})
      .required("from", TypedArrayOf<std::uint32_t>{std::move(out.from)})
      .required("to", TypedArrayOf<std::uint32_t>{std::move(out.to)})
      .required("seconds", TypedArrayOf<double>{std::move(out.seconds)})
      .required("distanceM", TypedArrayOf<double>{std::move(out.distanceM)})
      .required("pathStops", TypedArrayOf<std::uint32_t>{std::move(out.pathStops)})
      .required("pathSources", TypedArrayOf<std::uint32_t>{std::move(out.pathSources)})
      .required("sourceIds", TypedArrayOf<std::uint32_t>{std::move(out.sourceIds)})
      .finish();
}

// Reads a station path set for checking. Apart from sourceIds, its columns carry the same names
// that write_station_paths_result gives, plus stopCount and sourceCount, so a compiled result can
// be passed back with those two counts added.
Result<StationPathsValidationInput> read_station_paths_validation_input(napi_env env, napi_value object) {
  StationPathsValidationInput in;
  RecordReader r(env, object, "StationPathsValidationInput");
  r.field("stopCount", in.stopCount)
      .field("sourceCount", in.sourceCount)
      .field("offsets", in.offsets)
      .field("pathOffsets", in.pathOffsets)
      .field("from", in.from)
      .field("to", in.to)
      .field("seconds", in.seconds)
      .field("distanceM", in.distanceM)
      .field("pathStops", in.pathStops)
      .field("pathSources", in.pathSources);
  return r.finish(std::move(in));
}

// Reads the transfer path input; like the station paths input, it carries forbiddenFrom and
// forbiddenTo alongside its edge columns.
Result<TransferPathInput> read_transfer_path_input(napi_env env, napi_value object) {
  TransferPathInput in;
  RecordReader r(env, object, "TransferPathInput");
  r.field("eligible", in.eligible)
      .field("from", in.from)
      .field("to", in.to)
      .field("seconds", in.seconds)
      .field("pathway", in.pathway)
      .field("forbiddenFrom", in.forbiddenFrom)
      .field("forbiddenTo", in.forbiddenTo);
  return r.finish(std::move(in));
}

// Writes the five transfer columns, all as Uint32Array, leaving out's vectors moved from.
Result<napi_value> write_transfer_paths_result(napi_env env, TransferPathsResult& out) {
  return ObjectWriter(env)
      .required("from", TypedArrayOf<std::uint32_t>{std::move(out.from)})
      .required("to", TypedArrayOf<std::uint32_t>{std::move(out.to)})
      .required("seconds", TypedArrayOf<std::uint32_t>{std::move(out.seconds)})
      .required("pathOffsets", TypedArrayOf<std::uint32_t>{std::move(out.pathOffsets)})
      .required("pathEdges", TypedArrayOf<std::uint32_t>{std::move(out.pathEdges)})
      .finish();
}

// The one argument of a preparation function, read by `read`.
template <auto read>
auto first_argument() {
  // Reads args[0] without a bounds check, so the caller must pass a vector holding at least one
  // value; read is a template argument, so each use makes its own captureless lambda.
  return [](napi_env env, const std::vector<napi_value>& args) { return read(env, args[0]); };
}

}  // namespace

// Passes the count 1, the input reader, a step that moves the input into the compiler, and the
// result writer to function_road, which ties them together.
napi_value compile_realtime_timetable_function(napi_env env, napi_callback_info info) {
  return function_road(
      env, info, 1, first_argument<read_realtime_timetable_input>(),
      [](RealtimeTimetableInput& in) { return timetable::compile_realtime_timetable(std::move(in)); },
      write_realtime_timetable_result);
}

napi_value compile_station_paths_function(napi_env env, napi_callback_info info) {
  return function_road(
      env, info, 1, first_argument<read_station_paths_input>(),
      [](StationPathsInput& in) { return timetable::compile_station_paths(std::move(in)); },
      write_station_paths_result);
}

napi_value validate_station_paths_function(napi_env env, napi_callback_info info) {
  return function_road(
      env, info, 1, first_argument<read_station_paths_validation_input>(),
      [](StationPathsValidationInput& in) -> Result<Unit> {
        // The validator gets the input by reference and only its error is kept; a passing check
        // carries no data, so the step returns Unit.
        if (auto checked = timetable::validate_station_paths(in); !checked.ok()) return std::move(checked).error();
        return Unit{};
      },
      [](napi_env e, Unit&) { return write_undefined(e); });
}

// Follows the station paths compiler's pattern, with the transfer input reader and transfer result
// writer.
napi_value compile_transfer_paths_function(napi_env env, napi_callback_info info) {
  return function_road(
      env, info, 1, first_argument<read_transfer_path_input>(),
      [](TransferPathInput& in) { return timetable::compile_transfer_paths(std::move(in)); },
      write_transfer_paths_result);
}

}  // namespace kesu::napi
