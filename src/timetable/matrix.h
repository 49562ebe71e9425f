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

// What one matrix may scan. Each row (arrive-by: column) is a search of its own, and rebuilding
// journeys rides the timetable again from each, so the work grows with the rows times the
// departures between the departure and the horizon: 100,000 one-stop rows over a whole day
// (a request of 1.5 MB) asked for 14 billion departures, a minute and a half. Once the searches
// and the journeys' rides have scanned more than this, the matrix starts no further one.
inline constexpr double kMaximumMatrixScannedDepartures = 536870912;  // 2^29
inline constexpr const char* kMatrixScanMessage = "Ondu timetable matrix scans more than 536870912 departures.";

// Fails with kMatrixScanMessage once the matrix's searches have scanned past the bound.
inline Result<void> check_matrix_scans(const TimetableMatrixQueryResult& matrix) {
  if (matrix.scannedDepartures > kMaximumMatrixScannedDepartures) return CallError::generic(kMatrixScanMessage);
  return {};
}

// The kernel's matrix query. A failing search or certification fails the whole call; the
// kernel stays usable.
Result<TimetableMatrixQueryResult> route_matrix_csa(TimetableKernel& kernel, const TimetableMatrixQueryInput& query);

}  // namespace kesu::timetable
