/*
 * Tests how the request's diagnostics level shapes the diagnostics, profile and trace members of a
 * formatted document. Each input is built by with_level, formatted through the documents helpers,
 * and compared as compact JSON text. Counters checks how summary counters are rounded, filtered by
 * type and looked up. TimingsToMicroseconds calls the converter directly into an ObjectBuilder.
 */
#include "output/document_diagnostics.h"

#include <gtest/gtest.h>

#include <string>

#include "output/documents.h"

namespace kesu::output {
namespace {

using json_text::read;
using json_text::text;
using namespace documents;

// The result text is spliced in verbatim, so it must itself be JSON text, such as "null".
std::string with_level(const char* level, const char* result) {
  return std::string(R"({"request":{"diagnostics":")") + level + R"("},"result":)" + result + "}";
}

TEST(DocumentDiagnostics, Levels) {
  const char* result = R"({"timing":{"computeMs":10,"openMs":1.5},"query":{"a":1},"choices":[],
      "diagnostics":{"native":{"scanNs":123456},"algorithm":"csa"}})";
  struct Case {
    const char* level;
    bool diagnostics, profile, trace;
  };
  // Levels are cumulative: each one adds a single member to those of the level before it.
  const Case cases[] = {{"none", false, false, false},
                        {"summary", true, false, false},
                        {"profile", true, true, false},
                        {"trace", true, true, true}};
  for (const Case& c : cases) {
    const Value doc = document(with_level(c.level, result));
    EXPECT_EQ(doc.contains("diagnostics"), c.diagnostics) << c.level;
    EXPECT_EQ(doc.contains("profile"), c.profile) << c.level;
    EXPECT_EQ(doc.contains("trace"), c.trace) << c.level;
  }
  const Value traced = document(with_level("trace", result));
  // Keys become dotted paths with the Ms or Ns suffix turned to Us: computeMs 10 gives 10000,
  // openMs 1.5 gives 1500, and scanNs 123456 gives 123.
  EXPECT_EQ(text(traced["profile"]),
            R"({"note":"Measured scopes may overlap. Compute excludes public formatting, JSON serialization, queueing and network time.",)"
            R"("timingsUs":{"diagnostics.native.scanUs":123,"timing.computeUs":10000,"timing.openUs":1500}})");
  // The summary keeps algorithm but drops the native block.
  EXPECT_EQ(text(traced["diagnostics"]), R"({"algorithm":"csa"})");
  EXPECT_EQ(text(traced["trace"]), text(read(result)));  // untouched, moved members included
  // A null result, or one without a diagnostics object, still yields an empty summary object.
  EXPECT_EQ(member(with_level("summary", "null"), "diagnostics"), "{}");
  EXPECT_EQ(member(with_level("summary", R"({"kind":"info"})"), "diagnostics"), "{}");
  EXPECT_EQ(member(R"({"kind":"info","request":{"diagnostics":"profile"},"result":{"timing":{"aMs":1}}})", "profile"),
            R"({"note":"Measured scopes may overlap. Compute excludes public formatting, JSON serialization, queueing and network time.",)"
            R"("timingsUs":{"timing.aUs":1000}})");
}

TEST(DocumentDiagnostics, Counters) {
  struct Case {
    const char* result;
    const char* summary;
  };
  // Reading the expected summaries: native.relaxedStops 5 wins over the top-level 6; 2.5 rounds to
  // 3 and -2.5 to -3; values that are not numbers, and 4294967295, give null. originCandidates
  // counts memberIndices, duplicates included, ahead of originStopCandidates. A candidate count
  // comes from a number or an array's length. A cchAccelerated that is not a boolean is left out.
  const Case cases[] = {
      {R"({"diagnostics":{"native":{"relaxedStops":5},"relaxedStops":6,"scannedDepartures":"x","forwardSearches":2.5,
          "searchStats":{"tripExpansion":{"expandedTripRuns":4294967295,"reverseSearches":null}}}})",
       R"({"expandedTripRuns":null,"forwardSearches":3,"relaxedStops":5,"reverseSearches":null,"scannedDepartures":null})"},
      {R"({"diagnostics":{"searchStats":{"dominatedTripBoardings":-2.5,"algorithm":"pareto"},"algorithm":7,
          "explicitTransferChecks":1}})",
       R"({"algorithm":"pareto","dominatedTripBoardings":-3,"explicitTransferChecks":1})"},
      {R"({"diagnostics":{"originAccess":{"memberIndices":[4,9,9],"cchAccelerated":true},"originStopCandidates":[1],
          "destinationStopCandidates":12.5}})",
       R"({"cchAccelerated":true,"destinationCandidates":13,"originCandidates":3})"},
      {R"({"diagnostics":{"originAccess":{"cchAccelerated":1},"originStopCandidates":"7","destinationStopCandidates":[1,2]}})",
       R"({"destinationCandidates":2})"},
      // The inner result holds the diagnostics only when its own are an object.
      {R"({"diagnostics":{"relaxedStops":1},"result":{"diagnostics":{"relaxedStops":2}}})", R"({"relaxedStops":2})"},
      {R"({"diagnostics":{"relaxedStops":1},"result":{"diagnostics":[]}})", R"({"relaxedStops":1})"},
  };
  for (const Case& c : cases) EXPECT_EQ(member(with_level("summary", c.result), "diagnostics"), c.summary) << c.result;
}

TEST(DocumentDiagnostics, TimingsToMicroseconds) {
  json::ObjectBuilder out(0);
  // Both waitMs (1000) and waitNs (2600 rounds to 3) map to timing.waitUs, and 3 is the value
  // kept. deepMs 0.0125 is 12.5 us and rounds to 13. 1e300 saturates at the int64 maximum. -1500
  // ns rounds to -2. A nested key "Ms" stays a path segment. xMs (a string) and plain (no suffix)
  // add nothing.
  timings_to_microseconds(read(R"({"waitMs":1,"waitNs":2600,"nested":{"deepMs":0.0125,"xMs":"1","Ms":{"Ns":4}},
      "hugeMs":1e300,"negNs":-1500,"plain":3})"),
                          "timing", out);
  EXPECT_EQ(text(out.finish()),
            R"({"timing.hugeUs":9223372036854775807,"timing.negUs":-2,"timing.nested.Ms.Us":0,"timing.nested.deepUs":13,)"
            R"("timing.waitUs":3})");
  json::ObjectBuilder none(0);
  // Input that is not an object adds no members.
  timings_to_microseconds(read("[1]"), "timing", none);
  EXPECT_EQ(text(none.finish()), "{}");
}

}  // namespace
}  // namespace kesu::output
