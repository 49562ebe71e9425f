// Service-day events on the local calendar.
#include "fares/event_day.h"

#include <date/date.h>

#include <array>
#include <cmath>

#include "fares/time_zone.h"

namespace kesu::fares {

namespace {

constexpr std::int64_t kDaySeconds = 86400;
constexpr std::int64_t kDayMs = kDaySeconds * 1000;
// Instants beyond these milliseconds lie far outside the years 0000 to 9999, whatever the
// zone's offset; checking them first keeps every conversion below in range.
constexpr double kMinInstantMs = -65000000000000.0;  // about year -90
constexpr double kMaxInstantMs = 260000000000000.0;  // about year 10209

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// "YYYY-MM-DD" of a real date, as days since 1970-01-01.
std::optional<std::int64_t> read_service_date(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  unsigned digits[8];
  std::size_t k = 0;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    digits[k++] = static_cast<unsigned>(c - '0');
  }
  const date::year_month_day ymd{date::year(int(digits[0] * 1000 + digits[1] * 100 + digits[2] * 10 + digits[3])),
                                 date::month(digits[4] * 10 + digits[5]), date::day(digits[6] * 10 + digits[7])};
  if (!ymd.ok()) return std::nullopt;
  return date::sys_days(ymd).time_since_epoch().count();
}

}  // namespace

std::optional<FareEventDayResult> fare_event_day(std::string_view service_date, std::string_view zone_name,
                                                 std::string_view target_name, double seconds) {
  const std::optional<std::int64_t> day = read_service_date(service_date);
  if (!day) return std::nullopt;
  if (!std::isfinite(seconds) || seconds < 0) return std::nullopt;
  const FareZone* zone = find_fare_zone(zone_name);
  const FareZone* target = find_fare_zone(target_name);
  if (zone == nullptr || target == nullptr) return std::nullopt;

  const std::optional<std::int64_t> noon = unique_utc_of_local(*zone, *day * kDaySeconds + kDaySeconds / 2);
  if (!noon) return std::nullopt;
  // Milliseconds, computed in binary64 and truncated toward zero. Seconds have no upper bound,
  // so an instant that no calendar of years 0000 to 9999 can show is refused.
  const double instant = std::trunc(seconds * 1000.0 + static_cast<double>(*noon * 1000 - kDayMs / 2));
  if (!(instant >= kMinInstantMs && instant <= kMaxInstantMs)) return std::nullopt;
  const auto instant_ms = static_cast<std::int64_t>(instant);

  const std::optional<std::int64_t> offset = utc_offset_at(*target, floor_div(instant_ms, 1000));
  if (!offset) return std::nullopt;
  const std::int64_t local_ms = instant_ms + *offset * 1000;
  const std::int64_t local_day = floor_div(local_ms, kDayMs);
  const date::sys_days calendar_day{date::days(local_day)};
  const date::year_month_day ymd{calendar_day};
  const int year = int(ymd.year());
  if (year < 0 || year > 9999) return std::nullopt;

  static constexpr std::array<const char*, 7> kWeekdays = {"sunday",   "monday", "tuesday", "wednesday",
                                                            "thursday", "friday", "saturday"};
  FareEventDayResult result;
  result.date.resize(8);
  const auto put = [&](std::size_t at, unsigned value, std::size_t width) {
    for (std::size_t i = width; i-- > 0; value /= 10) result.date[at + i] = static_cast<char>('0' + value % 10);
  };
  put(0, unsigned(year), 4);
  put(4, unsigned(ymd.month()), 2);
  put(6, unsigned(ymd.day()), 2);
  result.weekday = kWeekdays[date::weekday(calendar_day).c_encoding()];
  result.seconds = static_cast<std::uint32_t>((local_ms - local_day * kDayMs) / 1000);
  return result;
}

}  // namespace kesu::fares
