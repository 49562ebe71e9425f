// The one-to-many earliest-arrival connection scan: from seeded origin stops to many
// destinations (each a group of stops with final walks) at once, optionally capped by the
// number of boardings.
#pragma once

#include "common/call_error.h"
#include "timetable/kernel.h"
#include "timetable/query_records.h"

namespace kesu::timetable {

// The kernel's one-to-many query. A failed query leaves the kernel usable.
Result<TimetableManyQueryResult> route_many_csa(TimetableKernel& kernel, const TimetableManyQueryInput& query);
// The same on a record the call owns and drops.
Result<TimetableManyQueryResult> route_many_csa_owned(TimetableKernel& kernel, TimetableManyQueryInput query);

}  // namespace kesu::timetable
