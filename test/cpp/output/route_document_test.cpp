/*
 * Tests document() from documents.h, which turns an engine route result together with the request
 * into the public route document: not-found outcomes, the inferred-station warning, alternative
 * selection, clock dates, geometry and endpoint labels. The ride helper builds a one-leg engine
 * journey from A to B, and alternative_trips lists the first-leg trip of each published
 * alternative so that selection can be checked as one string.
 */
#include "output/route_document.h"

#include <gtest/gtest.h>

#include <string>

#include "output/documents.h"

namespace kesu::output {
namespace {

using json_text::text;
using namespace documents;

// An engine journey riding one trip from A to B.
std::string ride(int departure, int arrival, const char* trip, const char* extra = "") {
  // The same departure and arrival are used for the journey and its single leg; extra is spliced
  // inside the leg object, so it has to start with a comma.
  return "{\"departure\":" + std::to_string(departure) + ",\"arrival\":" + std::to_string(arrival) +
         ",\"legs\":[{\"kind\":\"ride\",\"tripId\":\"" + trip + "\",\"fromStopId\":\"A\",\"toStopId\":\"B\",\"departure\":" +
         std::to_string(departure) + ",\"arrival\":" + std::to_string(arrival) + extra + "}]}";
}

// The trips of the alternatives, in order ("-" when there is no alternatives member).
std::string alternative_trips(const Value& doc) {
  // "-" marks a missing alternatives member, which keeps it distinct from an empty list (the empty
  // string).
  if (!doc.contains("alternatives")) return "-";
  std::string trips;
  // Each published alternative is expected to have a first leg whose trip id is a string, since
  // string_if() is dereferenced without a check.
  for (const Value& journey : doc["alternatives"].as_array()) trips.append(*journey["legs"][0]["trip"]["id"].string_if()).append(" ");
  return trips;
}

TEST(RouteDocument, NotFound) {
  struct Case {
    const char* result;
    const char* members;  // access, reason and status
  };
  // A null result gives not_found with the no_path code. A blocked result publishes its access and
  // uses its reason string as the code even though it has times. A non-string reason falls back to
  // no_path and its access array is not published, and a result with times and no status is ok
  // with null access and reason.
  const Case cases[] = {
      {"null", R"([null,{"code":"no_path","message":"No journey found within the requested constraints."},"not_found"])"},
      {R"({"status":"blocked","departure":1,"arrival":2,"reason":"no_path_within_transfer_limit","access":{"walk":1}})",
       R"([{"walk":1},{"code":"no_path_within_transfer_limit","message":"No journey found within the requested constraints."},"not_found"])"},
      {R"({"result":{"departure":1,"reason":5,"access":[1]}})",
       R"([null,{"code":"no_path","message":"No journey found within the requested constraints."},"not_found"])"},
      {R"({"departure":60,"arrival":120})", R"([null,null,"ok"])"},
  };
  for (const Case& c : cases) {
    const Value doc = document(std::string(R"({"result":)") + c.result + "}");
    EXPECT_EQ(text(json::Array{doc["access"], doc["reason"], doc["status"]}), c.members) << c.result;
  }
}

TEST(RouteDocument, OneWarningForInferredStationAccess) {
  const char* input = R"({"result":{"departure":0,"arrival":600,"legs":[
      {"kind":"walk","departure":0,"arrival":60,"stationAccessStatus":"source_path"},
      {"kind":"walk","departure":60,"arrival":120,"stationAccessStatus":"mapped"},
      {"kind":"ride","departure":120,"arrival":300,"stationAccessStatus":"mapped"},
      {"kind":"walk","departure":300,"arrival":600,"stationAccessStatus":true}]}})";
  // Two legs marked "mapped" still yield a single warning; neither source_path nor the boolean
  // value adds one.
  EXPECT_EQ(member(input, "warnings"),
            R"([{"code":"station_path_inferred","message":"Part of this journey uses inferred station access; physical passage is not fully verified."}])");
  // With only a source_path leg the warnings member is left out entirely rather than written
  // empty.
  EXPECT_FALSE(document(R"({"result":{"departure":0,"arrival":60,"legs":[{"stationAccessStatus":"source_path"}]}})")
                   .contains("warnings"));
}

