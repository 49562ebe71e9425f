// Where an event of a GTFS service day falls on the local calendar. Service-day times count
// from noon minus 12 hours (so a day with a clock change is not 24 hours long from midnight),
// and the event is then read on the clock of a target zone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kesu::fares {

struct FareEventDayResult {
  std::string date;     // YYYYMMDD, as GTFS calendars write dates
  std::string weekday;  // "monday" .. "sunday", the name of a GTFS calendar column
  std::uint32_t seconds = 0;  // local time of day, 0 .. 86399
};

// None when the date is not a real YYYY-MM-DD date, the seconds are negative or not finite,
// a zone is unknown, local noon of the date is skipped or repeated in the zone, or the event
// falls outside the years 0000 to 9999.
std::optional<FareEventDayResult> fare_event_day(std::string_view service_date, std::string_view zone,
                                                 std::string_view target_zone, double seconds);

}  // namespace kesu::fares
