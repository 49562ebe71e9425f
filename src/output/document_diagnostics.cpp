// Diagnostics counters and profile timings.
#include "output/document_diagnostics.h"

#include <cmath>
#include <string>

#include "output/document_limits.h"
#include "output/public_document.h"
#include "output/public_values.h"

namespace kesu::output {

namespace {

// The seven counters the summary may carry, looked up and set in this order; a name found nowhere
// is left out of the summary rather than written as null.
constexpr const char* kCounters[] = {"scannedDepartures",      "expandedTripRuns", "relaxedStops",   "dominatedTripBoardings",
                                     "explicitTransferChecks", "forwardSearches",  "reverseSearches"};

constexpr std::string_view kProfileNote =
    "Measured scopes may overlap. Compute excludes public formatting, JSON serialization, queueing and network time.";

// The nearest integer of a finite number; null otherwise.
Value rounded_or_null(const Value& value) {
  // Non-numbers, NaN and infinities all give null; any other number is rounded, so 2.6 becomes 3.
  if (!value.is_number() || !std::isfinite(value.number())) return nullptr;
  return *round_number(value);
}

// A candidate count: the length of `access.memberIndices`, else of the stop candidates
// array, else the rounded stop candidates number; none when nothing applies.
const Value* candidate_count(const Value& g, std::string_view access_key, std::string_view stops_key, Value& storage) {
  // With four memberIndices and a stops array of ten, the count is 4, because the member list wins
  // whenever it is an array.
  const Value& members = g[access_key]["memberIndices"];
  const Value& stops = g[stops_key];
  if (members.is_array()) {
    storage = members.as_array().size();
  } else if (stops.is_array()) {
    storage = stops.as_array().size();
  } else if (stops.is_number()) {
    // A non-finite number still returns the storage, now holding null, so the caller writes that
    // candidates key as null.
    storage = rounded_or_null(stops);
  } else {
    return nullptr;
  }
  return &storage;
}

// The diagnostics object comes from result.result when it holds one, else from result itself. Each
// counter is looked up first in the first of native, transit or searchStats that is present, then
// in the diagnostics object, then in searchStats.tripExpansion.
Value diagnostics_summary(const Value& result) {
  const Value& inner = result["result"];
  const Value& holder = inner["diagnostics"].is_object() ? inner : result;
  const Value& g = holder["diagnostics"];
  const Value& counters = first_present_key(g, {"native", "transit", "searchStats"});
  const Value& f = counters.is_null() ? g : counters;

  Value summary = Value::object();
  for (const char* name : kCounters) {
    const Value* found = f.find(name);
    if (!found) found = g.find(name);
    if (!found) found = g["searchStats"]["tripExpansion"].find(name);
    // A counter that is present but not a finite number is written as null.
    if (found) summary.set(name, rounded_or_null(*found));
  }
  Value count;
  if (candidate_count(g, "originAccess", "originStopCandidates", count)) summary.set("originCandidates", count);
  if (candidate_count(g, "destinationAccess", "destinationStopCandidates", count)) {
    summary.set("destinationCandidates", count);
  }
  // A top-level algorithm string wins over one in the counter block; a non-string in either place
  // is ignored.
  if (g["algorithm"].is_string()) {
    summary.set("algorithm", g["algorithm"]);
  } else if (f["algorithm"].is_string()) {
    summary.set("algorithm", f["algorithm"]);
  }
  if (g["originAccess"]["cchAccelerated"].is_bool()) summary.set("cchAccelerated", g["originAccess"]["cchAccelerated"]);
  return summary;
}

Value profile_block(const Value& result) {
  json::ObjectBuilder timings(0);
  timings_to_microseconds(result["timing"], "timing", timings);
  timings_to_microseconds(result_body(result)["diagnostics"], "diagnostics", timings);
  Value profile = Value::object();
  profile.set("timingsUs", timings.finish());
  profile.set("note", kProfileNote);
  return profile;
}

bool ends_with(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

}  // namespace

// With prefix timing, {scanMs: 1.5} writes timing.scanUs as 1500 and {scanNs: 2600} writes
// timing.scanUs as 3 after 2.6 is rounded. A member that is neither an object nor a numeric Ms or
// Ns member is skipped and never length-checked.
void timings_to_microseconds(const Value& value, std::string_view prefix, json::ObjectBuilder& out) {
  if (!value.is_object()) return;
  for (const json::Member& member : value.as_object()) {
    const bool timing = member.value.is_object() ||
                        (member.value.is_number() && (ends_with(member.key, "Ms") || ends_with(member.key, "Ns")));
    // Every name written below this member repeats its whole path.
    if (timing && prefix.size() + 1 + member.key.size() > kMaxTimingNameBytes) {
      throw DocumentLimitError("timing name must be at most " + std::to_string(kMaxTimingNameBytes) + " bytes");
    }
    std::string name;
    name.reserve(prefix.size() + 1 + member.key.size());
    name.append(prefix).append(".").append(member.key);
    const bool ms = ends_with(name, "Ms");
    if ((ms || ends_with(name, "Ns")) && member.value.is_number()) {
      const double factor = ms ? 1000.0 : 0.001;
      name.replace(name.size() - 2, 2, "Us");
      out.set(name, round_saturating(member.value.number() * factor));
    } else if (member.value.is_object()) {
      // The full dotted name becomes the prefix for the nested call, so nested keys yield names
      // such as diagnostics.native.scanUs.
      timings_to_microseconds(member.value, name, out);
    }
  }
}

void add_diagnostics_blocks(Value& document, std::string_view level, const Value& result) {
  // Any other level, an empty one and none among them, adds nothing; profile and trace add the
  // profile block after the summary.
  if (level != "summary" && level != "profile" && level != "trace") return;
  document.set("diagnostics", diagnostics_summary(result));
  if (level != "summary") document.set("profile", profile_block(result));
}

}  // namespace kesu::output
