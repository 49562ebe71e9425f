// Departure and transfer indexes for the timetable kernel: per stop, the boardable
// connections in departure order, and the walking transfers that leave it (explicit
// transfers first, then walks computed between the members of each station).
#pragma once

#include <cstdint>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/call_error.h"
#include "timetable/preparation/records.h"

namespace kesu::timetable {

struct DepartureIndex {
  std::vector<std::uint32_t> departureOffset;  // stopCount + 1 entries
  std::vector<std::uint32_t> departureOrder;   // boardable connections, grouped by stop
};

// InvalidArg, "Timetable preparation: {text}".
CallError timetable_preparation_error(std::string_view text);

// Per stop, its boardable connections sorted by (departure, position). Fails with the text
// "invalid departure arrays" on columns of unequal length, a stop out of range or a flag
// other than 0 or 1.
Result<DepartureIndex> build_departure_index(std::uint32_t stopCount, std::span<const std::uint32_t> fromStop,
                                             std::span<const std::uint32_t> departureSeconds,
                                             std::span<const std::uint8_t> canBoard);

// Great-circle kilometres between two points (lon, lat in degrees): haversine on a sphere of
// diameter 12742.0176 km.
double great_circle_km(double lonA, double latA, double lonB, double latB);

// Walking seconds for a distance: the larger of 120 and ceil(km / walkingSpeedKph * 3600).
double walk_seconds_for_km(double km, double walkingSpeedKph);

// Seconds of the computed walk between two stops (lon, lat in degrees): the great-circle
// distance at walkingSpeedKph, rounded up, at least 120. NaN when the computation is not finite.
double station_walk_seconds(double lonA, double latA, double lonB, double latB, double walkingSpeedKph);

// Whole seconds of a transfer: negative values become 0, values of 2^32 or more (and +infinity)
// saturate at 4294967295. The value must not be NaN.
std::uint32_t transfer_duration_seconds(double seconds);

Result<TimetablePreparationResult> prepare_timetable_indexes(TimetablePreparationInput input);

// Runs a preparation body; a failed allocation becomes the GenericFailure "{what}: out of memory",
// so an input too large for the memory left is answered, never ends the host process.
template <class Body>
auto guard_preparation_memory(std::string_view what, Body&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return CallError::generic(std::string(what) + ": out of memory");
}

}  // namespace kesu::timetable
