// The route document ("kesu.route.v1"): the primary journey labelled with the request's
// endpoints, the not-found outcome, the inferred-station warning, the published alternative
// search, the distinct alternative journeys, and the clock date stamped on every journey.
#pragma once

#include "output/public_document.h"

namespace kesu::output {

// The route members of an envelope.
void add_route_members(Value& document, const DocumentSource& source);

// Stamps the clock date on the journey and the alternatives; the last finishing step, after
// numbers are integralised.
void stamp_clock_dates(Value& document, const DocumentSource& source);

}  // namespace kesu::output
