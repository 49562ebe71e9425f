// The bounds on what one document may hold: each at its edge (the largest accepted value and
// the smallest refused one), and refused only where the document would repeat the value.
#include "output/document_limits.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/json_text.h"
#include "output/documents.h"
#include "output/presentation.h"
#include "output/public_journey.h"

namespace kesu::output {
namespace {

using namespace documents;

constexpr const char* kAccepted = "(no failure)";

std::string repeated(std::size_t count, char c = 'x') { return std::string(count, c); }

// A list of `count` stop ids.
std::string stop_list(std::size_t count) {
  std::string list = "[";
  for (std::size_t i = 0; i < count; ++i) list += i ? ",\"S\"" : "\"S\"";
  return list + "]";
}

// An engine journey with one walk leg, departing at `departure` seconds.
std::string walk(int departure) {
  const std::string times = "\"departure\":" + std::to_string(departure) + ",\"arrival\":" + std::to_string(departure + 60);
  return "{" + times + ",\"legs\":[{" + times + "}]}";
}

TEST(DocumentLimits, SparseMatrixGridIsBoundedByTheKernelsMatrixCells) {
  const std::string refused = "matrix origins x destinations must be at most 100000 cells";
  struct Case {
    std::size_t origins, destinations;
    std::string outcome;
  };
  const Case cases[] = {
      {100, 1000, kAccepted}, {1, 100000, kAccepted}, {100000, 1, kAccepted}, {100000, 0, kAccepted},
      {1, 100001, refused},   {317, 316, refused},    {20000, 20000, refused},
  };
  for (const Case& c : cases) {
    for (const char* rows : {"[]", R"([{"originIndex":0,"destinationIndex":0,"durationMinutes":1,"journey":null}])"}) {
      const std::string input = R"({"kind":"matrix","request":{"origins":)" + stop_list(c.origins) + R"(,"destinations":)" +
                                stop_list(c.destinations) + R"(},"result":{"rows":)" + rows + "}}";
      EXPECT_EQ(failure(input), c.outcome) << c.origins << " x " << c.destinations << " " << rows;
    }
  }
  // The dense form is as large as the result that brings it: no bound.
  EXPECT_EQ(failure(R"({"kind":"matrix","request":{"origins":)" + stop_list(400) + R"(,"destinations":)" + stop_list(400) +
                    R"(},"result":{"durationsMinutes":[[1]]}})"),
            kAccepted);
}

TEST(DocumentLimits, PlaceLabelsCopiedIntoJourneys) {
  // {"name":"..."} is 11 bytes around the name.
  const std::string fits = R"({"name":")" + repeated(1013) + "\"}";
  const std::string over = R"({"name":")" + repeated(1014) + "\"}";
  const std::string long_stop = R"({"stopId":")" + repeated(1000) + "\"}";  // {"stop":{"feed":null,"id":"..."}}
  const std::string route = R"({"request":{"origin":%O,"destination":%D},"result":%R})";
  const auto fill = [](std::string text, const std::string& origin, const std::string& destination, const std::string& result) {
    text.replace(text.find("%O"), 2, origin);
    text.replace(text.find("%D"), 2, destination);
    text.replace(text.find("%R"), 2, result);
    return text;
  };
  const std::string no_legs = R"({"departure":0,"arrival":60})";
  struct Case {
    std::string origin, destination, result, outcome;
  };
  const Case cases[] = {
      {fits, fits, walk(0), kAccepted},
      {over, fits, walk(0), "origin label must be at most 1024 bytes"},
      {fits, over, walk(0), "destination label must be at most 1024 bytes"},
      {long_stop, "null", walk(0), "origin label must be at most 1024 bytes"},
      // Nothing is labelled, so nothing is repeated.
      {over, over, no_legs, kAccepted},
      {over, over, "null", kAccepted},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure(fill(route, c.origin, c.destination, c.result)), c.outcome) << c.origin.size() << " " << c.result;
    // Route choices label their candidates' public forms alike.
    const std::string choices = fill(R"({"request":{"alternatives":1,"origin":%O,"destination":%D},"result":{"choices":[%R]}})",
                                     c.origin, c.destination, c.result);
    auto chosen = select_detailed_route_choices(choices);
    EXPECT_EQ(chosen.ok() ? kAccepted : chosen.error().message, c.outcome) << c.origin.size() << " " << c.result;
  }
  // A primary journey without legs copies nothing; its alternatives do.
  EXPECT_EQ(failure(fill(route, over, fits, R"({"result":)" + no_legs + R"(,"choices":[)" + walk(60) + "]}")),
            "origin label must be at most 1024 bytes");

  // A matrix checks each row's origin and each column's destination at its first journey.
  const auto matrix = [&](const std::string& origins, const std::string& destinations, const std::string& journeys) {
    return failure(R"({"kind":"matrix","request":{"origins":)" + origins + R"(,"destinations":)" + destinations +
                   R"(},"result":{"durationsMinutes":[[1,1],[1,1]],"journeys":)" + journeys + "}}");
  };
  const std::string two_fit = "[" + fits + "," + fits + "]";
  const std::string second_over = "[" + fits + "," + over + "]";
  const std::string full = "[[" + walk(0) + "," + walk(0) + "],[" + walk(0) + "," + walk(0) + "]]";
  const std::string first_column = "[[" + walk(0) + ",null],[" + walk(0) + ",null]]";
  EXPECT_EQ(matrix(two_fit, two_fit, full), kAccepted);
  EXPECT_EQ(matrix(second_over, two_fit, full), "origin label must be at most 1024 bytes");
  EXPECT_EQ(matrix(two_fit, second_over, full), "destination label must be at most 1024 bytes");
  EXPECT_EQ(matrix(two_fit, second_over, first_column), kAccepted);
  EXPECT_EQ(failure(R"({"kind":"matrix","request":{"origins":)" + second_over + R"(,"destinations":)" + two_fit +
                    R"(},"result":{"rows":[{"originIndex":1,"destinationIndex":0,"journey":)" + walk(0) + "}]}}"),
            "origin label must be at most 1024 bytes");
}

