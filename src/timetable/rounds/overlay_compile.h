// The first half of the frequency-overlay query: every check of the overlay and of the query,
// in order, and the expansion of each direction's service into overlay runs and connections.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/call_error.h"
#include "timetable/rounds/overlay_records.h"

namespace kesu::timetable {

// A time of the overlay as whole seconds (half away from zero), or the error naming `label`.
Result<std::uint32_t> check_overlay_time(const char* label, double value);

// Checks the overlay and expands it. Nothing of the kernel is changed.
Result<CompiledOverlay> compile_overlay(const TimetableKernel& kernel, const TimetableOverlayManyQueryInput& query);

// The query checks that follow the compilation (destinations, seeds, bounds, candidate ids).
Result<void> validate_overlay_query(const TimetableKernel& kernel, const TimetableOverlayManyQueryInput& query,
                                    std::uint64_t stopTotal);

// First index of the sorted connections whose departure, as f64, is >= time (or their count).
std::size_t find_overlay_departure(const std::vector<OverlayConnection>& connections, double time);

}  // namespace kesu::timetable
