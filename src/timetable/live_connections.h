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

// The same test on whole seconds, with a byte per run: a connection needs work when
// readySecond[boardStop] <= departure (some label can board there) or its run's byte is not 0. Both
// tables are small enough to mostly stay in the first-level cache. Each position is written
// with bit 31 set when it is boardable (positions stay below 2^31). Kept out of line: inlined
// into a scan it loses its registers to the scan's.
inline constexpr std::uint32_t kBoardableBit = 0x80000000u;
[[gnu::noinline]] inline std::uint32_t collect_ready_connections(const ConnectionFilter* filters,
                                                                 const std::uint32_t* readySecond,
                                                                 const std::uint8_t* runTags, std::uint32_t begin,
                                                                 std::uint32_t end, std::uint32_t departure,
                                                                 std::uint32_t* out) {
  std::uint32_t count = 0;
#pragma GCC unroll 4
  for (std::uint32_t position = begin; position < end; ++position) {
    const ConnectionFilter filter = filters[position];
    const auto boardable = std::uint32_t(readySecond[filter.boardStop] <= departure);
    out[count] = position | boardable << 31;
    count += std::uint32_t(runTags[filter.run] != 0) | boardable;
  }
  return count;
}

}  // namespace kesu::timetable
