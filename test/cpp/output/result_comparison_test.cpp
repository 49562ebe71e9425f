/*
 * Tests compare_public_results, which pairs two public result documents of one family (reach
 * grids, travel-time matrices or routes) and sums up how their times changed, and
 * classify_public_error, which turns an error message into a coded error document. The compare
 * helper folds success and failure into one string, and reach builds reach documents from raw JSON
 * fragments, so each case is one string equality. The failure cases are listed in the order the
 * comparison checks them, and every failure message is also shown to classify as invalid_request.
 */
#include "output/result_comparison.h"

#include <gtest/gtest.h>

#include <string>

#include "json/json_text.h"
#include "output/public_error.h"

namespace kesu::output {
namespace {

using json_text::read;
using json_text::text;

// Success gives the compact JSON text of the compare document and failure gives the error message
// after "error: ", so one EXPECT_EQ covers either outcome.
std::string compare(const char* before, const char* after) {
  auto compared = compare_public_results(read(before), read(after));
  return compared.ok() ? text(*compared) : "error: " + compared.error().message;
}

// Width, height and cell values are spliced in as raw JSON text, so callers can pass values such
// as "2.0" or "4294967296" that a typed helper could not carry; bounds are always [0,0,1,1].
std::string reach(const char* values, const char* width = "2", const char* height = "2") {
  return std::string(R"({"schema":"kesu.reach.v1","surface":{"width":)") + width + R"(,"height":)" + height +
         R"(,"bounds":[0,0,1,1],"valuesSeconds":)" + values + "}}";
}

TEST(ResultComparison, GridsAndMatrices) {
  // Cells pair up in order: (10,5) is faster by 5 s, (null,20) is newly reachable, (30,null) is no
  // longer reachable and (40,40) is unchanged. Only the two cells with both values are comparable,
  // so the mean is (-5 + 0) / 2 = -2.5. The nested [[..],[..]] form is read as the same four cells
  // as a flat list.
  EXPECT_EQ(compare(reach("[[10,null],[30,40]]").c_str(), reach("[[5,20],[null,40]]").c_str()),
            R"({"afterStatus":null,"beforeStatus":null,"cityRevisions":{"after":null,"before":null},"counts":{"comparable":2,)"
            R"("faster":1,"newlyReachable":1,"noLongerReachable":1,"slower":0,"unchanged":1},"meanChangeSeconds":-2.5,)"
            R"("schema":"kesu.compare.v1","status":"ok"})");
  // Four null cells compare with the same cells nested differently, so the nesting itself is not
  // compared; with nothing comparable every count is 0 and the mean is null.
  EXPECT_EQ(compare(reach("[null,null,null,null]").c_str(), reach("[[null],null,[[null]],null]").c_str()),
            R"({"afterStatus":null,"beforeStatus":null,"cityRevisions":{"after":null,"before":null},"counts":{"comparable":0,)"
            R"("faster":0,"newlyReachable":0,"noLongerReachable":0,"slower":0,"unchanged":0},"meanChangeSeconds":null,)"
            R"("schema":"kesu.compare.v1","status":"ok"})");
  // Input statuses and meta cityRevision values are copied into beforeStatus, afterStatus and
  // cityRevisions; an input status of "x" does not stop the comparison, and the compare document's
  // own status stays "ok". The mean is (60 + 0) / 2 = 30.0, always written with a decimal point.
  EXPECT_EQ(compare(R"({"schema":"kesu.matrix.v1","status":"ok","meta":{"cityRevision":"a"},"query":{"origins":[1]},"durationsSeconds":[[60,120]]})",
                    R"({"schema":"kesu.matrix.v1","status":"x","meta":{"cityRevision":"b"},"query":{"origins":[1]},"durationsSeconds":[[120,120]]})"),
            R"({"afterStatus":"x","beforeStatus":"ok","cityRevisions":{"after":"b","before":"a"},"counts":{"comparable":2,)"
            R"("faster":0,"newlyReachable":0,"noLongerReachable":0,"slower":1,"unchanged":1},"meanChangeSeconds":30.0,)"
            R"("schema":"kesu.compare.v1","status":"ok"})");
}

TEST(ResultComparison, CellsUpToTheSignedRangeAreSummedExactly) {
  // The changes sum far beyond 64 bits; the mean is still exact before its final division.
  const std::string top = "9223372036854775807";
  const std::string before = "[0,0,0,0," + top + "]";
  const std::string after = "[" + top + "," + top + "," + top + "," + top + ",0]";
  const Value compared = *compare_public_results(read(reach(before.c_str(), "5", "1")), read(reach(after.c_str(), "5", "1")));
  EXPECT_EQ(text(compared["meanChangeSeconds"]), "5.534023222112865e18");  // (4 - 1) * (2^63 - 1) / 5
  EXPECT_EQ(text(compared["counts"]["slower"]), "4");

  // Duration and transfers are raw JSON text so the cases can pass doubles, strings, null and
  // integers outside the signed 64-bit range.
  const auto route = [](const std::string& duration, const std::string& transfers) {
    return read(R"({"schema":"kesu.route.v1","journey":{"durationSeconds":)" + duration + R"(,"transfers":)" + transfers + "}}");
  };
  struct Case {
    std::string before_duration, before_transfers, after_duration, after_transfers;
    const char* changes;
  };
  // Each row gives before and after durations and transfers and the expected [durationChange,
  // transferChange]. A difference that leaves the signed 64-bit range (2^63 - 1 minus -2^63) is
  // null, while 0 minus 2^63 still fits; a double such as 1800.0, a transfer count of 2^63, a null
  // duration and a string transfer count each give null. Negative durations are compared here,
  // unlike reach cells.
  const Case cases[] = {
      {"1800", "1", "1500", "0", "[-300,-1]"},
      {"-9223372036854775808", "0", top, "1", "[null,1]"},
      {"0", "0", "-9223372036854775808", "1", "[-9223372036854775808,1]"},
      {"1800.0", "1", "1500", "9223372036854775808", "[null,null]"},
      {"null", "\"1\"", "1500", "1", "[null,null]"},
  };
  for (const Case& c : cases) {
    const Value changed = *compare_public_results(route(c.before_duration, c.before_transfers), route(c.after_duration, c.after_transfers));
    // Both change fields go into one array so that a single string checks them together.
    EXPECT_EQ(text(json::Array{changed["durationChangeSeconds"], changed["transferChange"]}), c.changes) << c.before_duration;
  }
  // A route document without a journey still compares: the missing values give null changes, and
  // route comparisons carry the two change fields in place of counts and a mean.
  EXPECT_EQ(compare(R"({"schema":"kesu.route.v1"})", R"({"schema":"kesu.route.v1","journey":{"durationSeconds":1}})"),
            R"({"afterStatus":null,"beforeStatus":null,"cityRevisions":{"after":null,"before":null},"durationChangeSeconds":null,)"
            R"("schema":"kesu.compare.v1","status":"ok","transferChange":null})");
}

TEST(ResultComparison, FailuresInOrder) {
  // The after case in the matrix row swaps these origins to [2,1], so endpoints must match in
  // order, not just as a set.
  const std::string matrix = R"({"schema":"kesu.matrix.v1","query":{"origins":[1,2]},"durationsSeconds":[1,2]})";
  struct Case {
    std::string before, after;
    const char* message;
  };
  // Order shows in these pairs: a schema mismatch is reported before either schema is judged;
  // reach("{}") fails on arrays before the -1 on the other side is looked at; and a width of "2.0"
  // on one side only is reported as a different grid, while the same bad width on both sides
  // reaches the dimension check. The Invalid Reach dimensions rows are 5 cells for a 2x3 grid, a
  // width of 2.0, a zero width and a 2^32 by 2^32 grid.
  const Case cases[] = {
      {R"({"schema":"kesu.route.v1"})", reach("[1]"), "compare requires results from the same query family"},
      {"null", R"({"schema":null})", "Unsupported public result schema for compare"},
      {R"({"schema":"kesu.info.v1"})", R"({"schema":"kesu.info.v1"})", "Unsupported public result schema for compare"},
      {reach("[1,2,3,4]"), reach("[1,2,3,4]", "2.0"), "Reach results require the same grid"},
      {matrix, R"({"schema":"kesu.matrix.v1","query":{"origins":[2,1]},"durationsSeconds":[1,2]})",
       "Matrix results require the same ordered endpoints"},
      {reach("{}"), reach("[-1]"), "Comparison requires result arrays"},
      {reach("[-1]"), reach("[1.5]"), "Comparison values must be nonnegative integer seconds or null"},
      {reach("[1]"), reach("[\"1\"]"), "Comparison values must be nonnegative integer seconds or null"},
      {reach("[9223372036854775808]"), reach("[1]"), "Comparison values must be nonnegative integer seconds or null"},
      {reach("[1,2]"), reach("[1]"), "Comparison dimensions differ or are empty"},
      {reach("[]"), reach("[[]]"), "Comparison dimensions differ or are empty"},
      {reach("[1,2,3,4,5]", "2", "3"), reach("[1,2,3,4,5]", "2", "3"), "Invalid Reach dimensions"},
      {reach("[1,2,3,4]", "2.0", "2"), reach("[1,2,3,4]", "2.0", "2"), "Invalid Reach dimensions"},
      {reach("[1]", "0", "1"), reach("[1]", "0", "1"), "Invalid Reach dimensions"},
      {reach("[1]", "4294967296", "4294967296"), reach("[1]", "4294967296", "4294967296"), "Invalid Reach dimensions"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compare(c.before.c_str(), c.after.c_str()), std::string("error: ") + c.message) << c.before << " " << c.after;
    // Every comparison failure message maps to the generic invalid_request code.
    EXPECT_EQ(text(classify_public_error(c.message)["error"]["code"]), R"("invalid_request")");
  }
}

TEST(PublicError, Classification) {
  struct Case {
    const char* message;
    const char* error;
  };
  // Matching is on the start of the message and is case-sensitive: "wheelchair" in lower case and
  // "bad: Unknown stop X" both fall through to invalid_request. Stop-not-found, file and storage
  // errors replace the message with fixed public text, so the stop id, which here holds a control
  // character, never reaches the output. Scenario and mode messages are kept verbatim, and an
  // empty message stays empty.
  const Case cases[] = {
      {"Unknown stop f\x1f" "7", R"({"code":"stop_not_found","message":"A requested stop is not present in this City."})"},
      {"Unknown scenarioId s1", R"({"code":"scenario_not_found","message":"Unknown scenarioId s1"})"},
      {"Wheelchair routing is unsupported here", R"({"code":"unsupported_mode","message":"Wheelchair routing is unsupported here"})"},
      {"wheelchair routing is unsupported here", R"({"code":"invalid_request","message":"wheelchair routing is unsupported here"})"},
      {"Driving is not prepared for this City", R"({"code":"unsupported_mode","message":"Driving is not prepared for this City"})"},
      {"bad: Unknown stop X", R"({"code":"invalid_request","message":"bad: Unknown stop X"})"},
      {"open: No such file or directory (os error 2)",
       R"({"code":"file_not_found","message":"The requested input or City file was not found."})"},
      {"city file not found", R"({"code":"file_not_found","message":"The requested input or City file was not found."})"},
      {"Permission denied (os error 13)", R"({"code":"permission_denied","message":"KESU cannot read or write a required file."})"},
      {"SQLITE_CORRUPT", R"({"code":"city_unavailable","message":"The City could not be opened. Check its files and rebuild if necessary."})"},
      {"", R"({"code":"invalid_request","message":""})"},
  };
  for (const Case& c : cases) {
    const Value document = classify_public_error(c.message);
    EXPECT_EQ(text(document["error"]), c.error) << c.message;
    // Concatenating the two texts checks the schema and the "error" status together for every
    // case.
    EXPECT_EQ(text(document["schema"]) + text(document["status"]), R"("kesu.error.v1""error")");
  }
}

}  // namespace
}  // namespace kesu::output
