// Stop-group to stop-group time matrices: earliest arrivals row by row, or latest departures
// column by column, each answered by one of the kernel's scans, optionally with one certified
// journey per cell.
#pragma once

#include "common/call_error.h"
#include "timetable/kernel.h"
#include "timetable/query_records.h"

namespace kesu::timetable {

inline constexpr const char* kMatrixQueryMessage = "Ondu timetable matrix arrays or size are inconsistent.";
inline constexpr std::uint64_t kMaximumMatrixCells = 100000;

// The kernel's matrix query. A failing search or certification fails the whole call; the
// kernel stays usable.
Result<TimetableMatrixQueryResult> route_matrix_csa(TimetableKernel& kernel, const TimetableMatrixQueryInput& query);

}  // namespace kesu::timetable
