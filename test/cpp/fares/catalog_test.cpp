// The fare catalog's reading limits, its two caches, and quotes over seeded random tables
// whose cells take every JSON kind (a crash, a leak or an answer that changes on repetition
// fails; under the sanitizers this is the catalog's hostile-input test).
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <tuple>

#include "fares/catalog.h"
#include "fares/leg_plan.h"
#include "fares/quote.h"
#include "json/json_text.h"
#include "json/writer.h"

namespace kesu::fares {
namespace {

using json_text::read;

constexpr const char* kUnreadable =
    R"({"code":"unsupported_rule","reason":"The saved fare data could not be read. Your route is still available.","status":"unavailable"})";

FareQuoteRequest leg(std::string route, std::string from, std::string to, double departure = 28800) {
  return {std::move(route), std::move(from), std::move(to), "2024-06-03", departure, departure + 600, false};
}

// A text padded with trailing spaces to exactly kMaxSavedFareBytes still opens usable, since JSON
// allows the whitespace; one byte more makes the catalog unusable by size alone.
TEST(FareCatalog, ReadsUpToSixteenMebibytes) {
  std::string text = R"({"version":1,"tables":{}})";
  text.resize(kMaxSavedFareBytes, ' ');
  EXPECT_TRUE(fare_catalog_usable(open_fare_catalog(text)));
  text.push_back(' ');
  NativeFareCatalog over = open_fare_catalog(text);
  EXPECT_FALSE(fare_catalog_usable(over));
  // The tables still parse as valid, so the refusal comes from the byte limit and not from the
  // JSON.
  EXPECT_TRUE(over.tables.valid);
  // An unusable catalog answers every leg with the fixed kUnreadable text.
  EXPECT_EQ(quote_fare_leg(over, leg("R", "S", "T")), kUnreadable);
  // The refusal is not stored in the quote cache.
  EXPECT_TRUE(over.quote_cache.entries.empty());
}

TEST(FareCatalog, FlagsOfTheTables) {
  // A fare_products key marks the catalog as fares v2 even when its value is null. A rule_priority
  // column counts even when it is null and another row is the bare number 7.
  const NativeFareCatalog c = open_fare_catalog(
      R"({"version":1,"tables":{"fare_products":null,"fare_leg_rules":[{"rule_priority":null},7]}})");
  EXPECT_TRUE(c.tables.fares_v2);
  EXPECT_TRUE(c.tables.has_rule_priority);
  EXPECT_FALSE(c.source.has_value());
  // With no fare_products key, fare_leg_rules alone do not make the catalog v2. A source given as
  // null is kept as a present null value, while a missing source leaves the optional empty.
  const NativeFareCatalog d = open_fare_catalog(R"({"version":1,"source":null,"tables":{"fare_leg_rules":[{}]}})");
  EXPECT_FALSE(d.tables.fares_v2);
  EXPECT_FALSE(d.tables.has_rule_priority);
  ASSERT_TRUE(d.source.has_value());
  EXPECT_TRUE(d.source->is_null());
}

// A v2 catalog with `stops` stops s0, s1, ... on one route whose only rule depends on time.
NativeFareCatalog timed_catalog(int stops) {
  std::string text = R"({"version":1,"tables":{"agency":[{"agency_id":"A","agency_timezone":"UTC"}],)"
                     R"("routes":[{"route_id":"R"}],"stops":[)";
  // Every stop after the first is preceded by a comma.
  for (int i = 0; i < stops; ++i) text += (i ? "," : "") + std::string(R"({"stop_id":"s)") + std::to_string(i) + "\"}";
  // The only rule needs timeframe group T. Its service W runs on 20240603, the date that leg()
  // sends, so quotes on that date can be published.
  text += R"(],"fare_products":[{"fare_product_id":"P","amount":"1","currency":"EUR"}],)"
          R"("fare_leg_rules":[{"fare_product_id":"P","from_timeframe_group_id":"T"}],)"
          R"("timeframes":[{"timeframe_group_id":"T","service_id":"W"}],)"
          R"("calendar_dates":[{"service_id":"W","date":"20240603","exception_type":"1"}]}})";
  return open_fare_catalog(text);
}

TEST(FareCatalog, PlanCacheSharesPlansAndEmptiesWhole) {
  // 33 stops give ids s0 to s32. The fill loop below uses only s0 to s31, so s32 stays unseen
  // until the last call.
  NativeFareCatalog c = timed_catalog(33);
  const FarePlanOutcome first = plan_fare_leg(c, "R", "s0", "s1");
  const auto plan = std::get<std::shared_ptr<const FareLegPlan>>(first);
  EXPECT_TRUE(plan->needs_time);
  // A second request for the same leg hands back the very same shared plan object.
  EXPECT_EQ(std::get<std::shared_ptr<const FareLegPlan>>(plan_fare_leg(c, "R", "s0", "s1")).get(), plan.get());
  // A stop that does not exist gives the NoRule code. That code is also cached, which is why the
  // cache then holds 2 entries.
  EXPECT_EQ(std::get<FareCode>(plan_fare_leg(c, "R", "s0", "nowhere")), FareCode::NoRule);
  EXPECT_EQ(c.plan_cache.entries.size(), 2u);
  // i / 32 and i % 32 walk pairs of s0 to s31 until the cache reaches its entry limit.
  for (int i = 0; c.plan_cache.entries.size() < kFareCacheLimit; ++i) {
    (void)plan_fare_leg(c, "R", "s" + std::to_string(i / 32), "s" + std::to_string(i % 32));
  }
  (void)plan_fare_leg(c, "R", "s32", "s32");
  // The s32 pair is a new key arriving at the limit. The cache is emptied whole instead of losing
  // one entry, so only that key remains.
  EXPECT_EQ(c.plan_cache.entries.size(), 1u);
  // A plan handed out before the cache was emptied stays whole.
  EXPECT_EQ(plan->candidate_rules.size(), 1u);
  // Asking whether the leg needs a scheduled time works again after the cache was emptied.
  EXPECT_TRUE(needs_scheduled_time(c, "R", "s0", "s1"));
  // The leg is planned afresh, so the new plan is a different object from the one held above.
  EXPECT_NE(std::get<std::shared_ptr<const FareLegPlan>>(plan_fare_leg(c, "R", "s0", "s1")).get(), plan.get());
}

TEST(FareCatalog, QuoteCacheKeysTimeOnlyWhenTheLegNeedsIt) {
  NativeFareCatalog timed = timed_catalog(2);
  const std::string published = quote_fare_leg(timed, leg("R", "s0", "s1"));
  EXPECT_EQ(read(published)["status"], json::Value("published"));
  // 1023 more departures give the same text, yet each one adds a cache entry, because this leg's
  // time is part of the key. That makes 1024 entries.
  for (int i = 1; i < 1024; ++i) EXPECT_EQ(quote_fare_leg(timed, leg("R", "s0", "s1", 28800 + i)), published);
  EXPECT_EQ(timed.quote_cache.entries.size(), 1024u);
  // A departure of -0.0 is another new key. At 1024 entries the cache is emptied whole, leaving
  // only this one.
  EXPECT_EQ(quote_fare_leg(timed, leg("R", "s0", "s1", -0.0)), published);
  EXPECT_EQ(timed.quote_cache.entries.size(), 1u);
  // 28800 was lost in the emptying, so it is stored again and the count becomes 2.
  EXPECT_EQ(quote_fare_leg(timed, leg("R", "s0", "s1", 28800)), published);
  EXPECT_EQ(timed.quote_cache.entries.size(), 2u);

  NativeFareCatalog v1 = open_fare_catalog(
      R"({"version":1,"tables":{"agency":[{}],"routes":[{"route_id":"R"}],"stops":[{"stop_id":"S"},{"stop_id":"T"}]}})");
  // This catalog has no fare tables. Five different departures share one entry because time is
  // left out of the key here.
  for (int i = 0; i < 5; ++i) (void)quote_fare_leg(v1, leg("R", "S", "T", i * 100.5));
  EXPECT_EQ(v1.quote_cache.entries.size(), 1u);
  (void)quote_fare_leg(v1, leg("R", "S", "nowhere"));  // a plan code is not a quote entry
  // The unknown stop ends at the plan stage. It is cached only in the plan cache, giving that
  // cache 2 entries.
  EXPECT_EQ(v1.quote_cache.entries.size(), 1u);
  EXPECT_EQ(v1.plan_cache.entries.size(), 2u);
}

TEST(FareCatalog, CachesStayWithinTheirByteBudget) {
  // Every quote echoes a 2 MiB source and carries a 1 MiB product name; the cached texts hold
  // neither the source nor more than the budget.
  const std::string big(1 << 20, 'n');
  // The source string is 2 MiB and the product name 1 MiB, so every full answer is over 3 MiB.
  const std::string text = R"({"version":1,"source":")" + std::string(2 << 20, 's') +
                           R"(","tables":{"agency":[{"agency_timezone":"UTC"}],"routes":[{"route_id":"R"}],)"
                           R"("stops":[{"stop_id":"S"},{"stop_id":"T"}],"fare_products":[{"fare_product_id":"P",)"
                           R"("amount":"1","currency":"EUR","fare_product_name":")" + big + R"("}],)"
                           R"("fare_leg_rules":[{"fare_product_id":"P","from_timeframe_group_id":"G"}],)"
                           R"("timeframes":[{"timeframe_group_id":"G","service_id":"W"}],)"
                           R"("calendar_dates":[{"service_id":"W","date":"20240603","exception_type":"1"}]}})";
  NativeFareCatalog c = open_fare_catalog(text);
  std::size_t largest = 0;
  for (int i = 0; i < 100; ++i) {
    const std::string answer = quote_fare_leg(c, leg("R", "S", "T", 28800 + i));
    // Every answer carries both the source and the name in full.
    ASSERT_GT(answer.size(), std::size_t(3) << 20);
    // Asking again gives the identical text, whether it comes from the cache or is built again
    // after eviction.
    ASSERT_EQ(answer, quote_fare_leg(c, leg("R", "S", "T", 28800 + i)));
    // The quote cache's byte count is recorded after every pair of calls.
    largest = std::max(largest, c.quote_cache.bytes);
  }
  // The count never went above kFareCacheBytes.
  EXPECT_LE(largest, kFareCacheBytes);
  // Fewer than 100 entries remain, so entries were dropped to stay within the budget.
  EXPECT_LT(c.quote_cache.entries.size(), 100u);
  const json::Value answer = read(quote_fare_leg(c, leg("R", "S", "T")));
  // After all the caching, a fresh answer still holds the full source and the full product name.
  EXPECT_EQ(answer["source"].as_string().size(), std::size_t(2) << 20);
  EXPECT_EQ(answer["options"][0]["name"].as_string(), big);
  EXPECT_EQ(answer["standard"], json::Value("GTFS Fares v2"));
}

// Fare rows that share a fare id share its rules: each row answers as if it walked them itself,
// whichever rows come between, whichever agency leaves the first row out, and whether the id is
// the number 7 or the string "7".
TEST(FareCatalog, FareRowsThatShareAFareIdShareItsRulesVerdict) {
  std::string fares;
  // Each tuple is the fare_id as JSON text (a quoted string, or the bare number 7), the agency and
  // the price. The first F row belongs to agency B, while all three routes belong to A.
  for (const auto& [id, agency, price] : std::initializer_list<std::tuple<const char*, const char*, const char*>>{
           {R"("F")", "B", "9"}, {R"("F")", "A", "1"}, {R"("G")", "A", "2"}, {R"("F")", "A", "3"}, {R"("G")", "A", "4"},
           {R"("H")", "A", "5"}, {"7", "A", "6"}, {R"("7")", "A", "7"}, {R"("K")", "A", "8"}, {R"("C")", "A", "10"},
           {R"("C")", "A", "11"}}) {
    fares += std::string(fares.empty() ? "" : ",") + R"({"fare_id":)" + id + R"(,"agency_id":")" + agency +
             R"(","price":")" + price + R"(","currency_type":"EUR","payment_method":"0"})";
  }
  NativeFareCatalog c = open_fare_catalog(
      R"({"version":1,"tables":{"agency":[{"agency_id":"A","agency_timezone":"UTC"},{"agency_id":"B"}],)"
      R"("routes":[{"route_id":"R","agency_id":"A"},{"route_id":"Q","agency_id":"A"},{"route_id":"P","agency_id":"A"}],)"
      R"("stops":[{"stop_id":"S"},{"stop_id":"T"}],"fare_attributes":[)" + fares + R"(],)"
      R"("fare_rules":[{"fare_id":"F","route_id":"R"},{"fare_id":"G","route_id":"Q"},{"fare_id":"7","route_id":"R"},)"
      R"({"fare_id":"K","route_id":"Q"},{"fare_id":"C","route_id":"P","contains_id":"9"}]}})");
  // The helper gives the unavailable code when there is no options array. Otherwise it joins
  // productId=amount pairs with spaces, written as JSON, so the number 7 and the string "7" stay
  // apart.
  const auto options = [&](const char* route) -> std::string {
    const json::Value answer = read(quote_fare_leg(c, leg(route, "S", "T")));
    if (!answer["options"].is_array()) return std::string(answer["code"].as_string());
    std::string out;
    for (const json::Value& option : answer["options"].as_array()) {
      out += (out.empty() ? "" : " ") + json::write_json(option["productId"]) + "=" + json::write_json(option["amount"]);
    }
    return out;
  };
  // Route R gets F's A rows at 1 and 3 but not the B row at 9. It also gets H, which has no rules,
  // and both the number 7 and the string "7", matched by one "7" rule.
  EXPECT_EQ(options("R"), R"("F"=1 "F"=3 "H"=5 7=6 "7"=7)");
  // Route Q gets both G rows, H, and K through its single rule.
  EXPECT_EQ(options("Q"), R"("G"=2 "G"=4 "H"=5 "K"=8)");
  // C's only rule for route P names a contains_id, and P's quote comes back as unsupported_rule.
  EXPECT_EQ(options("P"), "unsupported_rule");
  // F, G, 7 and C repeat; H has no rules and K one row.
  EXPECT_EQ(c.tables.fare_rules_slots, 4u);
  // fare_rules_slot is indexed by fare_attributes row. Row 5 is H and row 8 is K, and neither gets
  // a slot.
  EXPECT_EQ(c.tables.fare_rules_slot[5], FareTables::kNoRulesSlot);
  EXPECT_EQ(c.tables.fare_rules_slot[8], FareTables::kNoRulesSlot);
  // Rows 6 and 7 are the number 7 and the string "7". They share one slot, so ids are compared by
  // their text.
  EXPECT_EQ(c.tables.fare_rules_slot[6], c.tables.fare_rules_slot[7]);

  // Where every fare id is given once, nothing is kept for them.
  const NativeFareCatalog once = open_fare_catalog(
      R"({"version":1,"tables":{"agency":[{}],"routes":[{"route_id":"R"}],"stops":[{"stop_id":"S"},{"stop_id":"T"}],)"
      R"("fare_attributes":[{"fare_id":"F","price":"1","currency_type":"EUR","payment_method":"0"},)"
      R"({"fare_id":"G","price":"2","currency_type":"EUR","payment_method":"0"}],)"
      R"("fare_rules":[{"fare_id":"F","route_id":"R"},{"fare_id":"G","route_id":"R"},{"fare_id":"G","route_id":"Q"}]}})");
  // With no repeated fare id the slot table is left empty instead of sized to the rows.
  EXPECT_TRUE(once.tables.fare_rules_slot.empty());
  EXPECT_EQ(once.tables.fare_rules_slots, 0u);
}

