// Matrix journey certification: one concrete journey per finite matrix cell, rebuilt from the
// timetable and checked against the cell's exact scan answer.
#pragma once

#include "common/call_error.h"
#include "timetable/kernel.h"
#include "timetable/query_records.h"

namespace kesu::timetable {

inline constexpr const char* kJourneyCapacityMessage = "Shared Matrix journey label capacity exceeded.";
inline constexpr const char* kJourneyDisagreesMessage = "Matrix journey disagrees with its exact scalar bound.";
inline constexpr const char* kJourneyInfeasibleMessage = "Matrix journey has an infeasible connection.";
inline constexpr const char* kJourneyMissingMessage = "Matrix scalar bound has no matching journey witness.";
inline constexpr std::size_t kMatrixJourneyLabelCapacity = 2000000;
// How far a journey may miss its cell, in seconds.
inline constexpr double kJourneyTolerance = 1e-7;

// Sets `matrix.journeys` (one per cell, row-major; none where the cell has no journey) for the
// final cells of `matrix`, and adds the searches and their work to its counters. Every finite
// cell gets a journey within kJourneyTolerance of it, or the call fails.
Result<void> certify_matrix_journeys(TimetableKernel& kernel, const TimetableMatrixQueryInput& query,
                                     TimetableMatrixQueryResult& matrix);

}  // namespace kesu::timetable
