// Reading saved fare data into a catalog.
#include "fares/catalog.h"

#include "common/memory_estimate.h"
#include "fares/cells.h"
#include "json/reader.h"
#include "json/writer.h"

namespace kesu::fares {

namespace {

bool is_readable(const json::Value& document) {
  // Any other version, a version that is not an unsigned integer, or tables that are not an object
  // sends the catalog to the substitute document.
  const json::Value& version = document["version"];
  return version.is_unsigned() && version.as_unsigned() == 1 && document["tables"].is_object();
}

// The substitute has the same shape as a readable document, so the rest of open_fare_catalog
// follows one path. Its reason makes fare_catalog_usable false.
json::Value substitute_document() {
  json::Object document;
  document.set("version", json::Value(1));
  document.set("tables", json::Value::object());
  document.set("unavailableReason", json::Value(kUnreadableFareDataReason));
  return json::Value(std::move(document));
}

}  // namespace

NativeFareCatalog open_fare_catalog(std::string_view text) {
  json::Value document;
  bool readable = false;
  // Text over the limit is not parsed at all.
  if (text.size() <= kMaxSavedFareBytes) {
    if (Result<json::Value> parsed = json::read_json(text); parsed.ok() && is_readable(parsed.value())) {
      document = std::move(parsed).value();
      readable = true;
    }
  }
  if (!readable) document = substitute_document();

  NativeFareCatalog catalog;
  if (json::Value* source = document.find("source")) {
    catalog.source = std::move(*source);
    // The compact text is written once here and kept beside the value.
    catalog.source_text = json::write_json(*catalog.source);
  }
  if (json::Value* reason = document.find("unavailableReason"); reason && is_filled(*reason)) {
    catalog.unavailable_reason = std::move(*reason);
  }
  catalog.tables = build_fare_tables(document);
  // Computed once, after the tables are built. native_footprint adds only the growing cache sizes
  // to it on each call.
  catalog.built_bytes = fare_tables_bytes(catalog.tables) + catalog.source_text.capacity() +
                        (catalog.source ? json::heap_bytes(*catalog.source) : 0) +
                        (catalog.unavailable_reason ? json::heap_bytes(*catalog.unavailable_reason) : 0);
  return catalog;
}

namespace {

// A cache by the sizes it keeps of its keys and values, and a node and a bucket per entry.
template <class V>
std::uint64_t fare_cache_bytes(const FareCache<V>& cache) {
  // cache.bytes covers keys and the sizes their values report. Each entry adds a heap block for a
  // node holding the key and value pair plus 16 bytes, and each bucket adds 8 bytes.
  return cache.bytes + cache.entries.size() * heap_block_bytes(sizeof(typename TextMap<V>::value_type) + 16) +
         8 * std::uint64_t(cache.entries.bucket_count());
}

}  // namespace

NativeFootprint native_footprint(const NativeFareCatalog& catalog) {
  NativeFootprint footprint;
  footprint.own = catalog.built_bytes + fare_cache_bytes(catalog.plan_cache) + fare_cache_bytes(catalog.quote_cache);
  return footprint;
}

bool fare_catalog_usable(const NativeFareCatalog& catalog) {
  // Either invalid tables or any kept reason makes the catalog unusable.
  return catalog.tables.valid && !catalog.unavailable_reason.has_value();
}

}  // namespace kesu::fares
