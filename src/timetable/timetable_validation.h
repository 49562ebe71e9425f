// The checks a timetable must pass before the kernel is built on it: first the shape and
// ranges of every column (one message for all of them), then, once the run table exists,
// the runs themselves.
#pragma once

#include <cstdint>
#include <vector>

#include "timetable/kernel.h"

namespace kesu::timetable {

// Lengths, ranges, flags, trips, the departure index and the transfer index, in that order.
// Every failure is the inconsistency message.
Result<void> check_timetable_kernel_input(const TimetableKernelInput& input);

// The run checks, given the run table (runFirstSegment of kNone marks a run with no segment):
// no run is empty, then every run is a contiguous chronological block of one trip, then no run
// is too long. Each step looks at every run before the next step starts.
Result<void> check_timetable_runs(const TimetableKernelInput& input,
                                  const std::vector<std::uint32_t>& runFirstSegment,
                                  const std::vector<std::uint32_t>& runEndSegment);

}  // namespace kesu::timetable
