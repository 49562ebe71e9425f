// Fare leg plans: stop contexts, the route's agency and network, and the candidate leg rules.
#include "fares/leg_plan.h"

#include <algorithm>

#include "fares/catalog.h"
#include "fares/cells.h"

namespace kesu::fares {

namespace {

// The context of a stop, or none when the stop is not in `stops`.
std::optional<FareStopContext> resolve_fare_stop(const FareTables& t, std::string_view stop_id) {
  const std::optional<RowPosition> at = t.stop_by_id.find(stop_id);
  if (!at) return std::nullopt;
  const json::Value& stop = t.stops[*at];
  const json::Value& parent = cell(stop, "parent_station");
  FareStopContext context;

  // A stop without areas of its own takes its parent station's; here even a blank parent
  // (false, 0, "") is looked up by its text.
  std::span<const RowPosition> area_rows = t.stop_areas_by_stop.find(stop_id);
  if (area_rows.empty() && !parent.is_null()) area_rows = t.stop_areas_by_stop.find(fare_value_text(parent));
  for (RowPosition r : area_rows) context.areas.insert(fare_value_text(cell(t.stop_areas[r], "area_id")));

  if (is_filled(parent)) {
    if (auto parent_at = t.stop_by_id.find(fare_value_text(parent))) {
      context.stop_timezone = cell_text(t.stops[*parent_at], "stop_timezone");
    }
  } else {
    context.stop_timezone = cell_text(stop, "stop_timezone");
  }
  context.zone_id = &cell(stop, "zone_id");
  return context;
}

// Whether some rule names one of a stop's areas on that side.
bool named_by_rules(const TextSet& areas, const TextSet& rule_areas) {
  return std::any_of(areas.begin(), areas.end(), [&](const std::string& a) { return rule_areas.contains(a); });
}

// Whether a rule's area on one side admits a stop. Without priorities a rule without an area
// stands back for the stops whose areas some rule names.
bool area_matches(const FareTables& t, const json::Value& rule, std::string_view column, const TextSet& areas,
                  bool named) {
  const json::Value& area = cell(rule, column);
  if (is_filled(area)) return areas.contains(fare_value_text(area));
  return t.has_rule_priority || !named;
}

bool has_timeframe(const json::Value& rule) {
  return is_filled(cell(rule, "from_timeframe_group_id")) || is_filled(cell(rule, "to_timeframe_group_id"));
}

// What a cached outcome holds, roughly, for the cache's byte budget.
std::size_t outcome_bytes(const FarePlanOutcome& outcome) {
  const auto* plan = std::get_if<std::shared_ptr<const FareLegPlan>>(&outcome);
  if (plan == nullptr) return sizeof(FarePlanOutcome);
  std::size_t bytes = sizeof(FareLegPlan) + (*plan)->candidate_rules.size() * sizeof(RowPosition);
  for (const FareStopContext* stop : {&(*plan)->from_stop, &(*plan)->to_stop}) {
    bytes += stop->stop_timezone.size();
    for (const std::string& area : stop->areas) bytes += sizeof(std::string) + area.size();
  }
  return bytes;
}

FarePlanOutcome build_plan(const FareTables& t, std::string_view route_id, std::string_view from_stop_id,
                           std::string_view to_stop_id) {
  const std::optional<RowPosition> route_at = t.route_by_id.find(route_id);
  std::optional<FareStopContext> from = resolve_fare_stop(t, from_stop_id);
  std::optional<FareStopContext> to = resolve_fare_stop(t, to_stop_id);
  if (!route_at || !from || !to) return FareCode::NoRule;
  const json::Value& route = t.routes[*route_at];

  auto plan = std::make_shared<FareLegPlan>();
  if (const json::Value& agency = cell(route, "agency_id"); is_filled(agency)) {
    const std::optional<RowPosition> agency_at = t.agency_by_id.find(fare_value_text(agency));
    if (!agency_at) return FareCode::InvalidData;
    plan->agency_row = *agency_at;
  } else if (t.agency.size() == 1) {
    plan->agency_row = 0;
  } else {
    return FareCode::InvalidData;
  }
  plan->from_stop = std::move(*from);
  plan->to_stop = std::move(*to);
  if (!t.fares_v2) return std::shared_ptr<const FareLegPlan>(std::move(plan));

  // The route's network: from route_networks, or else from its own network_id column.
  std::string network;
  const std::span<const RowPosition> network_rows = t.route_networks_by_route.find(route_id);
  if (network_rows.size() > 1) return FareCode::InvalidData;
  if (network_rows.size() == 1) {
    if (has_column(route, "network_id")) return FareCode::InvalidData;
    network = cell_text(t.route_networks[network_rows[0]], "network_id");
  } else {
    network = cell_text(route, "network_id");
  }

  std::vector<RowPosition> candidates;
  if (!network.empty()) {
    const auto own = t.leg_rules_by_network.find(network);
    candidates.assign(own.begin(), own.end());
  }
  if (t.has_rule_priority || !t.rule_network_ids.contains(network)) {
    const auto general = t.leg_rules_by_network.find("");
    candidates.insert(candidates.end(), general.begin(), general.end());
  }
  const bool from_named = named_by_rules(plan->from_stop.areas, t.rule_from_area_ids);
  const bool to_named = named_by_rules(plan->to_stop.areas, t.rule_to_area_ids);
  for (RowPosition r : candidates) {
    const json::Value& rule = t.fare_leg_rules[r];
    if (area_matches(t, rule, "from_area_id", plan->from_stop.areas, from_named) &&
        area_matches(t, rule, "to_area_id", plan->to_stop.areas, to_named)) {
      plan->candidate_rules.push_back(r);
      plan->needs_time = plan->needs_time || has_timeframe(rule);
    }
  }
  return std::shared_ptr<const FareLegPlan>(std::move(plan));
}

}  // namespace

FarePlanOutcome plan_fare_leg(NativeFareCatalog& catalog, std::string_view route_id, std::string_view from_stop_id,
                              std::string_view to_stop_id) {
  std::string key = composite_key({route_id, from_stop_id, to_stop_id});
  if (auto it = catalog.plan_cache.entries.find(key); it != catalog.plan_cache.entries.end()) return it->second;
  if (!catalog.tables.valid) return FareCode::InvalidData;
  FarePlanOutcome outcome = build_plan(catalog.tables, route_id, from_stop_id, to_stop_id);
  catalog.plan_cache.insert(std::move(key), outcome, outcome_bytes(outcome));
  return outcome;
}

bool needs_scheduled_time(NativeFareCatalog& catalog, std::string_view route_id, std::string_view from_stop_id,
                          std::string_view to_stop_id) {
  if (!catalog.tables.valid || !catalog.tables.fares_v2) return false;
  const FarePlanOutcome outcome = plan_fare_leg(catalog, route_id, from_stop_id, to_stop_id);
  const auto* plan = std::get_if<std::shared_ptr<const FareLegPlan>>(&outcome);
  return plan != nullptr && (*plan)->needs_time;
}

}  // namespace kesu::fares
