// Builds the resident kernel from a checked input: the scan order (segments by departure
// second, then segment number), the packed per-position connection arrays with their
// departure groups, the per-stop departure, transfer and alight indexes and the run table.
// Departure seconds fit 20 bits, so the scan order comes from counting, not from comparing.
#include <algorithm>
#include <exception>
#include <new>
#include <stdexcept>
#include <type_traits>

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

// Segment i continues its run from a different stop than the one the previous segment reached.
std::vector<std::uint8_t> stop_changes(const TimetableKernelInput& in) {
  const std::size_t n = in.departureSeconds.size();
  std::vector<std::uint8_t> change(n, 0);
  for (std::size_t i = 1; i < n; ++i) {
    change[i] = in.continuityBreak[i] == 0 && in.segmentRun[i - 1] == in.segmentRun[i] &&
                in.toStop[i - 1] != in.fromStop[i];
  }
  return change;
}

// Writes segments to scan positions. Plain pointers, so the loops keep them in registers.
struct Placer {
  const std::uint32_t *departure, *arrival, *from, *to, *sequence, *trip, *run;
  const std::uint8_t *board, *alight, *change;
  ConnectionWord* words;
  ConnectionArrival* arrivals;
  ConnectionTrip* trips;

  Placer(const TimetableKernelInput& in, const std::vector<std::uint8_t>& stopChange, TimetableKernel& k)
      : departure(in.departureSeconds.data()), arrival(in.arrivalSeconds.data()), from(in.fromStop.data()),
        to(in.toStop.data()), sequence(in.sequence.data()), trip(in.segmentTrip.data()), run(in.segmentRun.data()),
        board(in.canBoard.data()), alight(in.canAlight.data()), change(stopChange.data()),
        words(k.connectionWords.data()), arrivals(k.connectionArrivals.data()), trips(k.connectionTrips.data()) {}

  // Writes segment i at position p; true when it flags its departure group.
  bool operator()(std::size_t i, std::size_t p) const {
    const bool jump = change[i] != 0;
    words[p] = ConnectionWord::make(from[i], run[i], board[i] != 0, alight[i] != 0, jump);
    arrivals[p] = {arrival[i], to[i]};
    trips[p] = {trip[i], sequence[i], i > 0 ? sequence[i - 1] : 0};
    return jump || arrival[i] == departure[i];
  }
};

// Departure seconds that are dense compared with the segments: one counting sort gives every
// segment its position, and the segments are then read in order and written to their places.
void place_by_counting(const TimetableKernelInput& in, const std::vector<std::uint8_t>& change, std::uint32_t base,
                       std::uint32_t span, TimetableKernel& k, std::vector<std::uint32_t>& order) {
  const std::size_t n = in.departureSeconds.size();
  std::vector<std::uint32_t> cursor(std::size_t(span) + 1, 0);
  for (std::size_t i = 0; i < n; ++i) ++cursor[in.departureSeconds[i] - base];
  std::vector<std::uint32_t> group(std::size_t(span) + 1, 0);
  std::uint32_t next = 0;
  for (std::uint32_t d = 0; d <= span; ++d) {
    const std::uint32_t count = cursor[d];
    cursor[d] = next;
    if (count == 0) continue;
    group[d] = std::uint32_t(k.departureGroupSeconds.size());
    k.departureGroupSeconds.push_back(base + d);
    k.departureGroupStart.push_back(next);
    next += count;
  }
  k.departureGroupFlags.assign(k.departureGroupSeconds.size(), 0);
  const Placer place(in, change, k);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t d = place.departure[i] - base;
    const std::uint32_t p = cursor[d]++;
    order[p] = std::uint32_t(i);
    if (place(i, p)) k.departureGroupFlags[group[d]] = 1;
  }
}

// Departure seconds spread thinly: a stable two-pass radix sort on 20 bits gives the scan
// order, and the segments are gathered position by position.
void place_by_radix(const TimetableKernelInput& in, const std::vector<std::uint8_t>& change, std::uint32_t base,
                    TimetableKernel& k, std::vector<std::uint32_t>& order) {
  const std::size_t n = in.departureSeconds.size();
  constexpr int kDigit = 10;
  constexpr std::uint32_t kMask = (1u << kDigit) - 1;
  std::vector<std::uint32_t> first(n);
  std::vector<std::uint32_t> count(kMask + 2);
  for (int pass = 0; pass < 2; ++pass) {
    const int shift = pass * kDigit;
    std::vector<std::uint32_t>& out = pass == 0 ? first : order;
    std::fill(count.begin(), count.end(), 0);
    for (std::size_t i = 0; i < n; ++i) ++count[((in.departureSeconds[i] - base) >> shift & kMask) + 1];
    for (std::size_t d = 1; d < count.size(); ++d) count[d] += count[d - 1];
    for (std::size_t j = 0; j < n; ++j) {
      const std::uint32_t i = pass == 0 ? std::uint32_t(j) : first[j];
      out[count[(in.departureSeconds[i] - base) >> shift & kMask]++] = i;
    }
  }
  const Placer place(in, change, k);
  for (std::size_t p = 0; p < n; ++p) {
    const std::uint32_t i = order[p];
    const std::uint32_t departure = place.departure[i];
    if (p == 0 || departure != k.departureGroupSeconds.back()) {
      k.departureGroupSeconds.push_back(departure);
      k.departureGroupStart.push_back(std::uint32_t(p));
      k.departureGroupFlags.push_back(0);
    }
    if (place(i, p)) k.departureGroupFlags.back() = 1;
  }
}

