// Realtime timetable compilation in four passes: the base columns are checked, each
// replacement is filed under its trip, a sizing pass validates the realtime calls trip by
// trip and fixes the compiled segment count, and a build pass fills columns reserved at
// their final length. Validating in trip order is what makes the lowest failing trip the
// one reported, whatever the order of the replacements.
#include "timetable/preparation/realtime.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "timetable/kernel.h"
#include "timetable/preparation/preparation.h"

namespace kesu::timetable {
namespace {

// Marks a base trip that has no replacement in replacementOf.
constexpr std::uint32_t kNoReplacement = 0xFFFFFFFF;
// n calls make n−1 segments, so 32769 calls give 32768.
constexpr std::size_t kMaxCalls = 32769;            // one run of at most 32768 segments
// Base and compiled segment counts must both stay below 2^31.
constexpr std::uint64_t kSegmentDomain = 1ull << 31;
constexpr std::uint64_t kRunDomain = 1ull << 29;
constexpr double kMaxCallSeconds = 1048575;          // the kernel packs times in 20 bits
// Sequences must fit in uint32.
constexpr double kMaxSequence = 4294967295.0;

constexpr const char* kStopCountBound = "Realtime timetable stopCount must be at most 16777216";
constexpr const char* kMalformedBase = "Malformed base realtime timetable arrays";
constexpr const char* kUnknownTrip = "unknown or duplicate original trip index";
constexpr const char* kStopCount = "unsupported stop count";
constexpr const char* kUnknownStop = "unknown stop index";
constexpr const char* kEventTime = "non-monotonic or unsupported event time";
constexpr const char* kSequence = "non-increasing or unsupported stop sequence";
constexpr const char* kSegmentDomainExceeded = "native segment domain exceeded";
constexpr const char* kRunDomainExceeded = "native run domain exceeded";

// A whole number from 0 to `max` (negative zero included).
bool whole_up_to(double value, double max) { return value >= 0 && value <= max && std::trunc(value) == value; }

// The 0/1 check shared by the three segment flags and the per-trip canceled flag.
bool flags_ok(const Column<std::uint8_t>& flags) {
  return std::all_of(flags.begin(), flags.end(), [](std::uint8_t f) { return f <= 1; });
}

bool base_ok(const RealtimeTimetableInput& in) {
  const std::uint64_t segments = in.departureSeconds.size();
  const std::uint64_t trips = in.canceled.size();
  const auto& start = in.tripStart;
  // Checked first so that trips + 1 cannot overflow. The size test precedes start[0], so an empty
  // tripStart is never indexed.
  if (segments >= kSegmentDomain || trips >= 4294967296ULL) return false;
  if (start.size() != trips + 1 || start[0] != 0 || start[trips] != segments ||
      !std::is_sorted(start.begin(), start.end())) {
    return false;
  }
  // Every segment column must match departureSeconds in length.
  for (std::size_t length : {in.arrivalSeconds.size(), in.fromStop.size(), in.toStop.size(), in.sequence.size(),
                             in.segmentRun.size(), in.continuityBreak.size(), in.canBoard.size(), in.canAlight.size()}) {
    if (length != segments) return false;
  }
  if (!flags_ok(in.continuityBreak) || !flags_ok(in.canBoard) || !flags_ok(in.canAlight) || !flags_ok(in.canceled)) {
    return false;
  }
  // stopCount has already been bounded by compile, so this also keeps every base stop below the
  // realtime limit.
  auto known = [&](std::uint32_t stop) { return stop < in.stopCount; };
  return std::all_of(in.fromStop.begin(), in.fromStop.end(), known) &&
         std::all_of(in.toStop.begin(), in.toStop.end(), known);
}

// The reason the calls of a replacement fail, first failing call and check first.
std::optional<const char*> call_failure(const std::vector<RealtimeCallInput>& calls, std::uint32_t stopCount) {
  // Checks run call by call in a fixed order: stop, then times, then sequence. Example: calls
  // departing at 600 and then arriving at 590 fail with kEventTime at the second call. A departure
  // equal to the next arrival passes; equal sequences fail.
  for (std::size_t k = 0; k < calls.size(); ++k) {
    const RealtimeCallInput& c = calls[k];
    if (c.stop >= stopCount) return kUnknownStop;
    // whole_up_to is false for NaN, since every comparison with NaN fails.
    if (!whole_up_to(c.arrival, kMaxCallSeconds) || !whole_up_to(c.departure, kMaxCallSeconds) ||
        c.departure < c.arrival || (k > 0 && c.arrival < calls[k - 1].departure)) {
      return kEventTime;
    }
    if (!whole_up_to(c.sequence, kMaxSequence) || (k > 0 && !(c.sequence > calls[k - 1].sequence))) return kSequence;
  }
  return std::nullopt;
}

// Copies the half-open range [begin, end) of a base column.
template <class T>
void append_range(std::vector<T>& out, const Column<T>& column, std::size_t begin, std::size_t end) {
  out.insert(out.end(), column.begin() + begin, column.begin() + end);
}

template <class... Vectors>
void reserve_all(std::size_t count, Vectors&... vectors) {
  (vectors.reserve(count), ...);
}

Result<RealtimeTimetableResult> compile(const RealtimeTimetableInput& in) {
  static_assert(kRealtimeStopLimit == 16777216 && kRealtimeStopLimit < kStopLimit);
  // Tested before base_ok, so an oversized count fails before any column is examined or any vector
  // allocated.
  if (in.stopCount > kRealtimeStopLimit) return CallError::invalid_arg(kStopCountBound);
  if (!base_ok(in)) return CallError::invalid_arg(kMalformedBase);
  const std::size_t trips = in.canceled.size();

  // Which replacement, if any, each base trip has.
  std::vector<std::uint32_t> replacementOf(trips, kNoReplacement);
  // Unknown or duplicate trips are reported in replacement order, before any call is validated.
  for (std::size_t r = 0; r < in.replacements.size(); ++r) {
    const std::uint32_t trip = in.replacements[r].trip;
    if (trip >= trips || replacementOf[trip] != kNoReplacement) return realtime_trip_error(trip, kUnknownTrip);
    replacementOf[trip] = std::uint32_t(r);
  }

  RealtimeTimetableResult out;
  std::uint64_t segments = 0;
  // Sizing pass. A canceled trip contributes nothing even when replaced: its replacement's calls
  // are never checked, and it does not appear in realtimeTripIndices.
  for (std::size_t t = 0; t < trips; ++t) {
    if (in.canceled[t]) continue;
    std::uint64_t contribution;
    if (replacementOf[t] != kNoReplacement) {
      const auto& calls = in.replacements[replacementOf[t]].stops;
      // The size bound is tested before the calls are scanned.
      if (calls.size() > kMaxCalls) return realtime_trip_error(t, kStopCount);
      if (auto failure = call_failure(calls, in.stopCount)) return realtime_trip_error(t, *failure);
      out.realtimeTripIndices.push_back(std::uint32_t(t));
      // Four calls make 3 segments; zero or one call makes none.
      contribution = calls.empty() ? 0 : calls.size() - 1;
    } else {
      contribution = in.tripStart[t + 1] - in.tripStart[t];
    }
    segments += contribution;
    // Tested after each trip, so the reported trip is the one whose segments crossed 2^31.
    if (segments >= kSegmentDomain) return realtime_trip_error(t, kSegmentDomainExceeded);
  }

  // segments is exactly the number the build pass appends, so the columns never reallocate.
  reserve_all(segments, out.departureSeconds, out.arrivalSeconds, out.fromStop, out.toStop, out.sequence,
              out.segmentTrip, out.segmentRun, out.continuityBreak, out.canBoard, out.canAlight);
  out.tripStart.reserve(trips + 1);
  std::uint64_t nextRun = 0;
  for (std::size_t t = 0; t < trips; ++t) {
    // Pushed for every trip, skipped ones included, so trip t owns [tripStart[t], tripStart[t+1]).
    // That range is empty when the trip is canceled or produces no segments.
    out.tripStart.push_back(std::uint32_t(out.departureSeconds.size()));
    if (in.canceled[t]) continue;
    if (replacementOf[t] != kNoReplacement) {
      const auto& calls = in.replacements[replacementOf[t]].stops;
      // A replacement with fewer than two calls yields no segment and takes no run number.
      if (calls.size() < 2) continue;
      // Segment k joins call k to call k+1. It takes the departure, boarding flag and sequence of
      // call k, and the arrival and alighting flag of call k+1.
      for (std::size_t k = 0; k + 1 < calls.size(); ++k) {
        const RealtimeCallInput& here = calls[k];
        const RealtimeCallInput& next = calls[k + 1];
        out.departureSeconds.push_back(std::uint32_t(here.departure));
        out.arrivalSeconds.push_back(std::uint32_t(next.arrival));
        out.fromStop.push_back(here.stop);
        out.toStop.push_back(next.stop);
        out.sequence.push_back(std::uint32_t(here.sequence));
        out.segmentTrip.push_back(std::uint32_t(t));
        out.segmentRun.push_back(std::uint32_t(nextRun));
        out.continuityBreak.push_back(0);
        out.canBoard.push_back(here.canBoard ? 1 : 0);
        out.canAlight.push_back(next.canAlight ? 1 : 0);
      }
      nextRun += 1;
    } else {
      const std::size_t begin = in.tripStart[t];
      const std::size_t end = in.tripStart[t + 1];
      // An empty base trip takes no run number.
      if (begin == end) continue;
      append_range(out.departureSeconds, in.departureSeconds, begin, end);
      append_range(out.arrivalSeconds, in.arrivalSeconds, begin, end);
      append_range(out.fromStop, in.fromStop, begin, end);
      append_range(out.toStop, in.toStop, begin, end);
      append_range(out.sequence, in.sequence, begin, end);
      append_range(out.continuityBreak, in.continuityBreak, begin, end);
      append_range(out.canBoard, in.canBoard, begin, end);
      append_range(out.canAlight, in.canAlight, begin, end);
      out.segmentTrip.insert(out.segmentTrip.end(), end - begin, std::uint32_t(t));
      // A new run wherever the base run changes or the trip breaks its continuity.
      std::uint64_t run = nextRun;
      out.segmentRun.push_back(std::uint32_t(run));
      for (std::size_t i = begin + 1; i < end; ++i) {
        if (in.segmentRun[i] != in.segmentRun[i - 1] || in.continuityBreak[i] == 1) ++run;
        out.segmentRun.push_back(std::uint32_t(run));
      }
      nextRun = run + 1;
    }
    // nextRun is one past the last run used, so runs stay below 2^29.
    if (nextRun >= kRunDomain) return realtime_trip_error(t, kRunDomainExceeded);
  }
  out.tripStart.push_back(std::uint32_t(out.departureSeconds.size()));

  // Rebuilt from the compiled columns against the same stopCount, so stop numbers are unchanged.
  auto departures = build_departure_index(in.stopCount, out.fromStop, out.departureSeconds, out.canBoard);
  if (!departures) return std::move(departures).error();
  out.departureOffset = std::move(departures->departureOffset);
  out.departureOrder = std::move(departures->departureOrder);
  // Both values fit in uint32 because of the domain limits checked above.
  out.runCount = std::uint32_t(nextRun);
  out.activeSegmentCount = std::uint32_t(segments);
  return out;
}

}  // namespace

CallError realtime_trip_error(std::uint64_t trip, std::string_view reason) {
  return CallError::invalid_arg("Invalid realtime timetable trip " + std::to_string(trip) + ": " +
                                std::string(reason) + ".");
}

// The lambda captures the by-value input by reference. guard_preparation_memory turns bad_alloc
// and length_error into a GenericFailure.
Result<RealtimeTimetableResult> compile_realtime_timetable(RealtimeTimetableInput input) {
  return guard_preparation_memory("Realtime timetable compilation", [&] { return compile(input); });
}

}  // namespace kesu::timetable
