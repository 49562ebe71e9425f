// Realtime changes applied to a base timetable: canceled trips lose their segments, replaced
// trips become one run between consecutive realtime calls, every other trip keeps its
// segments. Runs are renumbered from 0 and the departure index is rebuilt; stops keep their
// numbers, so the caller's transfer index stays valid for the result.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/call_error.h"
#include "common/column.h"

namespace kesu::timetable {

// The most stops a realtime input may name. The rebuilt departure index holds stopCount + 1
// offsets whatever the timetable holds, so a bare count (a host's `stops.length - 1` of an
// empty list is 4294967295) would size gigabytes: 2^24 stops keep it to 64 MiB, several times
// the largest real feeds, and below the kernel's own limit, so no count let through is too
// large for a kernel.
inline constexpr std::uint32_t kRealtimeStopLimit = 1u << 24;

// One call of a replacement trip. Times and sequences arrive as JavaScript numbers and must
// be whole: times from 0 to 1048575, sequences from 0 to 4294967295.
struct RealtimeCallInput {
  std::uint32_t stop = 0;
  double arrival = 0;
  double departure = 0;
  double sequence = 0;
  bool canBoard = false;
  bool canAlight = false;
};

struct RealtimeTripInput {
  std::uint32_t trip = 0;  // the base trip it replaces
  std::vector<RealtimeCallInput> stops;
};

// The base timetable (segment columns grouped into trips by tripStart) and its changes.
struct RealtimeTimetableInput {
  std::uint32_t stopCount = 0;
  Column<std::uint32_t> departureSeconds;
  Column<std::uint32_t> arrivalSeconds;
  Column<std::uint32_t> fromStop;
  Column<std::uint32_t> toStop;
  Column<std::uint32_t> sequence;
  Column<std::uint32_t> segmentRun;  // only whether it changes between neighbours matters
  Column<std::uint8_t> continuityBreak;
  Column<std::uint8_t> canBoard;
  Column<std::uint8_t> canAlight;
  Column<std::uint32_t> tripStart;  // trips + 1 entries
  Column<std::uint8_t> canceled;    // one per trip
  std::vector<RealtimeTripInput> replacements;
};

struct RealtimeTimetableResult {
  std::vector<std::uint32_t> departureSeconds;
  std::vector<std::uint32_t> arrivalSeconds;
  std::vector<std::uint32_t> fromStop;
  std::vector<std::uint32_t> toStop;
  std::vector<std::uint32_t> sequence;
  std::vector<std::uint32_t> segmentTrip;
  std::vector<std::uint32_t> segmentRun;
  std::vector<std::uint8_t> continuityBreak;
  std::vector<std::uint8_t> canBoard;
  std::vector<std::uint8_t> canAlight;
  std::vector<std::uint32_t> tripStart;  // canceled and emptied trips have empty ranges
  std::vector<std::uint32_t> departureOffset;
  std::vector<std::uint32_t> departureOrder;
  std::uint32_t runCount = 0;
  std::uint32_t activeSegmentCount = 0;
  std::vector<std::uint32_t> realtimeTripIndices;  // replaced, not canceled, ascending
};

// InvalidArg, "Invalid realtime timetable trip {trip}: {reason}.".
CallError realtime_trip_error(std::uint64_t trip, std::string_view reason);

// Errors have status InvalidArg: "Realtime timetable stopCount must be at most 16777216"
// (checked first, before anything is allocated), "Malformed base realtime timetable arrays" or a trip error;
// replacement errors surface in trip order. Running out of memory is a GenericFailure.
Result<RealtimeTimetableResult> compile_realtime_timetable(RealtimeTimetableInput input);

}  // namespace kesu::timetable
