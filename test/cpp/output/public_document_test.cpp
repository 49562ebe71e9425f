/*
 * Tests format_public_result on whole documents. Cases cover the default route document for empty
 * input, refused options, dispatch on kind to the route, reach, info, compare and native forms,
 * the query echo, and the meta block with its fingerprints. They also cover the finishing step
 * that turns whole floating-point numbers into integers. Most cases compare compact JSON text
 * through the documents helpers, while query_fingerprint and integralize_numbers are also called
 * directly. Generated request ids come from one shared counter, so the counting test depends on
 * which kinds advance it.
 */
#include "output/public_document.h"

#include <gtest/gtest.h>

#include <string_view>

#include "output/documents.h"

namespace kesu::output {
namespace {

using json_text::read;
using json_text::text;
using namespace documents;

// "kesu-" and three non-empty runs of lower-case hex digits joined by '-', as ids are generated.
// (Checked by hand: GCC's libstdc++ <regex> warns of uninitialized members under the sanitizers.)
bool is_generated_request_id(std::string_view id) {
  // Walks three groups: the first two end at a '-', the third at the end of the string. For
  // example, "kesu-a--c" fails at its empty second group, and "kesu-a-b-" fails at its empty third
  // group.
  constexpr std::string_view kPrefix = "kesu-";
  if (!id.starts_with(kPrefix)) return false;
  id.remove_prefix(kPrefix.size());
  for (int group = 0; group < 3; ++group) {
    const std::size_t end = group < 2 ? id.find('-') : id.size();
    if (end == 0 || end == std::string_view::npos) return false;
    // A third group holding another '-' fails this hex check.
    if (id.substr(0, end).find_first_not_of("0123456789abcdef") != std::string_view::npos) return false;
    id.remove_prefix(group < 2 ? end + 1 : end);
  }
  return true;
}

TEST(PublicDocument, EmptyInputIsANotFoundRouteDocument) {
  Value doc = document("{}");
  // The id differs on every run, so it is checked by its shape and then replaced, which lets the
  // rest be compared exactly.
  const std::string id(*doc["meta"]["requestId"].string_if());
  EXPECT_TRUE(is_generated_request_id(id)) << id;
  doc.find("meta")->set("requestId", "ID");
  EXPECT_EQ(text(doc),
            R"({"journey":null,"meta":{"cityRevision":null,"computeScope":"query_dispatch_including_materialization",)"
            R"("computeUs":null,"engineVersion":"0.5.2",)"
            R"("queryFingerprint":"dd9c13c6d8ab79248840fb812af41a7bfbb7a4899bc6420c12f22eabaf530f85","requestId":"ID"},)"
            R"("mode":"transit","query":{"dataMode":"scheduled","requestedTime":"08:00:00","serviceDate":null,)"
            R"("timePreference":"depart_at"},"reason":{"code":"no_path","message":"No journey found within the requested constraints."},)"
            R"("schema":"kesu.route.v1","status":"not_found"})");
  // Empty input fingerprints the same as this object, so these three members are what the hash
  // covers here.
  EXPECT_EQ(query_fingerprint(read(R"({"cityRevision":null,"kind":"route","query":null})")),
            "dd9c13c6d8ab79248840fb812af41a7bfbb7a4899bc6420c12f22eabaf530f85");

  // Generated ids step their counter by one; an info document advances it too (its meta is
  // built, then dropped), comparisons and native documents do not.
  const auto counter = [](const Value& d) {
    const std::string id(*d["meta"]["requestId"].string_if());
    // The counter is the last group, read as hex.
    return std::stoull(id.substr(id.rfind('-') + 1), nullptr, 16);
  };
  // If "null" takes n, inspect takes n+1, compare and native take none, and "{}" gets n+2.
  const auto first = counter(document("null"));
  document(R"({"kind":"inspect"})");
  document(R"({"kind":"compare"})");
  document(R"({"kind":"native"})");
  EXPECT_EQ(counter(document("{}")), first + 2);
}

TEST(PublicDocument, InputAndOptionFailures) {
  // Options are checked by type and exact spelling; a null diagnostics is refused, not defaulted.
  // When diagnostics and reachFormat are both wrong, the diagnostics message is the one reported.
  // Parse errors pass the reader's own message through.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"request":{"diagnostics":null}})", "diagnostics must be none, summary, profile, or trace"},
      {R"({"request":{"diagnostics":"full","reachFormat":5}})", "diagnostics must be none, summary, profile, or trace"},
      {R"({"request":{"reachFormat":"Map"}})", "reachFormat must be full or map"},
      {R"({"request":{"reachFormat":"map","includeNodes":true}})", "Street edges and nodes require reachFormat full"},
      {R"({"request":{"reachFormat":"map","includeStreetEdges":true,"includeGeometry":1}})",
       "Street edges and nodes require reachFormat full"},
      {R"({"request":{"includeGeometry":null}})", "includeGeometry must be boolean"},
      {R"({"request":{"includeGeometry":true,"includeLimitations":"yes"}})", "includeLimitations must be boolean"},
      {"[1]", "formatPublicResult expects a JSON object"},
      {"{", "parse error at line 1, column 2: syntax error while parsing object key - unexpected end of input; expected string literal"},
  };
  for (const auto& [input, message] : cases) EXPECT_EQ(failure(input), message) << input;
  // A string "true" does not count as asking for nodes, and a request that is not an object is
  // ignored.
  for (const char* passes : {R"({"request":{"reachFormat":"map","includeNodes":"true"}})", R"({"request":[1]})",
                             R"({"request":{"diagnostics":"trace","reachFormat":"full","includeNodes":true}})"}) {
    EXPECT_TRUE(format_public_result(passes).ok()) << passes;
  }
}

TEST(PublicDocument, KindDispatch) {
  // A kind that is not a string falls back to the route schema; isochrone maps to reach.
  EXPECT_EQ(member(R"({"kind":5})", "schema"), R"("kesu.route.v1")");
  EXPECT_EQ(member(R"({"kind":"isochrone"})", "schema"), R"("kesu.reach.v1")");
  EXPECT_EQ(member(R"({"kind":"inspect"})", "schema"), R"("kesu.info.v1")");
  // A native result is written as given, keys sorted and 3.0 left as written, with no finishing.
  EXPECT_EQ(*format_public_result(R"({"kind":"native","result":{"b":3.0,"a":4294967295}})"), R"({"a":4294967295,"b":3.0})");
  // Other kinds null the echoed query unless the level is trace.
  EXPECT_EQ(*format_public_result(R"({"kind":"other","result":{"query":{"a":1},"x":2}})"), R"({"query":null,"x":2})");
  EXPECT_EQ(*format_public_result(R"({"kind":"other","request":{"diagnostics":"trace"},"result":{"query":{"a":1},"x":2}})"),
            R"({"query":{"a":1},"x":2})");
  // 0.5 minutes becomes 30.0 seconds, and commonCells becomes the comparable count.
  EXPECT_EQ(*format_public_result(R"({"kind":"compare","result":{"meanChangeMinutes":0.5,"commonCells":4}})"),
            R"({"counts":{"comparable":4,"newlyReachable":null,"noLongerReachable":null},"meanChangeSeconds":30.0,)"
            R"("schema":"kesu.compare.v1","status":"ok"})");
  EXPECT_EQ(*format_public_result(R"({"kind":"compare","request":{"diagnostics":"trace"},"result":{"meanChangeMinutes":"1"}})"),
            R"({"counts":{"comparable":null,"newlyReachable":null,"noLongerReachable":null},"meanChangeSeconds":null,)"
            R"("schema":"kesu.compare.v1","status":"ok","trace":{"meanChangeMinutes":"1"}})");
  // A comparison that fails is an error document, not a failure.
  EXPECT_EQ(*format_public_result(R"({"kind":"compare","result":{"before":null,"after":{"schema":"kesu.route.v1"}}})"),
            R"({"error":{"code":"invalid_request","message":"compare requires results from the same query family"},)"
            R"("schema":"kesu.error.v1","status":"error"})");
}

TEST(PublicDocument, QueryEcho) {
  struct Case {
    const char* input;
    const char* query;
  };
  // Times: "8:30" is echoed verbatim, while "08:30" gains seconds. timeMinutes 510.2 is 8 h 30 min
  // plus 0.2 × 60 = 12 s. A timeMinutes that is not a number leaves the 08:00:00 default, even
  // with time present. The result's query and dataMode win over the request, and a non-null,
  // non-string routingDataMode stops the fallback to dataMode. Reserves convert 2.5 minutes to 150
  // seconds, and planningArrivalMinutes 600 to 10:00:00.
  const Case cases[] = {
      {R"({"request":{"time":"8:30"}})", R"("requestedTime":"8:30")"},
      {R"({"request":{"time":"08:30"}})", R"("requestedTime":"08:30:00")"},
      {R"({"request":{"timeMinutes":510.2}})", R"("requestedTime":"08:30:12")"},
      {R"({"request":{"time":510}})", R"("requestedTime":"08:30:00")"},
      {R"({"request":{"timeMinutes":"510","time":600}})", R"("requestedTime":"08:00:00")"},
      {R"({"request":{"timePreference":"arrive"}})", R"("timePreference":"arrive_by")"},
      {R"({"request":{"timePreference":"ARRIVE"}})", R"("timePreference":"depart_at")"},
      {R"({"request":{"serviceDate":null},"result":{"serviceDate":"2026-05-12"}})", R"("serviceDate":"2026-05-12")"},
      {R"({"request":{"routingDataMode":null,"dataMode":"realtime"}})", R"("dataMode":"realtime")"},
      {R"({"request":{"routingDataMode":5,"dataMode":"realtime"}})", R"("dataMode":"scheduled")"},
      {R"({"request":{"dataMode":"realtime"},"result":{"dataMode":7}})", R"("dataMode":7)"},
      {R"({"request":{"time":"07:00"},"result":{"query":{"timeMinutes":600}}})", R"("requestedTime":"10:00:00")"},
      {R"({"request":{"origin":"f\u001fA"},"result":{"query":{"origin":[1,2],"destination":{"name":"B"}}}})",
       R"("destination":{"name":"B"},"origin":{"stop":{"feed":"f","id":"A"}})"},
      {R"({"result":{"diagnostics":{"timeReserves":{"arrivalBufferMinutes":2.5,"planningArrivalMinutes":"x"}}}})",
       R"("arrivalReserveSeconds":150,)"},
      {R"({"result":{"result":{"diagnostics":{"timeReserves":{"planningArrivalMinutes":600}}}}})",
       R"("arrivalReserveSeconds":null,"dataMode":"scheduled","planningArrivalTime":"10:00:00")"},
  };
  for (const Case& c : cases) EXPECT_NE(member(c.input, "query").find(c.query), std::string::npos) << c.input;
}

TEST(PublicDocument, Meta) {
  struct Case {
    const char* input;
    const char* meta;
  };
  // computeMs 2.5 plus openMs 0.25 gives 2750 us. totalMs stands in only when computeMs is absent,
  // and a string openMs adds nothing. Results saturate at both int64 limits. city.revisionId wins
  // over revisionId, which is used when cityRevision is null.
  const Case cases[] = {
      {R"({"result":{"timing":{"computeMs":2.5,"openMs":0.25}}})", R"("computeUs":2750,)"},
      {R"({"result":{"timing":{"totalMs":1,"openMs":"2"}}})", R"("computeUs":1000,)"},
      {R"({"result":{"timing":{"computeMs":"x","totalMs":1}}})", R"("computeUs":null,)"},
      {R"({"result":{"timing":{"computeMs":1e300}}})", R"("computeUs":9223372036854775807,)"},
      {R"({"result":{"timing":{"computeMs":-1e300}}})", R"("computeUs":-9223372036854775808,)"},
      {R"({"result":{"cityRevision":5,"revisionId":"r","city":{"revisionId":"c"}}})", R"("cityRevision":"c",)"},
      {R"({"result":{"cityRevision":null,"revisionId":"r"}})", R"("cityRevision":"r",)"},
      {R"({"request":{"id":null}})", R"("requestId":null})"},
      {R"({"request":{"id":7.0}})", R"("requestId":7})"},
      {R"({"result":{"diagnostics":{"realtime":null,"realtimeRouting":{"feeds":2}}}})", R"("realtime":{"feeds":2},)"},
  };
  for (const Case& c : cases) EXPECT_NE(member(c.input, "meta").find(c.meta), std::string::npos) << member(c.input, "meta");
  const Value with_scenario = document(R"({"request":{"scenario":{"closed":["A"]},"realtimeSnapshot":null}})");
  // The scenario is fingerprinted on its own, and a null realtimeSnapshot gives no snapshot
  // fingerprint.
  EXPECT_EQ(text(with_scenario["meta"]["scenarioFingerprint"]), '"' + query_fingerprint(read(R"({"closed":["A"]})")) + '"');
  EXPECT_FALSE(with_scenario["meta"].contains("realtimeSnapshotFingerprint"));
  // The top-level id keeps 7.0, while the meta requestId shows 7.
  EXPECT_EQ(text(document(R"({"request":{"id":7.0}})")["id"]), "7.0");
  EXPECT_EQ(text(document(R"({"request":{"id":null}})")["id"]), "null");
  EXPECT_FALSE(document("{}").contains("id"));

  // The fingerprint ignores member order, presentation options and stop-reference spelling.
  const auto fingerprint = [](const char* input) { return text(document(input)["meta"]["queryFingerprint"]); };
  // The fingerprint ignores member order, presentation options and the spelling of stop
  // references, but it changes with the city revision. reach and isochrone share a family.
  const std::string plain = fingerprint(R"({"request":{"origin":{"stopId":"f\u001f7"},"time":"08:00"}})");
  EXPECT_EQ(plain, fingerprint(R"({"request":{"time":"08:00","origin":{"stop":{"feed":"f","id":"7"}},"id":1,"kind":"x",)"
                               R"("diagnostics":"none","includeGeometry":false,"reachFormat":"map","includeLimitations":true}})"));
  EXPECT_NE(plain, fingerprint(R"({"request":{"origin":{"stopId":"f\u001f7"},"time":"08:00"},"result":{"cityRevision":"r"}})"));
  EXPECT_NE(fingerprint(R"({"kind":"reach"})"), fingerprint(R"({"kind":"route"})"));
  EXPECT_EQ(fingerprint(R"({"kind":"reach"})"), fingerprint(R"({"kind":"isochrone"})"));
}

TEST(PublicDocument, FinishingSteps) {
  // Integralisation reaches everything but the trace, the top-level id and the clock dates.
  const Value doc = document(R"({"request":{"diagnostics":"trace","id":4294967295,"includeLimitations":true},
      "result":{"mode":3.0,"sequence":2,"warnings":[4294967295.0,9007199254740992.0,-0.0,1.5],"clockDate":"2026-05-12",
                "departure":28800.0,"arrival":30600,"legs":[]}})");
  // 3.0 becomes 3, and 4294967295 (whole or written as a float) becomes null. 9007199254740992.0
  // and 1.5 stay floats, and -0.0 becomes 0.
  EXPECT_EQ(text(doc["mode"]), "3");
  EXPECT_EQ(text(doc["datasetLimitations"]), "[null,9007199254740992.0,0,1.5]");
  EXPECT_EQ(text(doc["id"]), "4294967295");
  EXPECT_EQ(text(doc["meta"]["requestId"]), "null");
  // The trace is left unconverted, and durationSeconds is 30600 - 28800 = 1800.
  EXPECT_EQ(text(doc["trace"]["departure"]), "28800.0");
  EXPECT_EQ(text(doc["sequence"]), "2");
  EXPECT_EQ(text(doc["journey"]["clockDate"]), R"("2026-05-12")");
  EXPECT_EQ(text(doc["journey"]["durationSeconds"]), "1800");

