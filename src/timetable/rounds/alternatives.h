// Alternative journeys beside a known best one: every journey not dominated in (arrival,
// boardings, walking) within the arrival slack ("pareto"), or journeys by arrival, then
// boardings, then walking, one per sequence of ridden trips ("ranked").
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/call_error.h"
#include "timetable/kernel.h"
#include "timetable/rounds/pareto_records.h"

namespace kesu::timetable {

// The kernel's alternatives query: a round query with alternatives collection switched on.
Result<TimetableParetoQueryResult> route_alternatives_csa(TimetableKernel& kernel,
                                                          const TimetableAlternativeQueryInput& query);

// The round query record route_alternatives_csa runs (before any rerun).
TimetableParetoQueryInput alternative_pareto_query(const TimetableAlternativeQueryInput& query);

// Gathers the alternatives of the round query that just ended on this kernel (its label
// store, candidate list and destination table).
std::vector<TimetableAlternativeJourney> collect_round_alternatives(const TimetableKernel& kernel,
                                                                    const RoundBestState& best,
                                                                    std::uint32_t destinationGeneration,
                                                                    std::optional<std::uint32_t> limit,
                                                                    double deadline);

}  // namespace kesu::timetable
