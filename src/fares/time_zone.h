// Local clocks of the IANA time-zone database, as the fare rules need them: find a zone by
// its exact name, find the one instant of a local time (or learn that the local time is
// skipped or repeated), and find the UTC offset in force at an instant.
//
// The zones come from the system's zone files. Past a zone's last listed transition the
// file's POSIX rule (its footer) governs, so daylight saving time goes on after 2037.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kesu::fares {

class FareZone;

// The zone of that exact name (case included), or null. Zones live as long as the process.
const FareZone* find_fare_zone(std::string_view name);

// The UTC second of a local second (both counted from 1970-01-01 00:00:00), or none when the
// local time does not exist in the zone or exists twice (or the zone's rules cannot be read).
std::optional<std::int64_t> unique_utc_of_local(const FareZone& zone, std::int64_t local_seconds);

// The offset of local time from UTC, in seconds, at a UTC second; none when the zone's
// rules cannot be read.
std::optional<std::int64_t> utc_offset_at(const FareZone& zone, std::int64_t utc_seconds);

}  // namespace kesu::fares
