// Builds the resident kernel from a checked input: the scan order (segments by departure
// second, then segment number), the packed per-position connection arrays with their
// departure groups, the per-stop departure, transfer and alight indexes and the run table.
// Departure seconds fit 20 bits, so the scan order is a stable radix sort, not a comparison sort.
#include <algorithm>
#include <exception>
#include <new>
#include <stdexcept>

#include "timetable/kernel.h"
#include "timetable/timetable_validation.h"

namespace kesu::timetable {
namespace {

void release_columns(TimetableKernelInput& in) {
  in.departureSeconds.release();
  in.arrivalSeconds.release();
  in.fromStop.release();
  in.toStop.release();
  in.sequence.release();
  in.segmentTrip.release();
  in.segmentRun.release();
  in.continuityBreak.release();
  in.canBoard.release();
  in.canAlight.release();
  in.tripStart.release();
  in.departureOffset.release();
  in.departureOrder.release();
  in.transferOffset.release();
  in.transferTo.release();
  in.transferDuration.release();
  in.forbiddenSameStop.release();
  in.sameStopTransferMinimum.reset();
}

// Segment numbers ordered by (departure, segment number): a least-significant-digit radix sort
// on departure − earliest departure, one or two stable passes.
std::vector<std::uint32_t> scan_order(const Column<std::uint32_t>& departure) {
  const std::size_t n = departure.size();
  std::vector<std::uint32_t> order(n);
  if (n == 0) return order;
  const auto [lo, hi] = std::minmax_element(departure.begin(), departure.end());
  const std::uint32_t base = *lo;
  const std::uint32_t span = *hi - base;
  int bits = 0;
  while (bits < 32 && (span >> bits) != 0) ++bits;
  const int passes = bits <= 12 ? 1 : 2;
  const int digit = (bits + passes - 1) / passes;
  const std::uint32_t mask = (std::uint32_t(1) << digit) - 1;

  std::vector<std::uint32_t> from;
  if (passes == 2) from.resize(n);
  std::vector<std::uint32_t> count(std::size_t(mask) + 2);
  for (int pass = 0; pass < passes; ++pass) {
    const int shift = pass * digit;
    // The last pass writes `order`; with two passes the first writes `from`.
    std::vector<std::uint32_t>& out = pass + 1 == passes ? order : from;
    const bool identity = pass == 0;
    std::fill(count.begin(), count.end(), 0);
    for (std::size_t i = 0; i < n; ++i) ++count[((departure[i] - base) >> shift & mask) + 1];
    for (std::size_t d = 1; d < count.size(); ++d) count[d] += count[d - 1];
    for (std::size_t k = 0; k < n; ++k) {
      const std::uint32_t i = identity ? std::uint32_t(k) : from[k];
      out[count[(departure[i] - base) >> shift & mask]++] = i;
    }
  }
  return order;
}

// Segment i continues its run from a different stop than the one the previous segment reached.
bool stop_change(const TimetableKernelInput& in, std::size_t i) {
  return i > 0 && in.continuityBreak[i] == 0 && in.segmentRun[i - 1] == in.segmentRun[i] &&
         in.toStop[i - 1] != in.fromStop[i];
}

void build_connections(const TimetableKernelInput& in, TimetableKernel& k) {
  const std::size_t n = in.departureSeconds.size();
  const std::vector<std::uint32_t> order = scan_order(in.departureSeconds);
  k.connectionWords.resize(n);
  k.connectionArrivals.resize(n);
  k.connectionTrips.resize(n);
  for (std::size_t p = 0; p < n; ++p) {
    const std::uint32_t i = order[p];
    const std::uint32_t departure = in.departureSeconds[i];
    if (p == 0 || departure != k.departureGroupSeconds.back()) {
      k.departureGroupSeconds.push_back(departure);
      k.departureGroupStart.push_back(std::uint32_t(p));
      k.departureGroupFlags.push_back(0);
    }
    const bool change = stop_change(in, i);
    if (change || in.arrivalSeconds[i] == departure) k.departureGroupFlags.back() = 1;
    k.connectionWords[p] = ConnectionWord::make(in.fromStop[i], in.segmentRun[i], in.canBoard[i] != 0,
                                                in.canAlight[i] != 0, change);
    k.connectionArrivals[p] = {in.arrivalSeconds[i], in.toStop[i]};
    k.connectionTrips[p] = {in.segmentTrip[i], in.sequence[i], i > 0 ? in.sequence[i - 1] : 0};
  }
  k.departureGroupStart.push_back(std::uint32_t(n));
  k.departureGroupSeconds.shrink_to_fit();
  k.departureGroupStart.shrink_to_fit();
  k.departureGroupFlags.shrink_to_fit();
}

void build_stop_departures(const TimetableKernelInput& in, TimetableKernel& k) {
  k.stopDepartureOffset.assign(in.departureOffset.begin(), in.departureOffset.end());
  k.stopDepartures.resize(in.departureOrder.size());
  for (std::size_t e = 0; e < in.departureOrder.size(); ++e) {
    const std::uint32_t d = in.departureOrder[e];
    k.stopDepartures[e] = {in.departureSeconds[d], in.segmentRun[d]};
  }
}

void build_transfers(const TimetableKernelInput& in, TimetableKernel& k) {
  const std::size_t stops = in.stopCount;
  const std::size_t count = in.transferTo.size();
  k.transferOffset.assign(in.transferOffset.begin(), in.transferOffset.end());
  k.transfers.resize(count);
  for (std::size_t j = 0; j < count; ++j) k.transfers[j] = TransferWord::make(in.transferTo[j], in.transferDuration[j]);

  // Stable counting sort by target: sources ascending, each source's transfers in forward order.
  k.reverseTransferOffsets.assign(stops + 1, 0);
  for (std::size_t j = 0; j < count; ++j) ++k.reverseTransferOffsets[std::size_t(in.transferTo[j]) + 1];
  for (std::size_t s = 0; s < stops; ++s) k.reverseTransferOffsets[s + 1] += k.reverseTransferOffsets[s];
  std::vector<std::uint32_t> next(k.reverseTransferOffsets.begin(), k.reverseTransferOffsets.end() - 1);
  k.reverseTransfers.resize(count);
  for (std::size_t s = 0; s < stops; ++s) {
    for (std::size_t j = in.transferOffset[s]; j < in.transferOffset[s + 1]; ++j) {
      k.reverseTransfers[next[in.transferTo[j]]++] = TransferWord::make(StopId(s), in.transferDuration[j]);
    }
  }
}

void build_run_table(const TimetableKernelInput& in, TimetableKernel& k) {
  k.runFirstSegment.assign(in.runCount, kNone);
  k.runEndSegment.assign(in.runCount, 0);
  for (std::size_t i = 0; i < in.segmentRun.size(); ++i) {
    const std::uint32_t r = in.segmentRun[i];
    k.runFirstSegment[r] = std::min(k.runFirstSegment[r], std::uint32_t(i));
    k.runEndSegment[r] = std::uint32_t(i + 1);
  }
}

// Alight events per stop, ordered by (time, run, offset). Those three fields fill exactly 64 bits,
// so one integer key per event sorts them.
void build_alight_events(const TimetableKernelInput& in, TimetableKernel& k) {
  const std::size_t stops = in.stopCount;
  const std::size_t n = in.departureSeconds.size();
  auto key = [](std::uint32_t time, std::uint32_t run, std::uint64_t offset) {
    return std::uint64_t(time) << 44 | std::uint64_t(run) << 15 | offset;
  };

  k.alightOffsets.assign(stops + 1, 0);
  for (std::size_t i = 0; i < n; ++i) {
    if (in.canAlight[i] == 1) ++k.alightOffsets[std::size_t(in.toStop[i]) + 1];
    if (stop_change(in, i)) ++k.alightOffsets[std::size_t(in.fromStop[i]) + 1];
  }
  for (std::size_t s = 0; s < stops; ++s) k.alightOffsets[s + 1] += k.alightOffsets[s];

  std::vector<std::uint64_t> keys(k.alightOffsets[stops]);
  std::vector<std::uint32_t> next(k.alightOffsets.begin(), k.alightOffsets.end() - 1);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t r = in.segmentRun[i];
    const std::uint64_t offset = i - k.runFirstSegment[r];
    if (in.canAlight[i] == 1) keys[next[in.toStop[i]]++] = key(in.arrivalSeconds[i], r, offset);
    if (stop_change(in, i)) keys[next[in.fromStop[i]]++] = key(in.departureSeconds[i], r, offset - 1);
  }
  k.alightEvents.resize(keys.size());
  for (std::size_t s = 0; s < stops; ++s) {
    const auto first = keys.begin() + k.alightOffsets[s];
    const auto last = keys.begin() + k.alightOffsets[s + 1];
    std::sort(first, last);
  }
  for (std::size_t e = 0; e < keys.size(); ++e) {
    const std::uint64_t v = keys[e];
    k.alightEvents[e] = AlightEvent::make(std::uint32_t(v >> 44), RunId(v >> 15 & (kRunLimit - 1)),
                                          std::uint32_t(v & 0x7FFF));
  }
}

void keep_columns(TimetableKernelInput& in, TimetableKernel& k) {
  k.departureSeconds = std::move(in.departureSeconds);
  k.arrivalSeconds = std::move(in.arrivalSeconds);
  k.fromStop = std::move(in.fromStop);
  k.toStop = std::move(in.toStop);
  k.sequence = std::move(in.sequence);
  k.segmentTrip = std::move(in.segmentTrip);
  k.segmentRun = std::move(in.segmentRun);
  k.continuityBreak = std::move(in.continuityBreak);
  k.canBoard = std::move(in.canBoard);
  k.canAlight = std::move(in.canAlight);
  k.tripStart = std::move(in.tripStart);
  k.forbiddenSameStop = std::move(in.forbiddenSameStop);
}

Result<TimetableKernel> build_checked(TimetableKernelInput& in) {
  if (auto checked = check_timetable_kernel_input(in); !checked) return std::move(checked).error();

  TimetableKernel k;
  k.stopCount = in.stopCount;
  k.runCount = in.runCount;
  k.minimumTransferBufferSeconds = in.minimumTransferBufferSeconds.value_or(0);

  // Every run owns at least one segment, so more runs than segments means an empty run: no
  // need to allocate a run table for it.
  if (in.runCount > in.departureSeconds.size()) return CallError::generic(kEmptyRunMessage);
  build_run_table(in, k);
  if (auto checked = check_timetable_runs(in, k.runFirstSegment, k.runEndSegment); !checked) {
    return std::move(checked).error();
  }

  build_connections(in, k);
  build_stop_departures(in, k);
  build_transfers(in, k);
  build_alight_events(in, k);
  if (in.sameStopTransferMinimum) {
    k.sameStopTransferMinimum.assign(in.sameStopTransferMinimum->begin(), in.sameStopTransferMinimum->end());
  } else {
    k.sameStopTransferMinimum.assign(in.stopCount, 0);
  }
  const std::size_t trips = in.tripStart.size() - 1;
  new_scan_workspace(k, in.stopCount, in.runCount, trips);
  keep_columns(in, k);
  return k;
}

}  // namespace

