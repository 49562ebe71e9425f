// Checks of a timetable kernel input. The scans trust every stop, trip, run and segment
// number they read from the kept columns, so everything an index is taken from is checked
// here once. All sizes are compared in 64 bits: stopCount + 1 must not wrap.
#include "timetable/timetable_validation.h"

#include <algorithm>
#include <cstddef>

namespace kesu::timetable {
namespace {

CallError inconsistent() { return CallError::generic(kInconsistentMessage); }

template <class T>
bool all_below(const Column<T>& column, std::uint64_t limit) {
  return std::all_of(column.begin(), column.end(), [limit](T v) { return std::uint64_t(v) < limit; });
}

bool all_flags(const Column<std::uint8_t>& column) {
  return std::all_of(column.begin(), column.end(), [](std::uint8_t v) { return v <= 1; });
}

// Starts at 0, ends at `end`, never decreases.
bool is_offset_column(const Column<std::uint32_t>& offsets, std::uint64_t end) {
  if (offsets.empty() || offsets[0] != 0 || offsets[offsets.size() - 1] != end) return false;
  return std::is_sorted(offsets.begin(), offsets.end());
}

bool lengths_ok(const TimetableKernelInput& in, std::uint64_t segments) {
  return in.arrivalSeconds.size() == segments && in.fromStop.size() == segments &&
         in.toStop.size() == segments && in.sequence.size() == segments &&
         in.segmentTrip.size() == segments && in.segmentRun.size() == segments &&
         in.continuityBreak.size() == segments && in.canBoard.size() == segments &&
         in.canAlight.size() == segments;
}

bool trips_ok(const TimetableKernelInput& in, std::uint64_t segments) {
  const auto& start = in.tripStart;
  if (!is_offset_column(start, segments)) return false;
  for (std::size_t t = 0; t + 1 < start.size(); ++t) {
    for (std::uint64_t i = start[t]; i < start[t + 1]; ++i) {
      if (in.segmentTrip[i] != t) return false;
    }
  }
  return true;
}

bool departure_index_ok(const TimetableKernelInput& in, std::uint64_t stops, std::uint64_t segments) {
  const auto& offset = in.departureOffset;
  const auto& order = in.departureOrder;
  if (offset.size() != stops + 1) return false;
  const auto boardable = std::uint64_t(std::count(in.canBoard.begin(), in.canBoard.end(), std::uint8_t{1}));
  if (order.size() != boardable) return false;
  if (!is_offset_column(offset, order.size())) return false;
  std::vector<std::uint64_t> named((segments + 63) / 64, 0);
  for (std::uint64_t s = 0; s < stops; ++s) {
    for (std::uint64_t k = offset[s]; k < offset[s + 1]; ++k) {
      const std::uint64_t d = order[k];
      if (d >= segments) return false;
      std::uint64_t& word = named[d / 64];
      const std::uint64_t bit = std::uint64_t(1) << (d % 64);
      if (word & bit) return false;
      word |= bit;
      if (in.fromStop[d] != s || in.canBoard[d] != 1) return false;
      if (k > offset[s] && in.departureSeconds[d] < in.departureSeconds[order[k - 1]]) return false;
    }
  }
  // As many entries as boardable segments, each a distinct boardable one: all of them are named.
  return true;
}

bool transfer_index_ok(const TimetableKernelInput& in, std::uint64_t stops) {
  if (in.transferOffset.size() != stops + 1) return false;
  if (in.transferTo.size() != in.transferDuration.size()) return false;
  if (!is_offset_column(in.transferOffset, in.transferTo.size())) return false;
  return all_below(in.transferTo, stops);
}

}  // namespace

Result<void> check_timetable_kernel_input(const TimetableKernelInput& in) {
  const std::uint64_t stops = in.stopCount;
  const std::uint64_t runs = in.runCount;
  const std::uint64_t segments = in.departureSeconds.size();
  const std::uint64_t trips = in.tripStart.empty() ? 0 : in.tripStart.size() - 1;

  // Slot numbers (stop * 8 + phase) must fit 32 bits.
  if (stops < 1 || stops >= kStopLimit) return inconsistent();
  // Counts.
  if ((runs == 0) != (segments == 0) || runs >= kRunLimit || segments >= kSegmentLimit) return inconsistent();
  // Lengths.
  if (!lengths_ok(in, segments)) return inconsistent();
  if (in.forbiddenSameStop.size() != stops) return inconsistent();
  if (in.sameStopTransferMinimum && in.sameStopTransferMinimum->size() != stops) return inconsistent();
  // Ranges.
  if (!all_below(in.fromStop, stops) || !all_below(in.toStop, stops)) return inconsistent();
  if (!all_below(in.segmentTrip, trips)) return inconsistent();
  if (!all_below(in.segmentRun, runs)) return inconsistent();
  // Times fit 20 bits.
  if (!all_below(in.departureSeconds, std::uint64_t(kMaxSeconds) + 1) ||
      !all_below(in.arrivalSeconds, std::uint64_t(kMaxSeconds) + 1)) {
    return inconsistent();
  }
  // No negative ride, flag bytes (transfer targets are checked with their index below).
  // forbiddenSameStop is a flag column like the others: the scans test it as 0 or 1 and must
  // agree on what any other byte means.
  for (std::uint64_t i = 0; i < segments; ++i) {
    if (in.arrivalSeconds[i] < in.departureSeconds[i]) return inconsistent();
  }
  if (!all_flags(in.continuityBreak) || !all_flags(in.canBoard) || !all_flags(in.canAlight) ||
      !all_flags(in.forbiddenSameStop)) {
    return inconsistent();
  }
  if (!trips_ok(in, segments)) return inconsistent();
  if (!departure_index_ok(in, stops, segments)) return inconsistent();
  if (!transfer_index_ok(in, stops)) return inconsistent();
  return {};
}

Result<void> check_timetable_runs(const TimetableKernelInput& in,
                                  const std::vector<std::uint32_t>& runFirstSegment,
                                  const std::vector<std::uint32_t>& runEndSegment) {
  const std::size_t runs = runFirstSegment.size();
  for (std::size_t r = 0; r < runs; ++r) {
    if (runFirstSegment[r] == kNone) return CallError::generic(kEmptyRunMessage);
  }
  // A run that passes is the only owner of its range, so the ranges walked are disjoint and
  // the whole check is linear.
  for (std::size_t r = 0; r < runs; ++r) {
    const std::uint64_t first = runFirstSegment[r];
    const std::uint64_t end = runEndSegment[r];
    for (std::uint64_t i = first; i < end; ++i) {
      if (in.segmentRun[i] != r) return CallError::generic(kRunShapeMessage);
      if (i == first) continue;
      if (in.segmentTrip[i] != in.segmentTrip[i - 1] || in.continuityBreak[i] != 0 ||
          in.sequence[i] <= in.sequence[i - 1] || in.departureSeconds[i] < in.arrivalSeconds[i - 1]) {
        return CallError::generic(kRunShapeMessage);
      }
    }
  }
  for (std::size_t r = 0; r < runs; ++r) {
    if (std::uint64_t(runEndSegment[r]) - runFirstSegment[r] > kMaxRunSegments) {
      return CallError::generic(kLongRunMessage);
    }
  }
  return {};
}

}  // namespace kesu::timetable
