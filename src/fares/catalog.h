// The fare catalog behind the JavaScript class FareCatalog: one city's saved fare tables,
// read once from JSON text, and the two caches that make repeated questions cheap.
//
// Nothing in the text makes construction fail. Text that cannot be read becomes a catalog
// with empty tables and a fixed reason; tables that contradict themselves become a catalog
// whose tables are invalid. Both are answered later, by usable() and by unavailable quotes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "fares/leg_plan.h"
#include "fares/tables.h"
#include "fares/text_map.h"
#include "output/json/value.h"

namespace kesu::fares {

// The largest saved fare text that is read (16 MiB).
inline constexpr std::size_t kMaxSavedFareBytes = std::size_t(16) << 20;
// A cache that holds this many entries is emptied whole before the next insertion.
inline constexpr std::size_t kFareCacheLimit = 1024;

inline constexpr std::string_view kUnreadableFareDataReason =
    "The saved fare data could not be read. Your route is still available.";

struct NativeFareCatalog {
  FareTables tables;
  std::optional<json::Value> source;              // the document's `source`, when the key exists
  std::optional<json::Value> unavailable_reason;  // the document's `unavailableReason`, when filled
  TextMap<FarePlanOutcome> plan_cache;            // by (route, from stop, to stop)
  TextMap<std::string> quote_cache;               // quote texts by their key
};

NativeFareCatalog open_fare_catalog(std::string_view text);

// Valid tables and no unavailable reason.
bool fare_catalog_usable(const NativeFareCatalog& catalog);

}  // namespace kesu::fares