// The scan order is (departure, segment number); departure seconds fit 20 bits, so it comes
// from counting, never from comparing. Returns the segment at each position.
std::vector<std::uint32_t> build_connections(const TimetableKernelInput& in, const std::vector<std::uint8_t>& change,
                                             TimetableKernel& k) {
  const std::size_t n = in.departureSeconds.size();
  std::vector<std::uint32_t> order(n);
  k.connectionWords.resize(n);
  k.connectionArrivals.resize(n);
  k.connectionTrips.resize(n);
  if (n > 0) {
    const auto [lo, hi] = std::minmax_element(in.departureSeconds.begin(), in.departureSeconds.end());
    const std::uint32_t span = *hi - *lo;
    if (span <= 4 * n + 4096) {
      place_by_counting(in, change, *lo, span, k, order);
    } else {
      place_by_radix(in, change, *lo, k, order);
    }
  }
  k.departureGroupStart.push_back(std::uint32_t(n));
  k.departureGroupSeconds.shrink_to_fit();
  k.departureGroupStart.shrink_to_fit();
  k.departureGroupFlags.shrink_to_fit();
  k.connectionFilters.resize(n);
  for (std::size_t p = 0; p < n; ++p) {
    const ConnectionWord w = k.connectionWords[p];
    k.connectionFilters[p] = {w.can_board() ? w.from_stop() : in.stopCount, w.run()};
  }
  return order;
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

// Insertion sort for ranges that are nearly in order; past a linear number of moves it hands
// the range to std::sort, so a hostile order costs O(n log n), not O(n²).
void sort_nearly_sorted(std::uint64_t* first, std::uint64_t* last) {
  std::size_t budget = 4 * std::size_t(last - first) + 64;
  for (std::uint64_t* it = first + 1; it < last; ++it) {
    const std::uint64_t v = *it;
    std::uint64_t* j = it;
    for (; j > first && *(j - 1) > v; --j) {
      *j = *(j - 1);
      if (--budget == 0) {
        *(j - 1) = v;  // the range stays a permutation of its values
        std::sort(first, last);
        return;
      }
    }
    *j = v;
  }
}

// Alight events per stop, ordered by (time, run, offset). Those three fields fill exactly 64 bits,
// so one integer key per event sorts them. The events are gathered in scan order, which is
// nearly time order at every stop, so each stop's list needs little sorting.
void build_alight_events(const TimetableKernelInput& in, const std::vector<std::uint32_t>& order,
                         TimetableKernel& k) {
  const std::size_t stops = in.stopCount;
  auto key = [](std::uint32_t time, std::uint32_t run, std::uint64_t offset) {
    return std::uint64_t(time) << 44 | std::uint64_t(run) << 15 | offset;
  };

  k.alightOffsets.assign(stops + 1, 0);
  for (std::size_t p = 0; p < k.connectionWords.size(); ++p) {
    const ConnectionWord w = k.connectionWords[p];
    if (w.can_alight()) ++k.alightOffsets[std::size_t(k.connectionArrivals[p].toStop) + 1];
    if (w.stop_change()) ++k.alightOffsets[std::size_t(w.from_stop()) + 1];
  }
  for (std::size_t s = 0; s < stops; ++s) k.alightOffsets[s + 1] += k.alightOffsets[s];

  k.alightEvents.resize(k.alightOffsets[stops]);
  // Built in place: first the sort keys, then the packed words.
  static_assert(sizeof(AlightEvent) == sizeof(std::uint64_t) && std::is_standard_layout_v<AlightEvent>);
  auto* keys = reinterpret_cast<std::uint64_t*>(k.alightEvents.data());
  std::vector<std::uint32_t> next(k.alightOffsets.begin(), k.alightOffsets.end() - 1);
  for (std::size_t g = 0; g < k.group_count(); ++g) {
    const std::uint32_t departure = k.departureGroupSeconds[g];
    for (std::size_t p = k.departureGroupStart[g]; p < k.departureGroupStart[g + 1]; ++p) {
      const ConnectionWord w = k.connectionWords[p];
      const RunId r = w.run();
      const std::uint64_t offset = order[p] - k.runFirstSegment[r];
      if (w.can_alight()) {
        const ConnectionArrival a = k.connectionArrivals[p];
        keys[next[a.toStop]++] = key(a.arrival, r, offset);
      }
      if (w.stop_change()) keys[next[w.from_stop()]++] = key(departure, r, offset - 1);
    }
  }
  for (std::size_t s = 0; s < stops; ++s) sort_nearly_sorted(keys + k.alightOffsets[s], keys + k.alightOffsets[s + 1]);
  for (AlightEvent& e : k.alightEvents) {
    const std::uint64_t v = e.bits;
    e = AlightEvent::make(std::uint32_t(v >> 44), RunId(v >> 15 & (kRunLimit - 1)), std::uint32_t(v & 0x7FFF));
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

  const std::vector<std::uint8_t> change = stop_changes(in);
  {
    const std::vector<std::uint32_t> order = build_connections(in, change, k);
    build_alight_events(in, order, k);
  }
  build_stop_departures(in, k);
  build_transfers(in, k);
  if (in.sameStopTransferMinimum) {
    k.sameStopTransferMinimum.assign(in.sameStopTransferMinimum->begin(), in.sameStopTransferMinimum->end());
  } else {
    k.sameStopTransferMinimum.assign(in.stopCount, 0);
  }
  const std::size_t trips = in.tripStart.size() - 1;
  keep_columns(in, k);  // the workspaces copy per-stop flags from the kept columns
  new_scan_workspace(k, in.stopCount, in.runCount, trips);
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