  // No warnings give an empty list, null warnings give null, and an info document ignores the
  // result's own list.
  EXPECT_EQ(member(R"({"request":{"includeLimitations":true}})", "datasetLimitations"), "[]");
  EXPECT_EQ(member(R"({"request":{"includeLimitations":true},"result":{"warnings":null}})", "datasetLimitations"), "null");
  EXPECT_EQ(member(R"({"kind":"info","request":{"includeLimitations":true},"result":{"datasetLimitations":[1]}})",
                   "datasetLimitations"),
            "[]");
  // A sequence is kept only as a non-negative integer in range; a negative value, a float, a
  // string or 18446744073709551615 drops it.
  for (const char* sequence : {"-1", "1.0", "\"1\"", "18446744073709551615"}) {
    EXPECT_FALSE(document(std::string(R"({"result":{"sequence":)") + sequence + "}}").contains("sequence")) << sequence;
  }
}

TEST(PublicDocument, IntegralizeNumbers) {
  Value value = read(R"([3.0,-3.0,4294967295,4294967295.0,4294967296.0,9007199254740991.0,-9007199254740991.0,
      9007199254740992.0,0.5,1e300,{"a":[2.0]},-4294967295])");
  // Converts whole floats in nested arrays and objects too: 2.0 inside {"a":[2.0]} becomes 2.
  // Values of magnitude 2^53 - 1 convert, 9007199254740992.0 stays a float, and both forms of
  // 4294967295 become null, while 4294967296 and -4294967295 stay integers.
  integralize_numbers(value);
  EXPECT_EQ(text(value),
            "[3,-3,null,null,4294967296,9007199254740991,-9007199254740991,9007199254740992.0,0.5,1e300,{\"a\":[2]},-4294967295]");
}

}  // namespace
}  // namespace kesu::output