TEST(RouteDocument, AlternativesAreDistinctAndSelectedByTheBuiltSearch) {
  const std::string primary = ride(28800, 30600, "t1");
  // The candidate list holds the primary itself, a copy of it with a fromName, t2 twice, a blocked
  // entry and t3. Without selection the primary and the repeated t2 are dropped and the blocked
  // entry is not published.
  const std::string choices = "[" + primary + "," + ride(28800, 30600, "t1", R"(,"fromName":"A")") + "," +
                              ride(28860, 30900, "t2") + "," + ride(28860, 30900, "t2") + R"(,{"status":"blocked"},)" +
                              ride(29000, 31000, "t3") + "]";
  struct Case {
    std::string input;
    const char* trips;
    const char* search;
  };
  const Case cases[] = {
      // No search built: every distinct candidate, in order (the named copy of the primary differs).
      {R"({"result":{"result":)" + primary + R"(,"choices":)" + choices + "}}", "t1 t2 t3 ", "null"},
      // Choices win over journeys.
      {R"({"result":{"result":)" + primary + R"(,"choices":[)" + ride(0, 60, "c") + R"(],"journeys":[)" + ride(0, 60, "j") + "]}}",
       "c ", "null"},
      {R"({"result":{"result":)" + primary + R"(,"journeys":[)" + primary + "]}}", "-", "null"},
      // A ranked search keeps distinct trip lists up to its quota.
      {R"({"request":{"alternatives":1,"alternativeRanking":"ranked"},"result":{"alternativeSearch":{"status":"partial"},"result":)" +
           primary + R"(,"choices":)" + choices + "}}",
       "t2 ",
       R"({"arrivalSlackMinutes":15,"coverage":"requested_time","maximumJourneys":2,"ranking":"ranked","status":"partial"})"},
      // The engine's window is published, the built search still selects.
      {R"({"request":{"alternatives":1,"alternativeRanking":"ranked"},"result":{"window":{"from":1},"alternativeSearch":{},"result":)" +
           primary + R"(,"choices":)" + choices + "}}",
       "t2 ", R"({"from":1})"},
      // Invalid options build no search: candidates are published unselected.
      {R"({"request":{"alternatives":1,"mode":"drive"},"result":{"alternativeSearch":{},"result":)" + primary +
           R"(,"choices":)" + choices + "}}",
       "t1 t2 t3 ", "null"},
      // No alternative search object from the engine: nothing is built.
      {R"({"request":{"alternatives":1},"result":{"result":)" + primary + R"(,"choices":)" + choices + "}}", "t1 t2 t3 ", "null"},
  };
  for (const Case& c : cases) {
    const Value doc = document(c.input);
    EXPECT_EQ(alternative_trips(doc), c.trips) << c.input;
    // alternativeSearch is the built summary, the engine's window when it sends one, or null.
    EXPECT_EQ(text(doc["alternativeSearch"]), c.search) << c.input;
  }
}

TEST(RouteDocument, ClockDatesAndGeometry) {
  const std::string journey = ride(0, 60, "t", R"(,"coordinates":[[8.5,49.5],[8.6,49.6]])");
  struct Case {
    std::string input;
    const char* date;
  };
  // Each case shows where clockDate comes from: a string clockDate on the result is used over
  // diagnostics; a numeric one is skipped and the journey's diagnostics value is copied as the
  // number it is; a null diagnostics value gives null even though the request names a service
  // date; a numeric request serviceDate gives null for the journey and its alternative alike; and
  // a result serviceDate string is used when the request has none.
  const Case cases[] = {
      {R"({"request":{"serviceDate":"2026-05-12"},"result":{"clockDate":"2026-05-13","diagnostics":{"clockDate":1},"result":)" +
           journey + "}}",
       R"("2026-05-13")"},
      {R"({"request":{"serviceDate":"2026-05-12"},"result":{"clockDate":5,"result":{"diagnostics":{"clockDate":4294967295.0},)" +
           journey.substr(1) + "}}",
       "4294967295.0"},
      {R"({"request":{"serviceDate":"2026-05-12"},"result":{"result":{"diagnostics":{"clockDate":null},)" + journey.substr(1) + "}}",
       "null"},
      {R"({"request":{"serviceDate":4294967295},"result":{"result":)" + journey + R"(,"choices":[)" + ride(0, 120, "u") + "]}}",
       "null"},
      {R"({"result":{"serviceDate":"2026-05-14","result":)" + journey + "}}", R"("2026-05-14")"},
  };
  for (const Case& c : cases) {
    const Value doc = document(c.input);
    EXPECT_EQ(text(doc["journey"]["clockDate"]), c.date) << c.input;
    // Alternatives carry the same clockDate as the primary journey.
    if (doc.contains("alternatives")) {
      EXPECT_EQ(text(doc["alternatives"][0]["clockDate"]), c.date) << c.input;
    }
  }
  // Leg coordinates become a GeoJSON LineString by default; includeGeometry false removes the
  // geometry member.
  EXPECT_EQ(text(document(R"({"result":)" + journey + "}")["journey"]["legs"][0]["geometry"]),
            R"({"coordinates":[[8.5,49.5],[8.6,49.6]],"type":"LineString"})");
  EXPECT_FALSE(document(R"({"request":{"includeGeometry":false},"result":)" + journey + "}")["journey"]["legs"][0].contains("geometry"));
}

TEST(RouteDocument, EndpointsAreLabelledFromTheRequest) {
  // The walk leg names only its from stop, so the "to" label comes entirely from the request's
  // destination; an origin with a stopId gets a stop object with a null feed plus its name, and
  // query.origin uses the same shape.
  const Value doc = document(R"({"request":{"origin":{"stopId":"A","name":"Home"},"destination":{"name":"Work","coordinate":[8,49]}},
      "result":{"result":{"departure":0,"arrival":60,"legs":[{"kind":"walk","fromStopId":"A","departure":0,"arrival":60}]}}})");
  EXPECT_EQ(text(doc["journey"]["legs"][0]["from"]), R"({"name":"Home","stop":{"feed":null,"id":"A"}})");
  EXPECT_EQ(text(doc["journey"]["legs"][0]["to"]), R"({"coordinate":[8,49],"name":"Work"})");
  EXPECT_EQ(text(doc["query"]["origin"]), R"({"name":"Home","stop":{"feed":null,"id":"A"}})");
}

}  // namespace
}  // namespace kesu::output
