/*
 * Tests journey_alternative_signature, which reduces a public journey to a text key over its
 * transit legs plus arrival, boarding and walking numbers that tell alternatives apart, and
 * build_alternative_search, which writes the search summary from AlternativeOptions and the
 * engine's own search object.
 */
#include "output/route_alternatives.h"

#include <gtest/gtest.h>

#include <cmath>

#include "json/json_text.h"

namespace kesu::output {
namespace {

using json_text::read;

TEST(JourneySignature, TextTripsAndNumbers) {
  // Walk legs are left out of the signature. Each transit leg adds [trip, from stop, to stop,
  // departureTime, arrivalTime] with null for anything missing, and values are copied as JSON, so
  // the string trip "T3" and the number 1.0 stay as given. A non-numeric walkingSeconds reads as
  // 0, while a fractional boardings count is kept.
  const Value journey = read(R"({"arrivalTime":"08:30:15","boardings":2.5,"walkingSeconds":"x","legs":[
      {"type":"transit","trip":{"feed":null,"id":"T2"},"from":{"stop":{"feed":"f","id":"A"}},"to":{},
       "departureTime":"08:00:00","arrivalTime":"08:10:00"},
      {"type":"walk","trip":"W"},
      {"type":"transit","trip":{"feed":null,"id":"T2"}},
      {"type":"transit","trip":"T3","departureTime":1.0}]})");
  const JourneySignature s = journey_alternative_signature(journey);
  EXPECT_EQ(s.signatureText,
            R"([[{"feed":null,"id":"T2"},{"feed":"f","id":"A"},null,"08:00:00","08:10:00"],)"
            R"([{"feed":null,"id":"T2"},null,null,null,null],["T3",null,null,1.0,null]])");
  ASSERT_EQ(s.transitTrips.size(), 2u);  // T2, T2, T3 rides T2 then T3
  EXPECT_EQ(json::write_json(*s.transitTrips[1]), R"("T3")");
  EXPECT_EQ(s.arrivalSeconds, 8 * 3600 + 30 * 60 + 15);
  EXPECT_EQ(s.boardings, 2.5);
  EXPECT_EQ(s.walkingSeconds, 0);
  // A legs member that is not an array gives an empty signature.
  EXPECT_EQ(journey_alternative_signature(read(R"({"legs":{}})")).signatureText, "[]");
}

TEST(JourneySignature, ArrivalTimeReading) {
  const double inf = INFINITY;
  struct Case {
    const char* time;
    double seconds;
  };
  // Parts are split at ':' and the first three are read as numbers: fractional seconds, an
  // exponent and a leading minus are accepted, and a fourth part is ignored. Fewer than three
  // parts, an empty part, a leading '+', whitespace, inf or nan, an out-of-range value, hex, an
  // empty string or a non-string all give infinity. Examples: 25:00:01.5 is 25*3600 + 1.5 =
  // 90001.5, and 1e1:0:0 is 10 h = 36000.
  const Case cases[] = {
      {R"("08:00:00")", 28800},   {R"("25:00:01.5")", 90001.5}, {R"("1e1:0:0")", 36000},
      {R"("-1:00:00")", -3600},   {R"("08:00:00:77")", 28800},  {R"("08:00")", inf},
      {R"("08:00:")", inf},       {R"("+8:00:00")", inf},       {R"(" 8:00:00")", inf},
      {R"("8 :00:00")", inf},     {R"("inf:00:00")", inf},      {R"("nan:00:00")", inf},
      {R"("1e400:00:00")", inf},  {R"("0x10:00:00")", inf},     {R"("")", inf},
      {"28800", inf},             {"null", inf},
  };
  for (const Case& c : cases) {
    const Value journey = read(std::string(R"({"arrivalTime":)") + c.time + "}");
    EXPECT_EQ(journey_alternative_signature(journey).arrivalSeconds, c.seconds) << c.time;
  }
}

TEST(AlternativeSearch, SummaryCarriesOnlyStringStatusAndReason) {
  AlternativeOptions options;
  options.ranking = "ranked";
  options.ranked = true;
  options.maximumJourneys = 4;
  options.slackSeconds = 150;
  options.alternatives = 3;
  struct Case {
    const char* given;
    const char* search;
  };
  // The engine object only lends its status and reason when they are strings: a numeric status
  // falls back to "complete", and a numeric reason is dropped. Everything else comes from the
  // options, with 150 s of slack written as 2.5 minutes.
  const Case cases[] = {
      {"null", R"({"arrivalSlackMinutes":2.5,"coverage":"requested_time","maximumJourneys":4,"ranking":"ranked","status":"complete"})"},
      {R"({"status":"partial","reason":7})", R"({"arrivalSlackMinutes":2.5,"coverage":"requested_time","maximumJourneys":4,"ranking":"ranked","status":"partial"})"},
      {R"({"status":1,"reason":"budget"})", R"({"arrivalSlackMinutes":2.5,"coverage":"requested_time","maximumJourneys":4,"ranking":"ranked","reason":"budget","status":"complete"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(json::write_json(build_alternative_search(options, read(c.given))), c.search);
  options.slackSeconds = 900;
  // 900 s becomes 15.0 minutes, and an absent engine object is accepted.
  EXPECT_EQ(json::write_json(build_alternative_search(options, Value())["arrivalSlackMinutes"]), "15.0");
}

}  // namespace
}  // namespace kesu::output
