// Timetables for the kernel tests, written as plain vectors: a list of segments and transfers
// from which the trip, departure and transfer indexes are derived, so a test can build a valid
// input and then change one column.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <vector>

#include "timetable/kernel.h"

namespace kesu::timetable::testing {

struct Segment {
  std::uint32_t departure, arrival, from, to, sequence, trip, run;
  std::uint8_t continuityBreak = 0, canBoard = 1, canAlight = 1;
};

struct Transfer {
  std::uint32_t from, to, seconds;
};

// Every column of a kernel input as a vector.
struct RawTimetable {
  std::uint32_t stopCount = 0;
  std::uint32_t runCount = 0;
  std::vector<std::uint32_t> departureSeconds, arrivalSeconds, fromStop, toStop, sequence, segmentTrip, segmentRun;
  std::vector<std::uint8_t> continuityBreak, canBoard, canAlight;
  std::vector<std::uint32_t> tripStart, departureOffset, departureOrder, transferOffset, transferTo, transferDuration;
  std::vector<std::uint8_t> forbiddenSameStop;
  std::optional<std::vector<std::uint32_t>> sameStopTransferMinimum;
  std::optional<std::uint32_t> minimumTransferBufferSeconds;

  TimetableKernelInput input() const {
    TimetableKernelInput in;
    in.stopCount = stopCount;
    in.runCount = runCount;
    in.departureSeconds = Column<std::uint32_t>::owned(departureSeconds);
    in.arrivalSeconds = Column<std::uint32_t>::owned(arrivalSeconds);
    in.fromStop = Column<std::uint32_t>::owned(fromStop);
    in.toStop = Column<std::uint32_t>::owned(toStop);
    in.sequence = Column<std::uint32_t>::owned(sequence);
    in.segmentTrip = Column<std::uint32_t>::owned(segmentTrip);
    in.segmentRun = Column<std::uint32_t>::owned(segmentRun);
    in.continuityBreak = Column<std::uint8_t>::owned(continuityBreak);
    in.canBoard = Column<std::uint8_t>::owned(canBoard);
    in.canAlight = Column<std::uint8_t>::owned(canAlight);
    in.tripStart = Column<std::uint32_t>::owned(tripStart);
    in.departureOffset = Column<std::uint32_t>::owned(departureOffset);
    in.departureOrder = Column<std::uint32_t>::owned(departureOrder);
    in.transferOffset = Column<std::uint32_t>::owned(transferOffset);
    in.transferTo = Column<std::uint32_t>::owned(transferTo);
    in.transferDuration = Column<std::uint32_t>::owned(transferDuration);
    in.forbiddenSameStop = Column<std::uint8_t>::owned(forbiddenSameStop);
    if (sameStopTransferMinimum) in.sameStopTransferMinimum = Column<std::uint32_t>::owned(*sameStopTransferMinimum);
    in.minimumTransferBufferSeconds = minimumTransferBufferSeconds;
    return in;
  }
};

// Segments must be given grouped by trip, trips ascending; runs and trips are counted from the
// highest number used.
inline RawTimetable make_timetable(std::uint32_t stops, const std::vector<Segment>& segments,
                                   const std::vector<Transfer>& transfers = {}) {
  RawTimetable t;
  t.stopCount = stops;
  std::uint32_t trips = 0;
  for (const Segment& s : segments) {
    t.departureSeconds.push_back(s.departure);
    t.arrivalSeconds.push_back(s.arrival);
    t.fromStop.push_back(s.from);
    t.toStop.push_back(s.to);
    t.sequence.push_back(s.sequence);
    t.segmentTrip.push_back(s.trip);
    t.segmentRun.push_back(s.run);
    t.continuityBreak.push_back(s.continuityBreak);
    t.canBoard.push_back(s.canBoard);
    t.canAlight.push_back(s.canAlight);
    t.runCount = std::max(t.runCount, s.run + 1);
    trips = std::max(trips, s.trip + 1);
  }
  t.tripStart.assign(trips + 1, 0);
  for (const Segment& s : segments) ++t.tripStart[s.trip + 1];
  std::partial_sum(t.tripStart.begin(), t.tripStart.end(), t.tripStart.begin());

  std::vector<std::uint32_t> boardable;
  for (std::uint32_t i = 0; i < segments.size(); ++i) {
    if (segments[i].canBoard == 1) boardable.push_back(i);
  }
  std::stable_sort(boardable.begin(), boardable.end(), [&](std::uint32_t a, std::uint32_t b) {
    return std::pair(segments[a].from, segments[a].departure) < std::pair(segments[b].from, segments[b].departure);
  });
  t.departureOrder = boardable;
  t.departureOffset.assign(stops + 1, 0);
  for (std::uint32_t d : boardable) ++t.departureOffset[segments[d].from + 1];
  std::partial_sum(t.departureOffset.begin(), t.departureOffset.end(), t.departureOffset.begin());

  std::vector<Transfer> byStop = transfers;
  std::stable_sort(byStop.begin(), byStop.end(), [](const Transfer& a, const Transfer& b) { return a.from < b.from; });
  t.transferOffset.assign(stops + 1, 0);
  for (const Transfer& x : byStop) {
    ++t.transferOffset[x.from + 1];
    t.transferTo.push_back(x.to);
    t.transferDuration.push_back(x.seconds);
  }
  std::partial_sum(t.transferOffset.begin(), t.transferOffset.end(), t.transferOffset.begin());
  t.forbiddenSameStop.assign(stops, 0);
  return t;
}

// The kernel of a timetable the test expects to be valid; a rejected one fails the test.
inline TimetableKernel build(const RawTimetable& raw) {
  auto built = build_timetable_kernel(raw.input());
  if (!built.ok()) throw std::runtime_error(built.error().message);
  return std::move(built).value();
}

// Six stops. Run 0 (trip 0) jumps from stop 1 to stop 2 between its segments and may not be
// left at stop 1; run 2 (trip 1) starts with a zero-duration hop; run 1 (trip 2) reaches stop 3
// at the same second as run 0.
inline std::vector<Segment> small_segments() {
  return {
      {100, 160, 0, 1, 1, 0, 0, 0, 1, 0},
      {160, 220, 2, 3, 2, 0, 0},
      {100, 100, 3, 4, 1, 1, 2},
      {130, 200, 4, 5, 3, 1, 2},
      {160, 220, 1, 3, 10, 2, 1},
  };
}
inline std::vector<Transfer> small_transfers() { return {{0, 2, 30}, {0, 2, 5}, {1, 2, 10}, {3, 0, 40}}; }
inline RawTimetable small_timetable() { return make_timetable(6, small_segments(), small_transfers()); }

// One trip, one run of `length` segments shuttling between stops 0 and 1.
inline RawTimetable long_run(std::uint32_t length) {
  std::vector<Segment> segments;
  for (std::uint32_t i = 0; i < length; ++i) segments.push_back({i, i, i % 2, (i + 1) % 2, i, 0, 0});
  return make_timetable(2, segments);
}

// Leaves the process `room` bytes of address space beyond what it has mapped, so that a larger
// allocation fails. For tests that run in a child process, and not under the address sanitizer,
// which reserves the address space itself.
inline void limit_address_space(std::size_t room) {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  statm >> pages;
  const rlimit limit{pages * 4096 + room, RLIM_INFINITY};
  setrlimit(RLIMIT_AS, &limit);
}

}  // namespace kesu::timetable::testing
