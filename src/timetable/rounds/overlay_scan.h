// The frequency-overlay query: the one-to-many earliest-arrival scan over the kernel's
// timetable plus a headway overlay compiled for the call, with the best journey's chain and,
// on request, its quality measure.
#pragma once

#include "common/call_error.h"
#include "timetable/kernel.h"
#include "timetable/rounds/overlay_records.h"

namespace kesu::timetable {

// The kernel's overlay query. A failed query leaves the kernel usable.
Result<TimetableOverlayManyQueryResult> route_overlay_many_csa(TimetableKernel& kernel,
                                                               const TimetableOverlayManyQueryInput& query);

}  // namespace kesu::timetable
