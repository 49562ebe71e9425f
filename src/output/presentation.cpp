// The text entry points of route output: public documents, their plain text, and detailed
// route choices (engine journeys in, the chosen engine journeys out).
//
// Route choices are compared in their public form (formatted without changing the engine
// journeys) and returned in their engine form.
#include "output/presentation.h"

#include <utility>
#include <vector>

#include "json/reader.h"
#include "json/writer.h"
#include "output/document_limits.h"
#include "output/public_document.h"
#include "output/public_journey.h"
#include "output/reach_matrix_documents.h"
#include "output/route_alternatives.h"
#include "output/route_text.h"

namespace kesu::output {

namespace {

// Runs the build; a document beyond one of its bounds fails the call with the bound's message.
template <class Build>
Result<std::string> within_limits(const Build& build) {
  try {
    return build();
  } catch (const DocumentLimitError& e) {
    return CallError::generic(e.what());
  }
}

Result<std::string> choices_text(std::string_view text) {
  auto parsed = json::read_json(text);
  if (!parsed.ok()) return std::move(parsed).error();
  Value& document = parsed.value();
  const Value& request = document["request"];

  auto options = parse_alternative_options(request);
  if (!options.ok()) return std::move(options).error();
  if (!options->has_value()) return CallError::generic("alternatives are required");

  Value* result = document.find("result");
  Value search = build_alternative_search(**options, result ? (*result)["alternativeSearch"] : json::null_value());
  const Value& primary_engine = result ? (*result)["result"] : json::null_value();
  EndpointLabeller label(request["origin"], request["destination"]);
  const auto public_form = [&](const Value& engine) {
    Value journey = format_public_journey_copying_geometry(engine, /*include_geometry=*/true);
    label(journey);
    return journey;
  };
  Value* choices = result ? result->find("choices") : nullptr;
  const json::Array* list = choices != nullptr && choices->is_array() ? &choices->as_array() : nullptr;
  const RouteFormatCost format = route_format_cost(primary_engine, list, request["origin"], request["destination"]);
  check_expansion_cost(format.cost, text.size());

  // Accepted candidates: their positions in "choices" and their public forms.
  const Value primary = public_form(primary_engine);
  std::vector<std::size_t> accepted;
  DistinctJourneys distinct(primary);
  if (list) {
    for (std::size_t i = 0; i < list->size(); ++i) {
      if (!format.repeats_primary[i] && distinct.keep(public_form((*list)[i]))) accepted.push_back(i);
    }
  }

  json::Array chosen;
  for (std::size_t k : select_alternative_indices(primary, distinct.kept(), search)) {
    chosen.push_back(std::move(choices->as_array()[accepted[k]]));
  }
  Value output = Value::object();
  output.set("alternativeSearch", std::move(search));
  output.set("choices", std::move(chosen));
  return json::write_json(output);
}

Result<std::string> document_text(std::string_view text) {
  auto parsed = json::read_json(text);
  if (!parsed.ok()) return std::move(parsed).error();
  Value& input = parsed.value();
  if (!input.is_object() && !input.is_null()) return CallError::generic("formatPublicResult expects a JSON object");
  const Value request = input.take("request");
  if (auto valid = validate_public_request_options(request); !valid.ok()) return std::move(valid).error();
  const auto kind = input["kind"].string_if();
  Value document;
  {
    Value result = input.take("result");  // consumed: freed before the text is written
    document = format_public_document(kind ? std::string_view(*kind) : "route", request, result, text.size());
  }
  return write_document_json(document);
}

}  // namespace

Result<std::string> select_detailed_route_choices(std::string_view text) {
  return within_limits([&] { return choices_text(text); });
}

Result<std::string> format_public_result(std::string_view text) {
  return within_limits([&] { return document_text(text); });
}

Result<std::optional<std::string>> render_public_text(std::string_view text) {
  auto parsed = json::read_json(text);
  if (!parsed.ok()) return std::move(parsed).error();
  return render_route_text(parsed.value());
}

}  // namespace kesu::output
