// Route members: the primary journey, candidates with repeats left out, and the selection.
#include "output/route_document.h"

#include <optional>
#include <utility>
#include <vector>

#include "output/document_limits.h"
#include "output/public_journey.h"
#include "output/route_alternatives.h"

namespace kesu::output {

namespace {

// The same sentence that route_text prints for a not-found document; here it becomes the message
// of the document's reason.
constexpr std::string_view kNotFound = "No journey found within the requested constraints.";

bool is_string(const Value& value, std::string_view text) {
  const auto s = value.string_if();
  return s.has_value() && *s == text;
}

// Returns true at the first leg whose quality.stationPath is the string "inferred", so a single
// such leg is enough to warn about the whole journey.
bool uses_inferred_station_access(const Value& journey) {
  for (const Value& leg : journey["legs"].as_array()) {
    if (is_string(leg["quality"]["stationPath"], "inferred")) return true;
  }
  return false;
}

// Returns the whole warnings member, an array holding one warning object, so the caller can set it
// directly.
Value station_warning() {
  Value warning = Value::object();
  warning.set("code", "station_path_inferred");
  warning.set("message", "Part of this journey uses inferred station access; physical passage is not fully verified.");
  return json::Array{std::move(warning)};
}

}  // namespace

void add_route_members(Value& document, const DocumentSource& source) {
  Value& result = source.result;
  EndpointLabeller label(source.origin, source.destination);
  // Every engine journey, whether primary or candidate, goes through this one formatter and the
  // request's endpoint labels, so all of them reach the document in the same public form.
  const auto public_journey = [&](Value& engine) {
    Value journey = format_public_journey(engine, source.include_geometry);
    label(journey);
    return journey;
  };

  // The alternative search this request asks for, when the engine ran one; invalid options
  // only leave it out.
  std::optional<Value> search;
  // A search exists only when the engine reported an alternativeSearch object and the request's
  // alternative options both parse and are present.
  if (result["alternativeSearch"].is_object()) {
    auto options = parse_alternative_options(source.request);
    if (options.ok() && options->has_value()) search = build_alternative_search(**options, result["alternativeSearch"]);
  }
  std::optional<Value> published;
  // The engine's window is moved out of the result and takes precedence; otherwise a copy of the
  // search is published, because the search itself is still needed for the selection further down.
  if (result["window"].is_object()) {
    published = result.take("window");
  } else if (search) {
    published = *search;
  }

  // The format cost is computed over the body and the candidate list before anything is formatted
  // and is checked against the request's input size; repeats_primary holds one flag per candidate
  // and is read in the loop below.
  Value candidates = first_present_value(result, "choices", "journeys");
  Value& body = result_body(result);
  const RouteFormatCost format = route_format_cost(body, candidates.is_array() ? &candidates.as_array() : nullptr,
                                                   source.origin, source.destination);
  check_expansion_cost(format.cost, source.input_bytes);

  // set returns the stored value, so a null here means the formatter found no journey in the body.
  Value& journey = document.as_object().set("journey", public_journey(body));
  if (journey.is_null()) {
    document.set("status", "not_found");
    if (body["access"].is_object()) document.set("access", body.take("access"));
    Value reason = Value::object();
    // A string reason from the engine is kept as the code; anything else becomes "no_path".
    reason.set("code", body["reason"].is_string() ? body["reason"] : Value("no_path"));
    reason.set("message", kNotFound);
    document.set("reason", std::move(reason));
  } else if (uses_inferred_station_access(journey)) {
    document.set("warnings", station_warning());
  }

  if (published) document.set("alternativeSearch", std::move(*published));

  if (candidates.is_array()) {
    // The primary is read back from the document so that candidates are compared against its
    // formatted, labelled form.
    const Value& primary = *document.find("journey");
    DistinctJourneys distinct(primary);
    json::Array& list = candidates.as_array();
    for (std::size_t i = 0; i < list.size(); ++i) {
      // Candidates already flagged as repeating the primary are skipped before any formatting;
      // distinct.keep decides which of the formatted ones stay.
      if (!format.repeats_primary[i]) distinct.keep(public_journey(list[i]));
    }
    std::vector<Value> alternatives = std::move(distinct.kept());
    // Without a search, every kept candidate is published in order.
    if (search) alternatives = select_alternative_journeys(primary, std::move(alternatives), *search);
    // The alternatives member is written only when at least one journey is left.
    if (!alternatives.empty()) {
      document.set("alternatives", json::Array(std::make_move_iterator(alternatives.begin()),
                                               std::make_move_iterator(alternatives.end())));
    }
  }
}

void stamp_clock_dates(Value& document, const DocumentSource& source) {
  const Value& result = source.result;
  const Value* diagnostics_date = result_body(result)["diagnostics"].find("clockDate");
  // The date comes from the first of these that exists: a string clockDate on the result, the
  // body's diagnostics clockDate, or the query's serviceDate.
  const Value& date = result["clockDate"].is_string() ? result["clockDate"]
                      : diagnostics_date             ? *diagnostics_date
                                                     : document["query"]["serviceDate"];
  const Value stamp = date;  // a copy: the document's own query may be its source
  Value* alternatives = document.find("alternatives");
  // Every alternative gets a copy.
  if (alternatives && alternatives->is_array() && !alternatives->as_array().empty()) check_repeated_value(stamp, "clockDate");
  // A not-found document holds a null journey, so it gets no stamp.
  if (Value* journey = document.find("journey"); journey && journey->is_object()) journey->set("clockDate", stamp);
  if (alternatives && alternatives->is_array()) {
    for (Value& alternative : alternatives->as_array()) alternative.set("clockDate", stamp);
  }
}

}  // namespace kesu::output
