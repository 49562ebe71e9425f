/*
 * Checks the value helpers behind public output: rounding with int64 saturation, seconds taken
 * from a seconds-or-minutes field, clock strings, stop references split on the feed separator,
 * place labels, and the in-place rewrite of public stop objects in a query. Each case parses a
 * JSON literal, so the way a number is spelled decides whether it arrives as an integer or a
 * double.
 */
#include "output/public_values.h"

#include <gtest/gtest.h>

#include <limits>

#include "json/json_text.h"

namespace kesu::output {
namespace {

using json_text::read;
using json_text::text;

// Halves round away from zero. 0.49999999999999994 must give 0, which adding 0.5 in double would
// not. Values beyond int64, whether doubles or unsigned integer literals, clamp to its limits. An
// integer above 2^53 stays exact, so integers are not routed through double.
TEST(PublicValues, RoundIsHalfAwayFromZeroAndSaturates) {
  struct Case {
    const char* number;
    const char* rounded;
  };
  const Case cases[] = {
      {"12.5", "13"},
      {"-12.5", "-13"},
      {"0.49999999999999994", "0"},
      {"-0.4", "0"},
      {"1e300", "9223372036854775807"},
      {"-1e300", "-9223372036854775808"},
      {"18446744073709551615", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"9007199254740993", "9007199254740993"},  // integers are exact
  };
  for (const Case& c : cases) EXPECT_EQ(text(*round_number(read(c.number))), c.rounded) << c.number;
  EXPECT_FALSE(round_number(Value("1")).has_value());
  EXPECT_EQ(saturating_sub(std::numeric_limits<std::int64_t>::min(), 1), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(saturating_sub(0, std::numeric_limits<std::int64_t>::min()), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(saturating_add(std::numeric_limits<std::int64_t>::max(), 1), std::numeric_limits<std::int64_t>::max());
}

// A numeric seconds key wins (61.5 rounds to 62), and a non-numeric one is skipped. After that,
// the first minutes key that is set and not null decides, and it gives null when it is not a
// number.
TEST(PublicValues, SecondsFromSecondsOrMinutesFields) {
  struct Case {
    const char* object;
    const char* seconds;
  };
  const Case cases[] = {
      {R"({"s":61.5,"m":1})", "62"},
      {R"({"s":"x","m":1.5})", "90"},   // a seconds field that is not a number falls through
      {R"({"m":null,"n":2})", "120"},   // the first minutes key that is set
      {R"({"m":"10","n":2})", "null"},  // the first set key decides, even when it is no number
      {R"({})", "null"},
      {R"({"m":1e300})", "9223372036854775807"},
  };
  for (const Case& c : cases) EXPECT_EQ(text(seconds_from_minutes_field(read(c.object), "s", "m", "n")), c.seconds) << c.object;
  // An empty seconds key reads no seconds member, and only m is a minutes key here, so the result
  // is null.
  EXPECT_EQ(text(seconds_from_minutes_field(read(R"({"s":5,"n":2})"), "", "m")), "null");
}

// Hours do not wrap at 24 and widen past two digits, negatives carry one leading sign, and int64's
// minimum prints without overflow. A fractional, out-of-range or non-numeric value gives null
// instead of being rounded.
TEST(PublicValues, ClockTimes) {
  struct Case {
    const char* seconds;
    const char* clock;
  };
  const Case cases[] = {
      {"0", R"("00:00:00")"},
      {"28809", R"("08:00:09")"},
      {"90061", R"("25:01:01")"},
      {"360000", R"("100:00:00")"},
      {"-61", R"("-00:01:01")"},
      {"-9223372036854775808", R"("-2562047788015215:30:08")"},
      {"59.5", "null"},
      {"18446744073709551615", "null"},
      {R"("60")", "null"},
      {"null", "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(text(format_clock_time(read(c.seconds))), c.clock) << c.seconds;
}

TEST(PublicValues, StopReferencesAndPlaceLabels) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case references[] = {
      {R"("A\u001fS1")", R"({"feed":"A","id":"S1"})"},
      {R"("S1")", R"({"feed":null,"id":"S1"})"},
      {R"("\u001fS1")", R"({"feed":"","id":"S1"})"},
      {R"("A\u001fB\u001fC")", R"({"feed":"A","id":"B\u001fC"})"},
      {R"("")", "null"},
      {"7", "null"},
  };
  // Only the first separator splits, so the rest of the id keeps later separators. An empty feed
  // stays an empty string, and an empty or non-string reference gives null.
  for (const Case& c : references) EXPECT_EQ(text(public_stop_reference(read(c.in))), c.out) << c.in;

  const Case places[] = {
      {R"("S1")", R"({"stop":{"feed":null,"id":"S1"}})"},
      {R"({"stop":{"id":1},"stopId":"f\u001f7","name":null,"label":"L"})", R"({"name":"L","stop":{"feed":"f","id":"7"}})"},
      {R"({"stop":{"id":1},"stopId":5})", R"({"stop":null})"},
      {R"({"stop":"S","name":{"n":1},"coordinate":[8.5,49]})", R"({"coordinate":[8.5,49],"name":{"n":1}})"},
      {R"([8.5,49.25])", R"({"coordinate":[8.5,49.25]})"},
      {R"({"coordinate":[8.5,"49"]})", R"({})"},
      {"null", "{}"},
  };
  // stopId outranks stop, and label fills a null name. A non-string stopId gives a null stop, a
  // string stop is ignored, and a name is copied as it is. A coordinate with a non-number member
  // is dropped.
  for (const Case& c : places) EXPECT_EQ(text(public_place_label(read(c.in))), c.out) << c.in;
}

// A null feed gives a bare stopId, and otherwise feed and id are joined. Rewrites happen in place,
// so on failure the earlier members stay rewritten, the failing member loses its stop, and later
// members are untouched.
TEST(PublicValues, QueryNormalisationRewritesStopsAndStopsAtTheFirstFailure) {
  struct Case {
    const char* in;
    const char* message;  // empty: success
    const char* out;
  };
  const Case cases[] = {
      {R"({"origin":{"stop":{"feed":"f","id":"7"},"name":"x"},"via":[{"stop":{"id":"8","feed":null}}]})", "",
       R"({"origin":{"name":"x","stopId":"f\u001f7"},"via":[{"stopId":"8"}]})"},
      {R"({"a":{"stop":{"id":""}}})", "stop.id must be a nonempty string", R"({"a":{}})"},
      {R"({"a":{"stop":"S1"}})", "stop.id must be a nonempty string", R"({"a":{}})"},
      {R"({"a":{"stop":{"id":"1"},"stopId":"2"}})", "Supply stop or stopId, not both", R"({"a":{"stopId":"2"}})"},
      {R"({"a":{"stop":{"id":"1","feed":3}}})", "stop.feed must be a string or null", R"({"a":{}})"},
      {R"({"a":{"stop":{"id":"1","feed":""}}})", "Invalid public stop reference", R"({"a":{}})"},
      {R"({"a":{"stop":{"id":"1\u001f"}}})", "Invalid public stop reference", R"({"a":{}})"},
      // The walk is depth first in key order and ends at the first failure.
      {R"({"a":{"stop":{"id":"1"}},"b":{"stop":{"id":""}},"c":{"stop":{"id":"3"}}})", "stop.id must be a nonempty string",
       R"({"a":{"stopId":"1"},"b":{},"c":{"stop":{"id":"3"}}})"},
  };
  for (const Case& c : cases) {
    Value query = read(c.in);
    auto done = normalize_public_query(query);
    EXPECT_EQ(done.ok() ? "" : done.error().message, c.message) << c.in;
    EXPECT_EQ(text(query), c.out) << c.in;
  }
}

}  // namespace
}  // namespace kesu::output
