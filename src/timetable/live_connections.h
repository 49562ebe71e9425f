// The first pass of both forward scans over a departure group without same-second feeding:
// which connections have anything to do, found without a branch per connection.
#pragma once

#include <cstdint>

#include "timetable/kernel.h"

namespace kesu::timetable {

// Writes to `out` the positions of [begin, end) whose run is stamped with `generation` or
// that can board from a stop some label is ready at by `departure` (readyAt[boardStop] <=
// departure) and returns how many. A random mix of live and dead connections costs no
// mispredicted branches.
inline std::uint32_t collect_live_connections(const ConnectionFilter* filters, const double* readyAt,
                                              const std::uint32_t* runStamp, std::uint32_t generation,
                                              std::uint32_t begin, std::uint32_t end, double departure,
                                              std::uint32_t* out) {
  std::uint32_t count = 0;
#pragma GCC unroll 2
  for (std::uint32_t position = begin; position < end; ++position) {
    const ConnectionFilter filter = filters[position];
    const auto active = std::uint32_t(runStamp[filter.run] == generation);
    const auto boardable = std::uint32_t(readyAt[filter.boardStop] <= departure);
    out[count] = position;
    count += active | boardable;
  }
  return count;
}

// The same test on whole seconds with a tag byte per run whose top bit says the run is not
// active: a connection needs work when readySecond[boardStop], masked to 0 for an active run,
// is at most the departure. One AND and one compare per connection, over tables small enough
// to mostly stay in the first-level cache. Kept out of line: inlined into a scan it loses its
// registers to the scan's.
[[gnu::noinline]] inline std::uint32_t collect_ready_connections(const ConnectionFilter* filters,
                                                                 const std::uint32_t* readySecond,
                                                                 const std::uint8_t* runTags, std::uint32_t begin,
                                                                 std::uint32_t end, std::uint32_t departure,
                                                                 std::uint32_t* out) {
  std::uint32_t count = 0;
#pragma GCC unroll 4
  for (std::uint32_t position = begin; position < end; ++position) {
    const ConnectionFilter filter = filters[position];
    const auto gate = std::uint32_t(std::int32_t(std::int8_t(runTags[filter.run])) >> 7);
    out[count] = position;
    count += (readySecond[filter.boardStop] & gate) <= departure;
  }
  return count;
}

}  // namespace kesu::timetable