TEST(DocumentLimits, ClockDateStampedOnAlternatives) {
  const auto route = [](const std::string& date, bool alternatives) {
    return failure(R"({"result":{"clockDate":")" + date + R"(","result":)" + walk(0) + R"(,"choices":[)" +
                   (alternatives ? walk(60) : "") + "]}}");
  };
  EXPECT_EQ(route(repeated(1022), true), kAccepted);  // 1024 bytes with its quotes
  EXPECT_EQ(route(repeated(1023), true), "clockDate must be at most 1024 bytes");
  EXPECT_EQ(route(repeated(5000), false), kAccepted);  // on the journey alone it is not repeated
}

TEST(DocumentLimits, TimingNames) {
  const auto profile = [](const std::string& timing) {
    return failure(R"({"request":{"diagnostics":"profile"},"result":{"timing":)" + timing + "}}");
  };
  const std::string refused = "timing name must be at most 256 bytes";
  // "timing." is 7 bytes, "diagnostics." 12.
  EXPECT_EQ(profile("{\"" + repeated(247) + "Ms\":1}"), kAccepted);
  EXPECT_EQ(profile("{\"" + repeated(248) + "Ms\":1}"), refused);
  EXPECT_EQ(profile("{\"" + repeated(120) + "\":{\"" + repeated(126) + "Ns\":1}}"), kAccepted);
  EXPECT_EQ(profile("{\"" + repeated(120) + "\":{\"" + repeated(127) + "Ns\":1}}"), refused);
  EXPECT_EQ(profile("{\"" + repeated(300) + "\":{}}"), refused);
  // Members that give no timing name are ignored, whatever their keys.
  EXPECT_EQ(profile("{\"" + repeated(300) + "\":1,\"" + repeated(300) + "Ms\":\"1\"}"), kAccepted);
  EXPECT_EQ(failure(R"({"request":{"diagnostics":"profile"},"result":{"diagnostics":{")" + repeated(242) + R"(Ms":1}}})"),
            kAccepted);
  EXPECT_EQ(failure(R"({"request":{"diagnostics":"profile"},"result":{"diagnostics":{")" + repeated(243) + R"(Ms":1}}})"),
            refused);
  // Without a profile the timings are not read.
  EXPECT_EQ(failure(R"({"request":{"diagnostics":"summary"},"result":{"timing":{")" + repeated(300) + R"(Ms":1}}})"), kAccepted);
}