Result<TimetableKernel> build_timetable_kernel(TimetableKernelInput input) {
  // Whatever happens, the input's columns are let go before this returns: the kept ones now
  // belong to the kernel, the others (and all of them on failure) are released here.
  auto result = [&]() -> Result<TimetableKernel> {
    try {
      return build_checked(input);
    } catch (const std::bad_alloc&) {
      return CallError::generic(kBuildMemoryMessage);
    } catch (const std::length_error&) {
      return CallError::generic(kBuildMemoryMessage);
    } catch (const std::exception&) {
      return CallError::generic(kBuildFailedMessage);
    }
  }();
  release_columns(input);
  return result;
}

bool TimetableKernel::columns_attached() const {
  return departureSeconds.still_attached() && arrivalSeconds.still_attached() && fromStop.still_attached() &&
         toStop.still_attached() && sequence.still_attached() && segmentTrip.still_attached() &&
         segmentRun.still_attached() && continuityBreak.still_attached() && canBoard.still_attached() &&
         canAlight.still_attached() && tripStart.still_attached() && forbiddenSameStop.still_attached();
}

Result<void> TimetableKernel::check_columns_attached() const {
  if (!columns_attached()) return CallError::generic(kDetachedMessage);
  return {};
}

std::size_t lower_bound_seconds(const std::vector<std::uint32_t>& seconds, double time) {
  return std::size_t(std::partition_point(seconds.begin(), seconds.end(),
                                          [time](std::uint32_t v) { return !(double(v) >= time); }) -
                     seconds.begin());
}

std::size_t upper_bound_seconds(const std::vector<std::uint32_t>& seconds, double time) {
  return std::size_t(std::partition_point(seconds.begin(), seconds.end(),
                                          [time](std::uint32_t v) { return !(double(v) > time); }) -
                     seconds.begin());
}

}  // namespace kesu::timetable