// ---- random tables -----------------------------------------------------------------------

const char* const kCellPool[] = {
    "null", "false", "true", "0", "0.0", "1", "5", "-1", "1.5", "2.50", "\"\"", "\"0\"", "\"1\"", "\"2\"", "\"A\"",
    "\"B\"", "\"s0\"", "\"s1\"", "\"R\"", "\"N\"", "\"Z\"", "\"T\"", "\"W\"", "\"P\"", "\"EUR\"", "\"UTC\"",
    "\"Europe/Berlin\"", "\"2.50\"", "\"08:00:00\"", "\"24:00:00\"", "\"20240603\"", "\"20240101\"", "\"20241231\"",
    "[]", "{}", "[1,\"a\"]", "{\"z\":1}", "\"http://H:80/x\"", "\"\\u0000\"", "1e300",
};

// Each entry lists the columns random_tables may fill for a table, in the order they are written.
const std::pair<const char*, std::vector<const char*>> kTables[] = {
    {"agency", {"agency_id", "agency_timezone", "agency_fare_url"}},
    {"routes", {"route_id", "agency_id", "network_id"}},
    {"stops", {"stop_id", "parent_station", "stop_timezone", "zone_id"}},
    {"stop_areas", {"stop_id", "area_id"}},
    {"route_networks", {"route_id", "network_id"}},
    {"fare_leg_rules", {"network_id", "from_area_id", "to_area_id", "from_timeframe_group_id", "to_timeframe_group_id",
                        "fare_product_id", "rule_priority", "transfer_only"}},
    {"fare_products", {"fare_product_id", "fare_product_name", "amount", "currency", "fare_media_id", "rider_category_id"}},
    {"fare_media", {"fare_media_id", "fare_media_name"}},
    {"rider_categories", {"rider_category_id", "rider_category_name", "is_default_fare_category"}},
    {"timeframes", {"timeframe_group_id", "start_time", "end_time", "service_id"}},
    {"calendar", {"service_id", "start_date", "end_date", "monday", "sunday"}},
    {"calendar_dates", {"service_id", "date", "exception_type"}},
    {"fare_attributes", {"fare_id", "agency_id", "price", "currency_type", "payment_method"}},
    {"fare_rules", {"fare_id", "route_id", "origin_id", "destination_id", "contains_id"}},
};

