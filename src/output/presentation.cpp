// Detailed route choices: engine journeys in, the chosen engine journeys out.
//
// Candidates are compared in their public form (formatted without changing the engine
// journeys) and returned in their engine form.
#include "output/presentation.h"

#include <algorithm>
#include <unordered_map>
#include <utility>
#include <vector>

#include "output/json/reader.h"
#include "output/json/writer.h"
#include "output/public_journey.h"
#include "output/route_alternatives.h"

namespace kesu::output {

namespace {

// A hash of the parts that tell public journeys apart most often, so that equal journeys
// hash alike without hashing every polyline.
std::size_t journey_hash(const Value& journey) {
  std::size_t h = 0;
  const auto mix = [&h](const Value& part) { h = h * 1000003 ^ json::hash_value(part); };
  mix(journey["departureTime"]);
  mix(journey["arrivalTime"]);
  mix(journey["boardings"]);
  mix(journey["walkingSeconds"]);
  const Value& legs = journey["legs"];
  if (legs.is_array()) {
    for (const Value& leg : legs.as_array()) {
      mix(leg["departureTime"]);
      mix(leg["trip"]);
      mix(leg["to"]["stop"]);
    }
  }
  return h;
}

}  // namespace

Result<std::string> select_detailed_route_choices(std::string_view text) {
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
  const Value& origin = request["origin"];
  const Value& destination = request["destination"];
  const auto public_form = [&](const Value& engine) {
    Value journey = format_public_journey_copying_geometry(engine, /*include_geometry=*/true);
    label_journey_endpoints(journey, origin, destination);
    return journey;
  };
  const Value primary = public_form(primary_engine);

  // Accepted candidates: their engine journeys (positions in "choices") and public forms.
  Value* choices = result ? result->find("choices") : nullptr;
  std::vector<std::size_t> accepted;
  std::vector<Value> accepted_public;
  if (choices != nullptr && choices->is_array()) {
    std::unordered_multimap<std::size_t, std::size_t> by_hash;  // hash of a public form -> accepted position
    const std::size_t primary_hash = journey_hash(primary);
    const json::Array& list = choices->as_array();
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (list[i] == primary_engine) continue;
      Value journey = public_form(list[i]);
      if (journey.is_null()) continue;
      const std::size_t h = journey_hash(journey);
      if (h == primary_hash && journey == primary) continue;
      auto [first, last] = by_hash.equal_range(h);
      if (std::any_of(first, last, [&](const auto& e) { return accepted_public[e.second] == journey; })) continue;
      by_hash.emplace(h, accepted.size());
      accepted.push_back(i);
      accepted_public.push_back(std::move(journey));
    }
  }

  json::Array chosen;
  for (std::size_t k : select_alternative_indices(primary, accepted_public, search)) {
    chosen.push_back(std::move(choices->as_array()[accepted[k]]));
  }
  Value output = Value::object();
  output.set("alternativeSearch", std::move(search));
  output.set("choices", std::move(chosen));
  return json::write_json(output);
}

}  // namespace kesu::output