// The cost is what formatting makes: a leg per public leg, a stop per intermediate stop of a
// public transit leg, and the labels for a journey with a leg; nothing for a journey that
// formats to null.
TEST(DocumentLimits, JourneyCostCountsWhatFormattingMakes) {
  const char* journeys[] = {
      "null",
      "0",
      R"({"departure":0,"arrival":60,"legs":[0,0,{},null,"x",[1]]})",
      R"({"status":"blocked","departure":0,"arrival":60,"legs":[0,0]})",
      R"({"departure":0,"legs":[0,0]})",
      R"({"departureMinutes":1,"arriveMinutes":2,"legs":0})",
      R"({"departure":0,"arrival":60,"legs":[{"kind":"ride","intermediateStops":[0,0,0]},{"type":"ride","intermediateStops":[{}]},
          {"kind":"transit","intermediateStops":[0,0]},{"kind":"walk","intermediateStops":[0,0]},
          {"kind":null,"type":"ride","intermediateStops":[0]},{"kind":"ride","type":"walk","intermediateStops":{}}]})",
      R"({"departure":0,"arrival":60,"legs":[0],"segments":[0,{"departure":0,"arrival":1,"legs":[0,0],
          "segments":[{"departure":0,"arrival":1,"legs":[{"kind":"ride","intermediateStops":[0]}]},{"departure":0,"legs":[0]}]},
          {"status":"blocked","departure":0,"arrival":1,"legs":[0]}]})",
  };
  for (const char* engine : journeys) {
    const Value value = json_text::read(engine);
    Value copy = value;
    const Value formatted = format_public_journey(copy, true);
    std::uint64_t expected = 0;
    if (formatted.is_object()) {
      for (const Value& leg : formatted["legs"].as_array()) {
        expected += kLegCostBytes;
        if (leg["intermediateStops"].is_array()) expected += kStopCostBytes * leg["intermediateStops"].as_array().size();
      }
    }
    EXPECT_EQ(journey_format_cost(value, 0), expected) << engine;
    EXPECT_EQ(journey_format_cost(value, 77), expected == 0 ? 0 : expected + 77) << engine;
  }
  EXPECT_EQ(journey_format_cost(json_text::read(journeys[2]), 0), 6 * kLegCostBytes);

  // A label costs its compact text, at most the 1024 bytes its own bound allows.
  EXPECT_EQ(label_cost(Value()), 2u);  // {}
  EXPECT_EQ(label_cost(json_text::read(R"({"name":"ab","junk":[1,2,3]})")), 13u);  // {"name":"ab"}
  EXPECT_EQ(label_cost(json_text::read(R"({"name":")" + repeated(1013) + R"("})")), 1024u);
  EXPECT_EQ(label_cost(json_text::read(R"({"name":")" + repeated(5000) + R"("})")), 1024u);
}

// A route's cost is its primary journey's and that of every candidate that is not an equal
// engine journey, each with both labels; the flags name the candidates left out.
TEST(DocumentLimits, RouteCostLeavesOutCandidatesThatRepeatThePrimary) {
  const Value origin = json_text::read(R"({"name":"ab"})");
  const Value destination;
  const std::uint64_t labels = label_cost(origin) + label_cost(destination);
  const Value primary = json_text::read(walk(0));
  const Value other = json_text::read(R"({"departure":0,"arrival":60,"legs":[0,{"kind":"ride","intermediateStops":[0,0]}]})");
  const json::Array candidates{primary, other, json_text::read(walk(0)), Value(), other};

  const RouteFormatCost route = route_format_cost(primary, &candidates, origin, destination);
  EXPECT_EQ(route.repeats_primary, (std::vector<bool>{true, false, true, false, false}));
  EXPECT_EQ(route.cost, journey_format_cost(primary, labels) + 2 * journey_format_cost(other, labels));
  EXPECT_EQ(route.cost, 3 * labels + 5 * kLegCostBytes + 4 * kStopCostBytes);

  const RouteFormatCost alone = route_format_cost(primary, nullptr, origin, destination);
  EXPECT_TRUE(alone.repeats_primary.empty());
  EXPECT_EQ(alone.cost, labels + kLegCostBytes);
  const json::Array none;
  EXPECT_TRUE(route_format_cost(Value(), &none, origin, destination).repeats_primary.empty());
  EXPECT_EQ(route_format_cost(Value(), &candidates, origin, destination).cost, 2 * journey_format_cost(primary, labels) +
                                                                                   2 * journey_format_cost(other, labels));
}

