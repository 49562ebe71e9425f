// The rules that turn a failure message into a public error code, first match wins.
#include "output/public_error.h"

#include <string>

namespace kesu::output {

namespace {

// A failure message matches a rule either by prefix or by substring. Both tests are
// case-sensitive, which is why SQLite and SQLITE appear separately.
struct Rule {
  bool starts_with;         // else: contains
  std::string_view text;
  std::string_view code;
  std::string_view message;  // empty: the failure message itself
};

constexpr std::string_view kFileNotFound = "The requested input or City file was not found.";
constexpr std::string_view kCityUnavailable = "The City could not be opened. Check its files and rebuild if necessary.";

// Order decides ties. For example, a message containing both "No such file" and "os error" is
// file_not_found, because that rule comes first.
constexpr Rule kRules[] = {
    {true, "Wheelchair routing is unsupported", "unsupported_mode", ""},
    {true, "Driving is not prepared", "unsupported_mode", ""},
    {true, "Unknown scenarioId", "scenario_not_found", ""},
    {true, "Unknown stop", "stop_not_found", "A requested stop is not present in this City."},
    {false, "No such file", "file_not_found", kFileNotFound},
    {false, "file not found", "file_not_found", kFileNotFound},
    {false, "Permission denied", "permission_denied", "KESU cannot read or write a required file."},
    {false, "os error", "city_unavailable", kCityUnavailable},
    {false, "SQLite", "city_unavailable", kCityUnavailable},
    {false, "SQLITE", "city_unavailable", kCityUnavailable},
};

}  // namespace

json::Value classify_public_error(std::string_view message) {
  // When no rule matches, the code stays invalid_request and the message is passed through
  // unchanged.
  std::string_view code = "invalid_request";
  std::string_view text = message;
  for (const Rule& rule : kRules) {
    // substr clamps to the message's length, so a message shorter than a prefix rule's text never
    // matches that rule.
    const bool match = rule.starts_with ? message.substr(0, rule.text.size()) == rule.text
                                        : message.find(rule.text) != std::string_view::npos;
    if (!match) continue;
    code = rule.code;
    // Rules with an empty message keep the failure message itself.
    if (!rule.message.empty()) text = rule.message;
    break;
  }
  json::Value error = json::Value::object();
  error.set("code", code);
  error.set("message", text);
  json::Value document = json::Value::object();
  document.set("schema", "kesu.error.v1");
  document.set("status", "error");
  document.set("error", std::move(error));
  return document;
}

}  // namespace kesu::output
