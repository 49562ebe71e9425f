// Fare quotes: the published options of one leg, or why none can be given, as JSON text.
//
// Tables that name a fare_products table are priced under GTFS Fares v2 (leg rules,
// timeframes, rule priorities, prebuilt product options), all others under Fares v1 (fare
// attributes and fare rules). No data condition is an error: each becomes an "unavailable"
// answer with a code. Evaluated answers are cached per catalog; a leg whose rules do not
// depend on the time of travel shares one entry whatever its date and times.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "fares/leg_plan.h"
#include "json/value.h"

namespace kesu::fares {

struct FareQuoteRequest {
  std::string route_id;
  std::string from_stop_id;
  std::string to_stop_id;
  std::string service_date;  // YYYY-MM-DD
  double departure = 0;      // seconds of the service day (from noon minus 12 hours)
  double arrival = 0;
  bool unresolved = false;   // the caller has no resolved scheduled time for the leg
};

// The compact JSON text of the published or unavailable answer.
std::string quote_fare_leg(NativeFareCatalog& catalog, const FareQuoteRequest& request);

// {"code", "reason", "status": "unavailable"}; the reason defaults to the code's own text.
json::Value unavailable_fare(FareCode code, std::optional<std::string> reason = std::nullopt);

// A GTFS time of day "HH:MM:SS" (up to 24:00:00) in seconds; a blank value gives the default;
// none for anything else.
std::optional<std::uint32_t> parse_fare_time(const json::Value& value, std::uint32_t blank_default);

}  // namespace kesu::fares