TEST(DocumentLimits, LegsAndStopsCostAtMost64MiBOrSixteenTimesTheInput) {
  const std::string refused = "document legs and stops must be at most 64 MiB or 16 times the input";
  const auto outcome = [](std::uint64_t cost, std::size_t input_bytes) -> std::string {
    try {
      check_expansion_cost(cost, input_bytes);
      return kAccepted;
    } catch (const DocumentLimitError& e) {
      return e.what();
    }
  };
  constexpr std::uint64_t MiB = 1 << 20;
  EXPECT_EQ(outcome(64 * MiB, 0), kAccepted);
  EXPECT_EQ(outcome(64 * MiB + 1, 4 * MiB), refused);
  EXPECT_EQ(outcome(64 * MiB + 16, 4 * MiB + 1), kAccepted);
  EXPECT_EQ(outcome(64 * MiB + 17, 4 * MiB + 1), refused);
  EXPECT_EQ(outcome(16 * 1000 * MiB, 1000 * MiB), kAccepted);

  // Every document that formats journeys counts them all before it formats one: 65536 bare
  // legs cost 64 MiB, one more is refused, wherever the legs are.
  const auto legs = [](std::size_t count) {
    std::string list = "[";
    for (std::size_t i = 0; i < count; ++i) list += i ? ",0" : "0";
    return R"({"departure":0,"arrival":60,"legs":)" + list + "]}";
  };
  const std::string half = legs(32768), over_half = legs(32769);
  EXPECT_EQ(failure(R"({"result":)" + legs(65537) + "}"), refused);
  EXPECT_EQ(failure(R"({"result":{"result":)" + half + R"(,"choices":[)" + over_half + "]}}"), refused);
  // A candidate that repeats the primary journey is not formatted again.
  EXPECT_EQ(failure(R"({"result":{"result":)" + over_half + R"(,"choices":[)" + over_half + "]}}"), kAccepted);
  EXPECT_EQ(failure(R"({"result":{"journeys":[)" + half + "," + over_half + "]}}"), refused);
  const std::string endpoints = R"({"origins":["A","B"],"destinations":["C"]})";
  EXPECT_EQ(failure(R"({"kind":"matrix","request":)" + endpoints + R"(,"result":{"durationsMinutes":[[1],[1]],"journeys":[[)" +
                    half + "],[" + over_half + "]]}}"),
            refused);
  const auto row = [](int origin, const std::string& journey) {
    return R"({"originIndex":)" + std::to_string(origin) + R"(,"destinationIndex":0,"journey":)" + journey + "}";
  };
  EXPECT_EQ(failure(R"({"kind":"matrix","request":)" + endpoints + R"(,"result":{"rows":[)" + row(0, half) + "," +
                    row(1, over_half) + "]}}"),
            refused);
  // Entries outside the grid are skipped, so they cost nothing.
  EXPECT_EQ(failure(R"({"kind":"matrix","request":)" + endpoints + R"(,"result":{"rows":[)" + row(0, half) + "," +
                    row(2, over_half) + "]}}"),
            kAccepted);
  auto chosen = select_detailed_route_choices(R"({"request":{"alternatives":1},"result":{"result":)" + half +
                                              R"(,"choices":[)" + over_half + "]}}");
  ASSERT_FALSE(chosen.ok());
  EXPECT_EQ(chosen.error().message, refused);
  // Route choices leave a repeat of the primary journey out of the cost alike.
  EXPECT_TRUE(select_detailed_route_choices(R"({"request":{"alternatives":1},"result":{"result":)" + over_half +
                                            R"(,"choices":[)" + over_half + "]}}")
                  .ok());

  // With a label of 1024 bytes and one of 2 ({}), a journey of one leg costs 2050 bytes: 32737
  // of them pass 64 MiB.
  std::string choices;
  for (int i = 0; i < 32737; ++i) choices += (i ? "," : "") + walk(i);
  EXPECT_EQ(failure(R"({"request":{"origin":{"name":")" + repeated(1013) + R"("}},"result":{"choices":[)" + choices + "]}}"),
            refused);
  // A reach's stops cost 128 bytes each: 524288 of them are 64 MiB.
  const auto zeros = [](std::size_t count) {
    std::string list = "[";
    for (std::size_t i = 0; i < count; ++i) list += i ? ",0" : "0";
    return list + "]";
  };
  const std::string stops = R"("stops":)" + zeros(262144) + R"(,"scenarioStops":)" + zeros(262145);
  EXPECT_EQ(failure(R"({"kind":"reach","result":{)" + stops + "}}"), refused);
  // The map format publishes no stops, so they cost nothing.
  EXPECT_EQ(failure(R"({"kind":"reach","request":{"reachFormat":"map"},"result":{)" + stops + "}}"), kAccepted);
}

}  // namespace
}  // namespace kesu::output
