// The earliest-arrival query capped by a number of rides: the uncapped scan, when its answer
// rides too often a one-to-many scan in boarding layers for the capped arrival, and a round
// query as the exact witness that finds a journey with that arrival and supplies its chain.
#pragma once

#include <cstdint>

#include "common/call_error.h"
#include "timetable/kernel.h"
#include "timetable/query_records.h"

namespace kesu::timetable {

inline constexpr const char* kCappedWitnessMessage = "Capped timetable arrival has no matching exact journey witness.";

// The capped road of a query that passed validation, with `cap` (1 to 32) from its
// maximumBoardings; `start` is when the query began.
Result<TimetableQueryResult> route_capped_scalar(TimetableKernel& kernel, const TimetableQueryInput& query,
                                                 std::uint32_t cap, QueryClock::time_point start);

}  // namespace kesu::timetable
