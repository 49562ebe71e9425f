// The fare helper routines: cells, amounts, fare links, times of day and service-day events,
// in particular the JSON values that only the saved data can hand them, the instants that no
// calendar can show, and the clocks past the last transition a zone file lists, which its POSIX
// rule gives.
#include <date/date.h>
#include <date/tz.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>

#include "fares/amount.h"
#include "fares/cells.h"
#include "fares/event_day.h"
#include "fares/fare_url.h"
#include "fares/posix_zone_rule.h"
#include "fares/quote.h"
#include "fares/time_zone.h"
#include "json/json_text.h"

namespace kesu::fares {
namespace {

using json::Value;
using json_text::read;

TEST(FareCells, BlankRuleAndTexts) {
  // null, false, any zero and the empty string are blank. Everything else is not blank, including
  // arrays and objects.
  const struct {
    const char* json;
    bool blank;
    const char* text;
  } cases[] = {
      {"null", true, ""},       {"false", true, "false"}, {"0", true, "0"},          {"-0", true, "0"},
      {"0.0", true, "0.0"},     {"-0.0", true, "-0.0"},   {"\"\"", true, ""},        {"true", false, "true"},
      {"\"a\"", false, "a"},    {"100.0", false, "100.0"}, {"2.5", false, "2.5"},    {"-3", false, "-3"},
      {"1e300", false, "1e300"}, {"[]", false, "[]"},     {"{}", false, "{}"},       {"{\"b\":1,\"a\":[null]}", false, "{\"a\":[null],\"b\":1}"},
  };
  // fare_value_text keeps a number's own spelling, such as 100.0 and -0.0, but -0 comes out as 0.
  // Object keys come out sorted.
  for (const auto& c : cases) {
    const Value value = read(c.json);
    EXPECT_EQ(is_blank(value), c.blank) << c.json;
    EXPECT_EQ(fare_value_text(value), c.text) << c.json;
    const Value row = read(std::string("{\"c\":") + c.json + "}");
    // cell_text gives "" for every blank cell, even where fare_value_text would give "false" or
    // "0".
    EXPECT_EQ(cell_text(row, "c"), c.blank ? "" : c.text) << c.json;
  }
  // A row that is an array has no cells, so any cell of it reads as blank and has_column is false.
  EXPECT_TRUE(is_blank(cell(read("[1]"), "c")));  // a row that is not an object has no cells
  EXPECT_FALSE(has_column(read("[1]"), "c"));
  // has_column is true for a null value, even though that cell is blank.
  EXPECT_TRUE(has_column(read("{\"c\":null}"), "c"));
}

TEST(FareAmounts, JsonValuesReadAsTheirText) {
  // Numbers and strings are both read by their text. The currency must be a non-empty string.
  // 1.2340 passes for KWD but 1.2345 does not, so trailing zeros beyond the currency's scale are
  // allowed.
  const struct {
    const char* amount;
    const char* currency;
    std::optional<double> expected;
  } cases[] = {
      {"2.5", "\"EUR\"", 2.5},        {"100.0", "\"JPY\"", 100},     {"3", "\"USD\"", 3},
      {"\"2.50\"", "\"EUR\"", 2.5},  {"0.1", "\"KWD\"", 0.1},       {"1e3", "\"EUR\"", 1000}, {"1e300", "\"EUR\"", std::nullopt},
      {"-1", "\"EUR\"", std::nullopt}, {"true", "\"EUR\"", std::nullopt}, {"null", "\"EUR\"", std::nullopt},
      {"[2]", "\"EUR\"", std::nullopt}, {"\"2\"", "null", std::nullopt}, {"\"2\"", "[\"EUR\"]", std::nullopt},
      {"\"2\"", "\"\"", std::nullopt}, {"\"00000000000000000000000000000007\"", "\"USD\"", 7},
      {"\"99999999999999999999999999999999\"", "\"USD\"", std::nullopt},
      {"\"0.000\"", "\"BHD\"", 0},     {"\"1.2340\"", "\"KWD\"", 1.234}, {"\"1.2345\"", "\"KWD\"", std::nullopt},
      {"\"12345678901234.56\"", "\"EUR\"", 12345678901234.56},
  };
  for (const auto& c : cases) {
    // An empty optional means the amount was refused.
    const std::optional<double> got = parse_fare_amount(read(c.amount), read(c.currency));
    EXPECT_EQ(got, c.expected) << c.amount << " " << c.currency;
  }
  // A known code gives its decimal count, and an unknown one gives nullopt.
  EXPECT_EQ(currency_scale("JPY"), 0u);
  EXPECT_EQ(currency_scale("JPYX"), std::nullopt);
  // The table of scales is written as CODE:scale texts.
  EXPECT_EQ(fare_currency_scales().front(), "AED:2");

  // Integral amounts are written without a fraction up to 2^53 - 1. At 2^53 the writer adds .0.
  EXPECT_EQ(json::write_json(fare_amount_value(3.0)), "3");
  EXPECT_EQ(json::write_json(fare_amount_value(2.5)), "2.5");
  EXPECT_EQ(json::write_json(fare_amount_value(9007199254740991.0)), "9007199254740991");
  EXPECT_EQ(json::write_json(fare_amount_value(9007199254740992.0)), "9007199254740992.0");
}

TEST(FareAmounts, PlainDecimalTexts) {
  // The text never uses exponent notation.
  EXPECT_EQ(plain_decimal_text(0.1), "0.1");
  EXPECT_EQ(plain_decimal_text(3600), "3600");
  EXPECT_EQ(plain_decimal_text(1e22), "10000000000000000000000");
  EXPECT_EQ(plain_decimal_text(1.5e-7), "0.00000015");
  EXPECT_EQ(plain_decimal_text(-0.0), "-0");
  // denorm_min is about 4.94e-324. Its shortest form, 5e-324, spelled out is "0.", then 323 zeros,
  // then 5: 326 characters.
  EXPECT_EQ(plain_decimal_text(std::numeric_limits<double>::denorm_min()).size(), 326u);
}

TEST(FareLinks, HostAndPathTests) {
  // Letters, digits, hyphen, dot and underscore are host characters. A colon, percent sign, plus
  // sign, space or non-ASCII byte is not.
  EXPECT_FALSE(has_non_host_char("a-b.c_d09"));
  for (const char* host : {"a:b", "a%41", "a+b", "a b", "\xc3\xa9"}) EXPECT_TRUE(has_non_host_char(host)) << host;
  for (const char* host : {"0.0.0.0", "255.255.255.255", "10.0.0.1"}) EXPECT_TRUE(is_dotted_ipv4(host)) << host;
  // A valid address has exactly four decimal parts from 0 to 255, with no leading zero, empty part
  // or trailing dot.
  for (const char* host : {"256.1.1.1", "01.1.1.1", "1.1.1", "1.1.1.1.1", "1.1.1.1.", "1..1.1", "1234.1.1.1", ""}) {
    EXPECT_FALSE(is_dotted_ipv4(host)) << host;
  }
  // A single or double dot segment counts in either case of percent-encoding. Three dots do not.
  for (const char* path : {"/./", "/a/..", "/%2E%2e/x", "/.%2E", "/%2e./"}) EXPECT_TRUE(has_dot_segment(path)) << path;
  for (const char* path : {"", "/", "//", "/.../", "/a.b/", "/%2e%2e%2e"}) EXPECT_FALSE(has_dot_segment(path)) << path;
  // A NUL inside the link makes it refused.
  EXPECT_EQ(native_public_fare_url(std::string_view("http://h/\0x", 11)), std::nullopt);
  // NULs at either end are trimmed from the link.
  EXPECT_EQ(native_public_fare_url(std::string_view("\0http://h/\0", 11)), "http://h/");
}

TEST(FareTimes, ExactlyHoursMinutesSeconds) {
  const struct {
    const char* json;
    std::optional<std::uint32_t> seconds;
  } cases[] = {
      {"null", 7},          {"\"\"", 7},          {"false", 7},         {"0", 7},
      {"\"00:00:00\"", 0},  {"\"08:30:05\"", 30605}, {"\"24:00:00\"", 86400}, {"\"23:59:59\"", 86399},
      {"\"24:00:01\"", std::nullopt}, {"\"25:00:00\"", std::nullopt}, {"\"08:60:00\"", std::nullopt},
      {"\"8:00:00\"", std::nullopt},  {"\"08:00\"", std::nullopt},    {"\"08-00-00\"", std::nullopt},
      {"\"08:00:00 \"", std::nullopt}, {"3600", std::nullopt},        {"true", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_fare_time(read(c.json), 7), c.seconds) << c.json;
}

TEST(FareEventDay, ClockChangesAndTheirRules) {
  const struct {
    const char* date;
    double seconds;
    const char* zone;
    const char* target;
    const char* day;
    const char* weekday;
    std::uint32_t local;
  } cases[] = {
      {"2024-03-31", 0, "Europe/Berlin", "Europe/Berlin", "20240330", "saturday", 82800},
      {"2024-10-27", 90000, "Europe/Berlin", "Europe/Berlin", "20241028", "monday", 3600},
      // Summer time after the last transition the zone file lists comes from its POSIX rule.
      {"2038-07-01", 43200, "Europe/Berlin", "UTC", "20380701", "thursday", 36000},
      {"2099-03-29", 0, "Europe/Berlin", "Europe/Berlin", "20990328", "saturday", 82800},
      {"2099-07-01", 0, "Australia/Sydney", "Europe/Berlin", "20990630", "tuesday", 57600},
      {"2099-10-04", 0, "Australia/Sydney", "Australia/Sydney", "20991003", "saturday", 82800},
      {"2099-04-05", 0, "Australia/Sydney", "Australia/Sydney", "20990405", "sunday", 3600},
      {"2050-06-01", 43200, "America/New_York", "UTC", "20500601", "wednesday", 57600},
      // A rule whose clocks change at hour -1: summer time at UTC-1 in Greenland.
      {"2040-07-01", 43200, "America/Nuuk", "UTC", "20400701", "sunday", 46800},
      {"2040-07-01", 0, "UTC", "America/Scoresbysund", "20400630", "saturday", 82800},
      {"2024-06-01", 1.999, "UTC", "UTC", "20240601", "saturday", 1},
      {"1900-06-01", 0, "Europe/Berlin", "Europe/Berlin", "19000601", "friday", 0},
  };
  for (const auto& c : cases) {
    const auto got = fare_event_day(c.date, c.zone, c.target, c.seconds);
    ASSERT_TRUE(got.has_value()) << c.date << " " << c.zone;
    EXPECT_EQ(got->date, c.day) << c.date << " " << c.zone;
    EXPECT_EQ(got->weekday, c.weekday) << c.date << " " << c.zone;
    EXPECT_EQ(got->seconds, c.local) << c.date << " " << c.zone;
  }
  // Local noon of these dates is skipped (Apia, 2011) or not unique.
  EXPECT_FALSE(fare_event_day("2011-12-30", "Pacific/Apia", "UTC", 0));
}

// Seconds since 1970 of "YYYY-MM-DD hh:mm:ss".
std::int64_t seconds_of(const char* text) {
  // The unsigned fields are added to signed day seconds, so dates before 1970 still come out
  // negative.
  unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  EXPECT_EQ(std::sscanf(text, "%u-%u-%u %u:%u:%u", &y, &mo, &d, &h, &mi, &s), 6) << text;
  // sys_days counts whole days since 1970-01-01.
  const date::sys_days day{date::year(int(y)) / date::month(mo) / date::day(d)};
  return std::int64_t{day.time_since_epoch().count()} * 86400 + h * 3600 + mi * 60 + s;
}

TEST(FareEventDay, OffsetsPastTheTransitionsZoneFilesList) {
  // As the zone database gives them (zdump -v): the instants around clock changes are its own.
  const struct {
    const char* zone;
    const char* utc;
    std::int64_t offset;
  } cases[] = {
      {"America/Nuuk", "2040-01-15 12:00:00", -7200},
      {"America/Nuuk", "2040-03-25 00:59:59", -7200},
      {"America/Nuuk", "2040-03-25 01:00:00", -3600},
      {"America/Nuuk", "2040-07-01 12:00:00", -3600},
      {"America/Nuuk", "2040-10-28 00:59:59", -3600},
      {"America/Nuuk", "2040-10-28 01:00:00", -7200},
      {"America/Scoresbysund", "2040-07-01 12:00:00", -3600},
      {"America/Scoresbysund", "2040-12-01 12:00:00", -7200},
      {"Europe/Berlin", "2040-03-25 00:59:59", 3600},
      {"Europe/Berlin", "2040-03-25 01:00:00", 7200},
      {"Europe/Berlin", "2040-10-28 01:00:00", 3600},
      {"Europe/Dublin", "2040-01-15 12:00:00", 0},
      {"Europe/Dublin", "2040-07-01 12:00:00", 3600},
      {"Australia/Sydney", "2040-03-31 15:59:59", 39600},
      {"Australia/Sydney", "2040-03-31 16:00:00", 36000},
      {"Australia/Sydney", "2040-10-06 16:00:00", 39600},
      {"America/Santiago", "2040-04-08 02:59:59", -10800},
      {"America/Santiago", "2040-04-08 03:00:00", -14400},
      {"America/Santiago", "2040-09-02 04:00:00", -10800},
      {"Africa/Casablanca", "2087-05-11 01:59:59", 0},  // the last transition its file lists
      {"Africa/Casablanca", "2087-05-11 02:00:00", 3600},
      {"Africa/Casablanca", "2099-07-01 12:00:00", 3600},
      {"Asia/Gaza", "2090-03-24 23:59:59", 7200},  // a change at hour 50 of a Thursday
      {"Asia/Gaza", "2090-03-25 00:00:00", 10800},
      {"Asia/Tokyo", "2040-07-01 12:00:00", 32400},
      {"Asia/Tokyo", "2099-12-31 23:59:59", 32400},
  };
  for (const auto& c : cases) {
    const FareZone* zone = find_fare_zone(c.zone);
    ASSERT_NE(zone, nullptr) << c.zone;
    EXPECT_EQ(utc_offset_at(*zone, seconds_of(c.utc)), c.offset) << c.zone << " " << c.utc;
  }
  // Local times around Nuuk's changes, at 23:00 on the Saturdays before the last Sundays of
  // March and October: skipped, repeated, and plain summer time.
  const FareZone* nuuk = find_fare_zone("America/Nuuk");
  // In Nuuk the clocks change at 01:00 UTC, which is 23:00 local on the Saturday. In March 23:30
  // is skipped, and in October it occurs twice, so neither has a unique instant.
  EXPECT_EQ(unique_utc_of_local(*nuuk, seconds_of("2040-03-24 23:30:00")), std::nullopt);
  EXPECT_EQ(unique_utc_of_local(*nuuk, seconds_of("2040-10-27 23:30:00")), std::nullopt);
  // Local midnight after the March change is summer time at UTC-1, which is 01:00 UTC.
  EXPECT_EQ(unique_utc_of_local(*nuuk, seconds_of("2040-03-25 00:00:00")), seconds_of("2040-03-25 01:00:00"));
  EXPECT_EQ(unique_utc_of_local(*nuuk, seconds_of("2040-07-01 12:00:00")), seconds_of("2040-07-01 13:00:00"));
}

TEST(PosixZoneRules, TransitionHoursRunFromMinus167To167) {
  // Refused rules include: a missing or out-of-range offset, a single rule date, trailing text,
  // hours beyond ±167, 60 minutes or seconds, a doubled sign, and month, week, weekday or day
  // numbers out of range.
  const char* refused[] = {
      "",           "CET",         "CE-1",         "CET25",        "<+0>0",        "<+01-1",
      "CET-1CEST,M3.5.0",          "CET-1CEST,M3.5.0,M10.5.0/3x",  "CET-1CEST,M3.5.0/168,M10.5.0",
      "CET-1CEST,M3.5.0/-168,M10.5.0",  "CET-1CEST,M3.5.0/1:60,M10.5.0", "CET-1CEST,M3.5.0/1:00:60,M10.5.0",
      "CET-1CEST,M3.5.0/+-1,M10.5.0",   "CET-1CEST,M13.5.0,M10.5.0",     "CET-1CEST,M0.5.0,M10.5.0",
      "CET-1CEST,M3.6.0,M10.5.0",       "CET-1CEST,M3.0.0,M10.5.0",      "CET-1CEST,M3.5.7,M10.5.0",
      "CET-1CEST,J0,M10.5.0",           "CET-1CEST,J366,M10.5.0",        "CET-1CEST,366,M10.5.0",
  };
  for (const char* text : refused) EXPECT_FALSE(parse_posix_zone_rule(text)) << text;

  // Offsets as glibc reads these rules from TZ.
  const struct {
    const char* rule;
    const char* utc;
    std::int64_t offset;
  } cases[] = {
      {"<-02>2<-01>,M3.5.0/-1,M10.5.0/0", "2040-03-25 00:59:59", -7200},
      {"<-02>2<-01>,M3.5.0/-1,M10.5.0/0", "2040-03-25 01:00:00", -3600},
      {"<-02>2<-01>,M3.5.0/-1,M10.5.0/0", "2040-10-28 00:59:59", -3600},
      {"<-02>2<-01>,M3.5.0/-1,M10.5.0/0", "2040-10-28 01:00:00", -7200},
      // 1 March plus 167 hours on the standard clock, 27 October minus 167 hours on the daylight one.
      {"AAA0BBB,J60/167,J300/-167", "2041-03-07 22:59:59", 0},
      {"AAA0BBB,J60/167,J300/-167", "2041-03-07 23:00:00", 3600},
      {"AAA0BBB,J60/167,J300/-167", "2041-10-19 23:59:59", 3600},
      {"AAA0BBB,J60/167,J300/-167", "2041-10-20 00:00:00", 0},
      {"AAA0BBB,J60/+167,J300/-167:00:00", "2040-03-07 23:00:00", 3600},  // 29 February is not counted
      {"<+0545>-5:45", "2040-07-01 00:00:00", 20700},
      {"IST-1GMT0,M10.5.0,M3.5.0/1", "2040-07-01 00:00:00", 3600},
  };
  for (const auto& c : cases) {
    const auto rule = parse_posix_zone_rule(c.rule);
    ASSERT_TRUE(rule) << c.rule;
    EXPECT_EQ(posix_offset_at(*rule, seconds_of(c.utc)), c.offset) << c.rule << " " << c.utc;
  }
  // A daylight clock without its days (which zone files always write, and whose default POSIX
  // leaves open) keeps the standard clock.
  const auto no_days = parse_posix_zone_rule("AAA5BBB");
  ASSERT_TRUE(no_days);
  // The standard offset of 5 hours west gives -18000.
  EXPECT_EQ(posix_offset_at(*no_days, seconds_of("2040-07-01 00:00:00")), -18000);
}

// Every zone file's rule against the transitions the file itself lists for the years before
// 2038, in the zones whose list ends there: the rule must give the same clock on both sides of
// every listed change from 2025 on.
TEST(PosixZoneRules, FootersFollowTheTransitionsTheirZoneFilesList) {
  const date::sys_seconds from{std::chrono::seconds{seconds_of("2025-01-01 00:00:00")}};
  const date::sys_seconds until{std::chrono::seconds{seconds_of("2037-12-01 00:00:00")}};
  const date::sys_seconds later{std::chrono::seconds{seconds_of("2040-01-01 00:00:00")}};
  // The skip applies when the Berlin period in effect about 900 days before 2040 lasts past 2040.
  // That means the installed files list no changes that late.
  if (date::locate_zone("Europe/Berlin")->get_info(later - std::chrono::hours(24 * 900)).end > later) {
    GTEST_SKIP() << "the zone files list no transitions up to 2037";
  }
  int zones = 0, changes = 0;
  for (const date::time_zone& zone : date::get_tzdb().zones) {
    // Each zone's compiled file is read from the system zoneinfo directory.
    std::ifstream file("/usr/share/zoneinfo/" + zone.name(), std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(file), {}};
    // The footer rule is the last line. end is the final newline and start the newline before it.
    const std::size_t end = bytes.size() - 1, start = bytes.rfind('\n', end - 1);
    // Files that do not end in a newline, or whose footer line is empty, are skipped.
    if (bytes.size() < 2 || bytes[end] != '\n' || start == std::string::npos || start + 1 == end) continue;
    const std::string footer = bytes.substr(start + 1, end - start - 1);
    const auto rule = parse_posix_zone_rule(footer);
    ASSERT_TRUE(rule) << zone.name() << ": " << footer;
    // Zones with a listed change within about a century after 2040 are not counted or walked.
    if (zone.get_info(later).end < later + std::chrono::hours(24 * 366 * 100)) continue;  // listed past 2039
    ++zones;
    // The walk steps from each period's end to the next, from 2025 until December 2037. It checks
    // the rule one second before and exactly at every change.
    for (date::sys_info info = zone.get_info(from); info.end < until; info = zone.get_info(info.end)) {
      const std::int64_t change = info.end.time_since_epoch().count();
      EXPECT_EQ(posix_offset_at(*rule, change - 1), info.offset.count()) << zone.name() << " " << footer;
      EXPECT_EQ(posix_offset_at(*rule, change), zone.get_info(info.end).offset.count()) << zone.name() << " " << footer;
      ++changes;
    }
  }
  // The minimum counts show the walk really covered many zones and changes.
  EXPECT_GT(zones, 300);
  EXPECT_GT(changes, 2000);
}

TEST(FareEventDay, InstantsNoCalendarCanShowAreRefused) {
  // Instants too large for any calendar, and infinity and NaN, are refused.
  const double huge[] = {1e300, std::numeric_limits<double>::max(), 9.3e15, 253402300800.0,
                         std::numeric_limits<double>::infinity(), std::nan("")};
  for (double seconds : huge) EXPECT_FALSE(fare_event_day("2024-03-31", "UTC", "UTC", seconds)) << seconds;
  // The last second of 9999 is shown; the next one is not.
  EXPECT_TRUE(fare_event_day("9999-12-31", "UTC", "UTC", 86399.999));
  EXPECT_FALSE(fare_event_day("9999-12-31", "UTC", "UTC", 86400));
  // 86399 - 32400 + 1 seconds is 15:00 UTC, which is midnight of 1 January 10000 in Tokyo at +9,
  // so it is refused.
  EXPECT_FALSE(fare_event_day("9999-12-31", "UTC", "Asia/Tokyo", 86399 - 9 * 3600 + 1));
  // Midnight UTC of year 0 is still in year -1 in Los Angeles, but it is already a later hour of
  // the same day in Tokyo.
  EXPECT_FALSE(fare_event_day("0000-01-01", "UTC", "America/Los_Angeles", 0));
  EXPECT_TRUE(fare_event_day("0000-01-01", "UTC", "Asia/Tokyo", 0));
  // An empty zone name, a path-like zone name, and a date with a trailing NUL are each refused.
  EXPECT_FALSE(fare_event_day("2024-03-31", "", "UTC", 0));
  EXPECT_FALSE(fare_event_day("2024-03-31", "UTC", "Etc/../UTC", 0));
  EXPECT_FALSE(fare_event_day(std::string_view("2024-03-31\0", 11), "UTC", "UTC", 0));
}

}  // namespace
}  // namespace kesu::fares
