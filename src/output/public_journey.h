// The public form of a journey and of its legs, as every public document shows them, made
// from the engine journeys (JSON objects) that the host builds from kernel results.
//
// Formatting never fails: a missing or malformed engine field gives null or leaves a key
// out, and a journey that cannot be placed in time (no departure or arrival, or status
// "blocked") gives null. The engine values are taken mutable only because a leg's polyline
// is moved, not copied, into the public leg; callers that must keep an engine journey whole
// format a copy.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "json/value.h"

namespace kesu::output {

using json::Value;

Value format_public_journey(Value& journey, bool include_geometry);
// The same without changing the engine journey: its polylines are copied, not moved.
Value format_public_journey_copying_geometry(const Value& journey, bool include_geometry);
Value format_public_leg(Value& leg, bool include_geometry);

// What formatting and labelling the journey costs (document_limits.h): its legs and the
// intermediate stops of its transit legs, and those of its segments, as format_public_journey
// would make them, plus `label_bytes` (label_cost of its two endpoint places) when it has a leg;
// a journey that gives null costs nothing. Reads the journey without changing it.
std::uint64_t journey_format_cost(const Value& journey, std::uint64_t label_bytes);
// What formatting and labelling a route's journeys costs: the primary journey and each of the
// candidates (none when null) that does not repeat it (equal engine journeys: a repeat is left
// out, not formatted again), all labelled with the two places; and which candidates repeat it.
struct RouteFormatCost {
  std::uint64_t cost = 0;
  std::vector<bool> repeats_primary;  // one per candidate
};
RouteFormatCost route_format_cost(const Value& primary, const json::Array* candidates, const Value& origin,
                                  const Value& destination);
// What labelling a journey with the place copies: its public label's compact text, counted at
// most at the bound on labels (a longer label is refused by that bound).
std::uint64_t label_cost(const Value& place);

// Gives the journey's first "from" and last "to" the request's origin and destination
// labels where they name the same stop (or the journey names none).
void label_journey_endpoints(Value& journey, const Value& origin, const Value& destination);

// True when the journey has legs, so that labelling it copies the places' labels.
bool has_legs(const Value& journey);
// Throws DocumentLimitError "{what} label must be at most 1024 bytes" when the place's public
// label, which labelling copies into journeys, is longer than that (document_limits.h).
void check_place_label(const Value& place, std::string_view what);

// label_journey_endpoints for every journey of one document, with the same two places: the
// first journey with legs checks both labels, before any copy is made.
class EndpointLabeller {
 public:
  EndpointLabeller(const Value& origin, const Value& destination) : origin_(origin), destination_(destination) {}
  void operator()(Value& journey);

 private:
  const Value& origin_;
  const Value& destination_;
  bool checked_ = false;
};

// The public place of a leg's "from" or "to", with its "...StopId" and "...Name" fields.
Value leg_endpoint_label(const Value& leg, std::string_view key);

Value coordinate_pair_json(double longitude, double latitude);

}  // namespace kesu::output
