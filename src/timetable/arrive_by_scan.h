// Latest-departure (arrive-by) queries: the backward connection scan from one destination to
// one origin point or to many origin groups, optionally capped by the number of boardings.
#pragma once

#include "common/call_error.h"
#include "timetable/kernel.h"
#include "timetable/query_records.h"

namespace kesu::timetable {

inline constexpr const char* kArriveByQueryMessage = "Ondu arrive-by query arrays or bounds are inconsistent.";
inline constexpr const char* kArriveByManyQueryMessage =
    "Ondu arrive-by many-to-one query arrays or bounds are inconsistent.";
inline constexpr std::size_t kMaximumOriginGroups = 100000;

// The kernel's arrive-by query. A capped query without end transfers first tries the uncapped
// answer and confirms it with a forward query; otherwise the layered many-to-one scan
// answers. A failed query leaves the kernel usable.
Result<TimetableArriveByQueryResult> route_arrive_by_csa(TimetableKernel& kernel,
                                                         const TimetableArriveByQueryInput& query);
// The same on a record the call owns; its arrays move into the nested queries.
Result<TimetableArriveByQueryResult> route_arrive_by_csa_owned(TimetableKernel& kernel,
                                                               TimetableArriveByQueryInput query);

// Latest departures of many origin groups towards one destination.
Result<TimetableArriveByManyQueryResult> route_arrive_by_many_csa(TimetableKernel& kernel,
                                                                  const TimetableArriveByManyQueryInput& query);
Result<TimetableArriveByManyQueryResult> route_arrive_by_many_csa_owned(TimetableKernel& kernel,
                                                                        TimetableArriveByManyQueryInput query);

}  // namespace kesu::timetable
