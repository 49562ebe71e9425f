// Reading saved fare data into a catalog.
#include "fares/catalog.h"

#include "fares/cells.h"
#include "json/reader.h"
#include "json/writer.h"

namespace kesu::fares {

namespace {

bool is_readable(const json::Value& document) {
  const json::Value& version = document["version"];
  return version.is_unsigned() && version.as_unsigned() == 1 && document["tables"].is_object();
}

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
    catalog.source_text = json::write_json(*catalog.source);
  }
  if (json::Value* reason = document.find("unavailableReason"); reason && is_filled(*reason)) {
    catalog.unavailable_reason = std::move(*reason);
  }
  catalog.tables = build_fare_tables(document);
  return catalog;
}

bool fare_catalog_usable(const NativeFareCatalog& catalog) {
  return catalog.tables.valid && !catalog.unavailable_reason.has_value();
}

}  // namespace kesu::fares