// The value a cell usually takes, so that most random tables hang together: row-numbered ids
// where ids must be unique, the ids the other tables refer to elsewhere; "" for no usual value.
std::string usual_value(std::string_view table, std::string_view column, std::size_t row) {
  // numbered means the row index is appended so ids stay unique across rows.
  struct Usual {
    std::string_view table, column, value;
    bool numbered;
  };
  static const Usual kUsual[] = {
      {"agency", "agency_id", "A", true},          {"agency", "agency_timezone", "UTC", false},
      {"routes", "route_id", "R", true},           {"routes", "agency_id", "A", false},
      {"routes", "network_id", "N", false},        {"stops", "stop_id", "s", true},
      {"stops", "zone_id", "Z", false},            {"stop_areas", "stop_id", "s0", false},
      {"stop_areas", "area_id", "Z", false},       {"calendar", "service_id", "W", true},
      {"fare_media", "fare_media_id", "M", true},  {"rider_categories", "rider_category_id", "C", true},
      {"fare_leg_rules", "network_id", "N", false}, {"fare_leg_rules", "fare_product_id", "P", false},
      {"fare_products", "fare_product_id", "P", false}, {"fare_products", "fare_media_id", "M", true},
      {"fare_attributes", "agency_id", "A", false},
      {"fare_products", "amount", "2.50", false},  {"fare_products", "currency", "EUR", false},
      {"timeframes", "timeframe_group_id", "T", false}, {"timeframes", "service_id", "W", false},
      {"calendar_dates", "service_id", "W", false}, {"calendar_dates", "date", "20240603", true},
      {"calendar_dates", "exception_type", "1", false}, {"fare_attributes", "fare_id", "F", false},
      {"fare_attributes", "price", "2.50", false}, {"fare_attributes", "currency_type", "EUR", false},
      {"fare_attributes", "payment_method", "1", false}, {"fare_rules", "fare_id", "F", false},
  };
  // The list is scanned in order and the first entry matching both table and column wins.
  for (const Usual& u : kUsual) {
    if (u.table != table || u.column != column) continue;
    std::string value(u.value);
    // Stops are s0, s1, ...; the first row of the other numbered columns takes the bare value.
    if (u.numbered && (row > 0 || value == "s")) value += std::to_string(row);
    return "\"" + value + "\"";
  }
  return {};
}

