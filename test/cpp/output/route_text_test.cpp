/*
 * Tests render_public_text, which parses a public document from JSON text and, for an ok route,
 * writes a header line, one line per leg and one Note line per warning. Documents that have no
 * text form give an empty optional, shown here as "null", and only text that does not parse is an
 * error. The render helper also checks that parsing succeeded, and route wraps a journey in an ok
 * route document.
 */
#include "output/route_text.h"

#include <gtest/gtest.h>

#include <string>

#include "json/json_text.h"
#include "output/presentation.h"

namespace kesu::output {
namespace {

using json_text::read;

// The text of a route document, or "null".
std::string render(const std::string& document) {
  // Two layers: the Result fails only on unparseable JSON, and its optional is empty for documents
  // that have no text form.
  auto text = render_public_text(document);
  EXPECT_TRUE(text.ok()) << document;
  return text.ok() && text->has_value() ? **text : "null";
}

std::string route(const std::string& journey, const std::string& extra = "") {
  return R"({"schema":"kesu.route.v1","status":"ok","journey":)" + journey + extra + "}";
}

TEST(RouteText, HeaderLegsAndNotes) {
  const std::string journey = R"({"departureTime":"08:00:00","arrivalTime":"08:30:00","durationSeconds":1800,"transfers":1,"legs":[
      {"type":"walk","departureTime":"08:00:00","durationSeconds":15,"from":{"name":"Home"},"to":{"name":"Stop A"}},
      {"type":"transit","departureTime":"08:01:00","durationSeconds":45,"route":{"name":"5"},"from":{"name":"Stop A"},"to":{}},
      {"type":"transit","durationSeconds":90,"route":{"name":null}},
      {"type":"walk","durationSeconds":0},
      {"type":"walk","durationSeconds":0.0},
      {"type":7,"durationSeconds":-90},
      {"durationSeconds":"x"}]})";
  // Minutes have one decimal: 1800 s is 30.0, 15 s is 0.25, shown as 0.2, and 45 s is 0.75, shown
  // as 0.8. A leg with a departureTime is indented two spaces and starts with the time, and one
  // without it is indented four. The label is the route name, "walk", "Transit" when the route
  // name is null, or "Travel" for an unknown or missing type. Missing names become Origin and
  // Destination, a non-numeric duration prints as 0.0 min, and warnings whose message is not a
  // string are skipped.
  EXPECT_EQ(render(route(journey, R"(,"warnings":[{"message":"first"},{"message":3},{},{"message":"second"}])")),
            "08:00:00 \u2192 08:30:00 \u00b7 30.0 min \u00b7 1 transfer(s)\n"
            "  08:00:00  walk  Home \u2192 Stop A (0.2 min)\n"
            "  08:01:00  5  Stop A \u2192 Destination (0.8 min)\n"
            "    Transit  Origin \u2192 Destination (1.5 min)\n"
            "    walk  Origin \u2192 Destination (0.0 min)\n"
            "    Travel  Origin \u2192 Destination (-1.5 min)\n"
            "    Travel  Origin \u2192 Destination (0.0 min)\n"
            "Note: first\n"
            "Note: second\n");
}

TEST(RouteText, HeaderNumbers) {
  struct Case {
    const char* duration;
    const char* transfers;
    const char* header;
  };
  // Transfers are printed as their JSON text whatever their type. Duration is divided by 60 and
  // printed with one decimal: 3 s gives 0.05, shown as 0.1, and 1e20 s prints every digit of the
  // rounded double quotient.
  const Case cases[] = {
      {"1800", "null", "30.0 min \u00b7 null transfer(s)"},
      {"15", "0", "0.2 min \u00b7 0 transfer(s)"},
      {"45.0", "1.0", "0.8 min \u00b7 1.0 transfer(s)"},
      {"3", "\"x\"", "0.1 min \u00b7 \"x\" transfer(s)"},
      {"-0.0", "[]", "-0.0 min \u00b7 [] transfer(s)"},
      {"1e20", "2", "1666666666666666752.0 min \u00b7 2 transfer(s)"},
  };
  for (const Case& c : cases) {
    const std::string journey = std::string(R"({"departureTime":"a","arrivalTime":"b","legs":[],"durationSeconds":)") + c.duration +
                                R"(,"transfers":)" + c.transfers + "}";
    EXPECT_EQ(render(route(journey)), std::string("a \u2192 b \u00b7 ") + c.header + "\n") << c.duration;
  }
  // A missing transfers member prints as null.
  EXPECT_EQ(render(route(R"({"departureTime":"a","arrivalTime":"b","legs":[],"durationSeconds":60})")),
            "a \u2192 b \u00b7 1.0 min \u00b7 null transfer(s)\n");
}

TEST(RouteText, DocumentsWithoutText) {
  const std::string journey = R"({"departureTime":"08:00:00","arrivalTime":"08:30:00","durationSeconds":1800,"legs":[]})";
  struct Case {
    std::string document;
    const char* text;
  };
  // No text is produced when a diagnostics member is present (even null), for other schemas, error
  // documents and non-objects, or when the journey lacks a string arrivalTime, a numeric duration
  // or a legs array. A not_found route prints its fixed sentence and ignores both journey and
  // warnings.
  const Case cases[] = {
      {route(journey, R"(,"diagnostics":null)"), "null"},
      {R"({"schema":"kesu.reach.v1","journey":)" + journey + "}", "null"},
      {R"({"schema":"kesu.error.v1","status":"not_found"})", "null"},
      {"[1]", "null"},
      {R"({"schema":"kesu.route.v1","status":"not_found","journey":5,"warnings":[{"message":"m"}]})",
       "No journey found within the requested constraints.\n"},
      {route(R"({"departureTime":"08:00:00","arrivalTime":null,"durationSeconds":1800,"legs":[]})"), "null"},
      {route(R"({"departureTime":"08:00:00","arrivalTime":"08:30:00","durationSeconds":"1800","legs":[]})"), "null"},
      {route(R"({"departureTime":"08:00:00","arrivalTime":"08:30:00","durationSeconds":1800,"legs":{}})"), "null"},
      {route("null"), "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(render(c.document), c.text) << c.document;
  // A parse failure comes back as an error carrying the JSON library's own message.
  EXPECT_EQ(render_public_text("{").error().message,
            "parse error at line 1, column 2: syntax error while parsing object key - unexpected end of input; expected string literal");
}

}  // namespace
}  // namespace kesu::output
