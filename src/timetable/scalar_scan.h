// The earliest-arrival connection scan from seeded origin stops to seeded destination
// stops, with its journey chain.
#pragma once

#include <cstdint>
#include <vector>

#include "common/call_error.h"
#include "timetable/kernel.h"
#include "timetable/query_records.h"

namespace kesu::timetable {

// The kernel's earliest-arrival query. A failed query leaves the kernel usable.
Result<TimetableQueryResult> route_scalar_csa(TimetableKernel& kernel, const TimetableQueryInput& query);
// The same on a record the call owns and drops.
Result<TimetableQueryResult> route_scalar_csa_owned(TimetableKernel& kernel, TimetableQueryInput query);
// The uncapped scan without the chain rebuild (empty chain columns, chainNs 0); the
// query's maximumBoardings is ignored. Validation as route_scalar_csa.
Result<TimetableQueryResult> route_scalar_csa_nested(TimetableKernel& kernel, const TimetableQueryInput& query);

// The query checks that do not depend on the boarding cap.
Result<void> validate_scalar_query(const TimetableKernel& kernel, const TimetableQueryInput& query);

// Earliest departure listed at any origin stop at or after the departure plus that
// origin's walk; +infinity when none.
double earliest_boarding_departure(const std::vector<std::uint32_t>& stopDepartureOffset,
                                   const std::vector<StopDeparture>& stopDepartures,
                                   const std::vector<std::uint32_t>& originStops,
                                   const std::vector<double>& originWalkSeconds, double departure);

}  // namespace kesu::timetable
