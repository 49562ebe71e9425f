// The small value operations that every public document shares: seconds read from a
// seconds field or from minutes fields, clock-time text, stop keys and their public form,
// place labels, and the stop-reference normalisation of a public query.
//
// None of them fails on malformed input (a missing or mistyped field gives null or leaves a
// key out), except the query normalisation, whose messages are part of the public surface.
// "Round" is always: to the nearest integer, halves away from zero, saturating at the
// signed 64-bit range.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/call_error.h"
#include "json/value.h"

namespace kesu::output {

using json::Value;

// The separator between the feed and the id of a stop, route, trip or service key (U+001F).
inline constexpr char kFeedSeparator = '\x1f';

std::int64_t round_saturating(double x);
// A number rounded: integers exactly (an unsigned one above the signed range saturates),
// floats by round_saturating; none for anything that is not a number.
std::optional<std::int64_t> round_number(const Value& value);
std::int64_t saturating_add(std::int64_t a, std::int64_t b);
std::int64_t saturating_sub(std::int64_t a, std::int64_t b);

// Seconds from `seconds_key` (rounded, when set to a number), else from the first set of
// the minutes keys times 60, rounded; null when none applies. An empty key means none.
Value seconds_from_minutes_field(const Value& object, std::string_view seconds_key, std::string_view first_minutes_key,
                                 std::string_view second_minutes_key = {});

// HH:MM:SS for an integer number of seconds (hours not wrapped at 24; a negative value is
// the text of its magnitude after a minus sign); null for anything else.
Value format_clock_time(const Value& seconds);

// {"feed": ..., "id": ...} for a non-empty stop key string, split at its first separator
// (no separator: feed null); null for anything else.
Value public_stop_reference(const Value& key);
// feed + separator + id, or the id alone without a feed.
std::string join_feed_stop_key(std::optional<std::string_view> feed, std::string_view id);

// An array of exactly two finite numbers, as a [longitude, latitude] coordinate.
bool is_coordinate_pair(const Value& value);

// Great-circle distance in kilometres between two (longitude, latitude) points in degrees:
// haversine on a sphere of diameter 12742.0176 km.
double great_circle_km(double longitude1, double latitude1, double longitude2, double latitude2);

// The public label of a place: "stop", "name" and "coordinate", each only when there is
// something to put.
Value public_place_label(const Value& place);

// Rewrites every {"stop": {"feed", "id"}} in the value into the "stopId" key form, depth
// first. The first invalid reference ends the walk with its message; what was changed
// before it stays changed.
Result<void> normalize_public_query(Value& value);

}  // namespace kesu::output
