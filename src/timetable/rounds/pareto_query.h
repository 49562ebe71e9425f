// The multi-criteria round query: given a candidate journey, search round by round (round r
// = journeys with r rides) for one that beats it, under the restriction its mode builds.
#pragma once

#include <optional>
#include <string>

#include "common/call_error.h"
#include "timetable/kernel.h"
#include "timetable/rounds/pareto_records.h"

namespace kesu::timetable {

// The kernel's round query. A failed query leaves the kernel usable.
Result<TimetableParetoQueryResult> route_pareto_round_csa(TimetableKernel& kernel, const TimetableParetoQueryInput& query);

// Whether the stored key of the last scalar scan describes this query's seeds and times, so
// that the scan's envelope bounds this query too.
bool same_envelope_query(const TimetableParetoQueryInput& query, const ScalarEnvelopeKey& key);

// The mode a query names (absent: anchor+both), or the unknown-mode error.
Result<RestrictionMode> parse_restriction_mode(const std::optional<std::string>& text);

}  // namespace kesu::timetable