std::string random_tables(std::mt19937& rng, bool v2) {
  const auto pick = [&](std::size_t n) { return std::size_t(rng() % n); };
  // One document in ten carries an unavailableReason array instead of a source object.
  std::string text = pick(10) == 0 ? R"({"version":1,"unavailableReason":[0],"tables":{)"
                                    : R"({"version":1,"source":{"n":1},"tables":{)";
  bool first_table = true;
  for (const auto& [name, columns] : kTables) {
    // v1 rounds leave out fare_products, which is the key that marks a catalog as v2.
    if (!v2 && std::string_view(name) == "fare_products") continue;
    // Each table is left out one time in twelve.
    if (pick(12) == 0) continue;
    text += (first_table ? "\"" : ",\"") + std::string(name) + "\":[";
    first_table = false;
    // Every table written has 1 to 3 rows.
    const std::size_t rows = 1 + pick(3);
    for (std::size_t r = 0; r < rows; ++r) {
      // One row in twelve is the bare number 7 instead of an object.
      if (pick(12) == 0) {
        text += r ? ",7" : "7";
        continue;
      }
      text += r ? ",{" : "{";
      bool first_cell = true;
      for (const char* column : columns) {
        std::string value = usual_value(name, column, r);
        // A column with no usual value is skipped two times in three. The rest of the time it
        // takes a pool cell.
        if (value.empty() && pick(3) != 0) continue;
        // Columns that do have a usual value still take a random pool cell one time in ten.
        if (value.empty() || pick(10) == 0) value = kCellPool[pick(std::size(kCellPool))];
        text += (first_cell ? "\"" : ",\"") + std::string(column) + "\":" + value;
        first_cell = false;
      }
      text += "}";
    }
    text += "]";
  }
  return text + "}}";
}

