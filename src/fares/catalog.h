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

#include "common/native_footprint.h"
#include "fares/leg_plan.h"
#include "fares/tables.h"
#include "fares/text_map.h"
#include "json/value.h"

namespace kesu::fares {

// The largest saved fare text that is read (16 MiB).
inline constexpr std::size_t kMaxSavedFareBytes = std::size_t(16) << 20;
// A cache that holds this many entries is emptied whole before the next insertion.
inline constexpr std::size_t kFareCacheLimit = 1024;
// ... and so is one whose entries would pass this many bytes: hostile tables can make every
// plan or quote as large as the saved text itself.
inline constexpr std::size_t kFareCacheBytes = std::size_t(64) << 20;

inline constexpr std::string_view kUnreadableFareDataReason =
    "The saved fare data could not be read. Your route is still available.";

// An evaluated quote as cached: its text without the catalog's `source`, which published
// answers get spliced in when they are handed out (so the cache never holds a copy of it).
struct CachedFareQuote {
  std::string text;
  bool published = false;
};

// A cache emptied whole when it is full by entries or by bytes.
template <class V>
struct FareCache {
  TextMap<V> entries;
  std::size_t bytes = 0;  // keys and the sizes their values report

  // Makes room for an entry of `size` bytes, emptying the cache when it must.
  void make_room(std::size_t size) {
    if (entries.size() >= kFareCacheLimit || bytes + size > kFareCacheBytes) {
      entries.clear();
      bytes = 0;
    }
  }
  void insert(std::string key, V value, std::size_t size) {
    make_room(key.size() + size);
    bytes += key.size() + size;
    entries.insert_or_assign(std::move(key), std::move(value));
  }
};

struct NativeFareCatalog {
  FareTables tables;
  std::optional<json::Value> source;              // the document's `source`, when the key exists
  std::string source_text;                        // its compact JSON text
  std::optional<json::Value> unavailable_reason;  // the document's `unavailableReason`, when filled
  FareCache<FarePlanOutcome> plan_cache;          // by (route, from stop, to stop)
  FareCache<CachedFareQuote> quote_cache;         // by the quote key
  std::uint64_t built_bytes = 0;                  // the heap of everything above the caches, walked once
};

NativeFareCatalog open_fare_catalog(std::string_view text);

// The native memory the catalog holds, all its own: the tables and the document's values as
// built, and the caches as they fill.
NativeFootprint native_footprint(const NativeFareCatalog& catalog);

// Valid tables and no unavailable reason.
bool fare_catalog_usable(const NativeFareCatalog& catalog);

}  // namespace kesu::fares
