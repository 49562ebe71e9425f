// Route text. Minutes are printed with one decimal of the exact binary value, ties to even
// (15 s is 0.2 min, 45 s is 0.8), as printf's "%.1f" does.
#include "output/route_text.h"

#include <charconv>

#include "json/writer.h"

namespace kesu::output {

namespace {

using json::Value;

// Separators for the header line, which reads like "08:00 → 08:30 · 30.0 min · 1 transfer(s)".
constexpr std::string_view kArrow = " \u2192 ";
constexpr std::string_view kDot = " \u00b7 ";

bool is_string(const Value& value, std::string_view text) {
  const auto s = value.string_if();
  return s.has_value() && *s == text;
}

// Fixed notation with one decimal of seconds / 60: 90 s prints "1.5". The buffer is sized for the
// 309 integer digits of the largest double, plus a sign, a point and one decimal.
void append_minutes(std::string& out, double seconds) {
  char text[400];  // the integer digits of any finite double fit
  const auto done = std::to_chars(text, text + sizeof text, seconds / 60.0, std::chars_format::fixed, 1);
  out.append(text, done.ptr);
}

// Non-string values, including missing members, fall back to the given text.
std::string_view string_or(const Value& value, std::string_view fallback) {
  const auto s = value.string_if();
  return s ? std::string_view(*s) : fallback;
}

}  // namespace

std::optional<std::string> render_route_text(const Value& document) {
  // Only kesu.route.v1 documents without diagnostics are rendered.
  if (!is_string(document["schema"], "kesu.route.v1") || document.contains("diagnostics")) return std::nullopt;
  if (is_string(document["status"], "not_found")) return std::string("No journey found within the requested constraints.\n");

  const Value& journey = document["journey"];
  const auto departure = journey["departureTime"].string_if();
  const auto arrival = journey["arrivalTime"].string_if();
  const Value& duration = journey["durationSeconds"];
  // Without both times and a numeric duration, no text is produced at all rather than a partial
  // header.
  if (!departure || !arrival || !duration.is_number()) return std::nullopt;
  const Value& legs = journey["legs"];
  if (!legs.is_array()) return std::nullopt;

  std::string text;
  text.append(*departure).append(kArrow).append(*arrival).append(kDot);
  append_minutes(text, duration.number());
  text.append(" min").append(kDot);
  // Transfers are written as their JSON text, so any value is printed as it stands, null included.
  json::append_json(text, journey["transfers"]);
  text.append(" transfer(s)\n");

  for (const Value& leg : legs.as_array()) {
    const Value& seconds = leg["durationSeconds"];
    // Only a duration held as an unsigned zero is skipped; every other leg, including one with no
    // numeric duration, gets a line.
    if (seconds.is_unsigned() && seconds.as_unsigned() == 0) continue;
    // A transit leg is named by its route, or "Transit"; any other leg by its type string, or
    // "Travel".
    const std::string_view label = is_string(leg["type"], "transit") ? string_or(leg["route"]["name"], "Transit")
                                                                      : string_or(leg["type"], "Travel");
    text.append("  ").append(string_or(leg["departureTime"], "")).append("  ").append(label).append("  ");
    text.append(string_or(leg["from"]["name"], "Origin")).append(kArrow).append(string_or(leg["to"]["name"], "Destination"));
    text.append(" (");
    // A non-numeric leg duration prints as "0.0".
    append_minutes(text, seconds.is_number() ? seconds.number() : 0.0);
    text.append(" min)\n");
  }
  const Value& warnings = document["warnings"];
  if (warnings.is_array()) {
    for (const Value& warning : warnings.as_array()) {
      // Warnings without a string message are left out of the notes.
      if (const auto message = warning["message"].string_if()) text.append("Note: ").append(*message).append("\n");
    }
  }
  return text;
}

}  // namespace kesu::output