TEST(FareCatalog, RandomTablesAnswerAndRepeatThemselves) {
  // A fixed seed makes every run build the same 600 catalogs and queries.
  std::mt19937 rng(2024);
  // R is listed twice to weight it. R1 matches a numbered route's second row, and s0 is a stop id
  // used as a route.
  const char* const routes[] = {"R", "R", "R1", "s0"};
  // The empty stop and Z, which is the usual zone and area id, test lookups that miss or hit the
  // wrong table.
  const char* const stops[] = {"s0", "s1", "s2", "s0", "", "Z"};
  std::map<std::string, int> answers;
  for (int round = 0; round < 600; ++round) {
    // Rounds alternate between v2 and v1 tables.
    const std::string text = random_tables(rng, round % 2 == 0);
    NativeFareCatalog c = open_fare_catalog(text);
    for (int q = 0; q < 12; ++q) {
      FareQuoteRequest request = leg(routes[rng() % 4], stops[rng() % 6], stops[rng() % 6], double(rng() % 100000));
      // One request in five is marked unresolved.
      request.unresolved = rng() % 5 == 0;
      const std::string answer = quote_fare_leg(c, request);
      const json::Value value = read(answer);
      // Whatever the tables hold, every answer has one of these two statuses. On failure the
      // message prints the tables and the answer.
      ASSERT_TRUE(value["status"] == json::Value("published") || value["status"] == json::Value("unavailable"))
          << text << "\n" << answer;
      // Published answers are tallied under "published", the others under their code.
      ++answers[std::string(value["status"] == json::Value("published") ? "published" : value["code"].as_string())];
      // The second call usually hits the quote cache and must give byte-for-byte the same text.
      EXPECT_EQ(quote_fare_leg(c, request), answer) << text;
      (void)needs_scheduled_time(c, request.route_id, request.from_stop_id, request.to_stop_id);
    }
  }
  // Each outcome must occur more than 10 times in the 7200 queries, so the generator reaches every
  // answer path.
  for (const char* answer : {"published", "no_rule", "invalid_data", "schedule_unresolved", "unsupported_rule"}) {
    EXPECT_GT(answers[answer], 10) << answer;
  }
}

}  // namespace
}  // namespace kesu::fares
