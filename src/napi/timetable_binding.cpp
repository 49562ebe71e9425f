// TimetableKernel: the constructor reads the timetable columns in place and builds the
// resident index; the query members convert their records and run the scans.
#include "napi/bindings.h"
#include "napi/records.h"
#include "timetable/kernel.h"

namespace kesu::napi {

using timetable::TimetableKernel;
using timetable::TimetableKernelInput;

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
  if (auto done = r.finish(); !done.ok()) return std::move(done).error();
  return in;
}

}  // namespace

napi_value timetable_kernel_constructor(napi_env env, napi_callback_info info) {
  return constructor_road<TimetableKernel>(
      env, info, ClassId::TimetableKernel, 1,
      [](napi_env e, const std::vector<napi_value>& args) { return read_timetable_kernel_input(e, args[0]); },
      [](TimetableKernelInput& input) { return timetable::build_timetable_kernel(std::move(input)); });
}

}  // namespace kesu::napi
