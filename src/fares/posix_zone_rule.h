// A zone's POSIX TZ rule (the footer of a TZif file, such as "CET-1CEST,M3.5.0,M10.5.0/3"),
// which governs the instants after the last transition that the file lists. Rules are read as
// zone files write them: a transition's time of day may be negative or pass 24 hours, from
// -167 to 167 hours, as in America/Nuuk's "<-02>2<-01>,M3.5.0/-1,M10.5.0/0".
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kesu::fares {

// The day of a clock change and its local time on that day.
struct PosixTransition {
  enum class Day : std::uint8_t {
    julian,          // Jn: day n of 1 to 365, 29 February never counted
    zero_based,      // n: day n of 0 to 365 after 1 January, 29 February counted
    month_week_day,  // Mm.w.d: weekday d (Sunday 0) of week w (5: the last) of month m
  };
  Day day = Day::month_week_day;
  std::uint16_t number = 0;
  std::uint8_t month = 0, week = 0, weekday = 0;
  std::int32_t seconds = 7200;
};

struct PosixZoneRule {
  std::int32_t standard_offset = 0;  // seconds east of UTC
  std::int32_t daylight_offset = 0;
  bool daylight = false;  // without it the standard offset holds all year
  // Daylight time starts on the standard clock and ends on the daylight clock.
  PosixTransition start, end;
};

// The rule, or none when the text is not a rule in the zone files' form.
std::optional<PosixZoneRule> parse_posix_zone_rule(std::string_view text);

// The UTC offset in seconds at a UTC second.
std::int64_t posix_offset_at(const PosixZoneRule& rule, std::int64_t utc_seconds);

// The UTC second of a local second, or none when the local time is skipped or repeated.
std::optional<std::int64_t> posix_unique_utc_of_local(const PosixZoneRule& rule, std::int64_t local_seconds);

}  // namespace kesu::fares
