// The fare helper routines: cells, amounts, fare links, times of day and service-day events,
// in particular the JSON values that only the saved data can hand them and the instants that
// no calendar can show.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fares/amount.h"
#include "fares/cells.h"
#include "fares/event_day.h"
#include "fares/fare_url.h"
#include "fares/quote.h"
#include "output/json_text.h"

namespace kesu::fares {
namespace {

using json::Value;
using json_text::read;

TEST(FareCells, BlankRuleAndTexts) {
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
  for (const auto& c : cases) {
    const Value value = read(c.json);
    EXPECT_EQ(is_blank(value), c.blank) << c.json;
    EXPECT_EQ(fare_value_text(value), c.text) << c.json;
    const Value row = read(std::string("{\"c\":") + c.json + "}");
    EXPECT_EQ(cell_text(row, "c"), c.blank ? "" : c.text) << c.json;
  }
  EXPECT_TRUE(is_blank(cell(read("[1]"), "c")));  // a row that is not an object has no cells
  EXPECT_FALSE(has_column(read("[1]"), "c"));
  EXPECT_TRUE(has_column(read("{\"c\":null}"), "c"));
}

TEST(FareAmounts, JsonValuesReadAsTheirText) {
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
    const std::optional<double> got = parse_fare_amount(read(c.amount), read(c.currency));
    EXPECT_EQ(got, c.expected) << c.amount << " " << c.currency;
  }
  EXPECT_EQ(currency_scale("JPY"), 0u);
  EXPECT_EQ(currency_scale("JPYX"), std::nullopt);
  EXPECT_EQ(fare_currency_scales().front(), "AED:2");

  EXPECT_EQ(json::write_json(fare_amount_value(3.0)), "3");
  EXPECT_EQ(json::write_json(fare_amount_value(2.5)), "2.5");
  EXPECT_EQ(json::write_json(fare_amount_value(9007199254740991.0)), "9007199254740991");
  EXPECT_EQ(json::write_json(fare_amount_value(9007199254740992.0)), "9007199254740992.0");
}

TEST(FareAmounts, PlainDecimalTexts) {
  EXPECT_EQ(plain_decimal_text(0.1), "0.1");
  EXPECT_EQ(plain_decimal_text(3600), "3600");
  EXPECT_EQ(plain_decimal_text(1e22), "10000000000000000000000");
  EXPECT_EQ(plain_decimal_text(1.5e-7), "0.00000015");
  EXPECT_EQ(plain_decimal_text(-0.0), "-0");
  EXPECT_EQ(plain_decimal_text(std::numeric_limits<double>::denorm_min()).size(), 326u);
}

TEST(FareLinks, HostAndPathTests) {
  EXPECT_FALSE(has_non_host_char("a-b.c_d09"));
  for (const char* host : {"a:b", "a%41", "a+b", "a b", "\xc3\xa9"}) EXPECT_TRUE(has_non_host_char(host)) << host;
  for (const char* host : {"0.0.0.0", "255.255.255.255", "10.0.0.1"}) EXPECT_TRUE(is_dotted_ipv4(host)) << host;
  for (const char* host : {"256.1.1.1", "01.1.1.1", "1.1.1", "1.1.1.1.1", "1.1.1.1.", "1..1.1", "1234.1.1.1", ""}) {
    EXPECT_FALSE(is_dotted_ipv4(host)) << host;
  }
  for (const char* path : {"/./", "/a/..", "/%2E%2e/x", "/.%2E", "/%2e./"}) EXPECT_TRUE(has_dot_segment(path)) << path;
  for (const char* path : {"", "/", "//", "/.../", "/a.b/", "/%2e%2e%2e"}) EXPECT_FALSE(has_dot_segment(path)) << path;
  EXPECT_EQ(native_public_fare_url(std::string_view("http://h/\0x", 11)), std::nullopt);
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

TEST(FareEventDay, InstantsNoCalendarCanShowAreRefused) {
  const double huge[] = {1e300, std::numeric_limits<double>::max(), 9.3e15, 253402300800.0,
                         std::numeric_limits<double>::infinity(), std::nan("")};
  for (double seconds : huge) EXPECT_FALSE(fare_event_day("2024-03-31", "UTC", "UTC", seconds)) << seconds;
  // The last second of 9999 is shown; the next one is not.
  EXPECT_TRUE(fare_event_day("9999-12-31", "UTC", "UTC", 86399.999));
  EXPECT_FALSE(fare_event_day("9999-12-31", "UTC", "UTC", 86400));
  EXPECT_FALSE(fare_event_day("9999-12-31", "UTC", "Asia/Tokyo", 86399 - 9 * 3600 + 1));
  EXPECT_FALSE(fare_event_day("0000-01-01", "UTC", "America/Los_Angeles", 0));
  EXPECT_TRUE(fare_event_day("0000-01-01", "UTC", "Asia/Tokyo", 0));
  EXPECT_FALSE(fare_event_day("2024-03-31", "", "UTC", 0));
  EXPECT_FALSE(fare_event_day("2024-03-31", "UTC", "Etc/../UTC", 0));
  EXPECT_FALSE(fare_event_day(std::string_view("2024-03-31\0", 11), "UTC", "UTC", 0));
}

}  // namespace
}  // namespace kesu::fares
