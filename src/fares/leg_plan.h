// The plan of one fare leg (a ride on one route from a boarding stop to an alighting stop):
// everything about the leg that does not depend on the day or time of travel. The stops'
// fare areas, time zones and fare zones, the route's agency and, under Fares v2, the leg rules
// that can apply and whether any of them depends on the time of travel. A plan is built once
// per catalog and leg, cached, and shared read-only with whoever asked for it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fares/tables.h"
#include "json/value.h"

namespace kesu::fares {

struct NativeFareCatalog;

// Why a leg has no price; also the codes of unavailable quotes.
enum class FareCode : std::uint8_t { InvalidData, NoRule, ScheduleUnresolved, UnsupportedRule };

struct FareStopContext {
  std::string stop_timezone;       // "" when none is given
  // The stop row's zone_id value as written (the shared null when absent), held in the
  // catalog's tables, which outlive every plan use.
  const json::Value* zone_id = &json::null_value();
  TextSet areas;                   // fare areas
};

struct FareLegPlan {
  FareStopContext from_stop;
  FareStopContext to_stop;
  std::vector<RowPosition> candidate_rules;  // fare_leg_rules positions; empty under Fares v1
  RowPosition agency_row = 0;
  bool needs_time = false;  // a candidate rule has a timeframe on either side
};

using FarePlanOutcome = std::variant<std::shared_ptr<const FareLegPlan>, FareCode>;

// Resolves a leg, from the catalog's plan cache when it was resolved before.
FarePlanOutcome plan_fare_leg(NativeFareCatalog& catalog, std::string_view route_id, std::string_view from_stop_id,
                              std::string_view to_stop_id);

// Whether the leg's price can depend on the time of travel (false for invalid tables, Fares
// v1 tables and legs that cannot be planned).
bool needs_scheduled_time(NativeFareCatalog& catalog, std::string_view route_id, std::string_view from_stop_id,
                          std::string_view to_stop_id);

}  // namespace kesu::fares
