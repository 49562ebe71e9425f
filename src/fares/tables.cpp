// Building the fare tables: rows, indexes, rule value sets and the prebuilt product options.
#include "fares/tables.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "common/memory_estimate.h"
#include "fares/amount.h"
#include "fares/cells.h"

namespace kesu::fares {

namespace {

// Name given to an option whose fare_products row has no filled fare_product_name.
constexpr std::string_view kDefaultProductName = "Published fare";

// The rows of a table; a table that is absent or not an array has none.
json::Array take_rows(json::Object& tables, std::string_view name) {
  json::Value* value = tables.find(name);
  if (value == nullptr || !value->is_array()) return {};
  // The array is moved out, so the document no longer holds these rows and a second take of the
  // same name yields an empty array; the key itself stays in the tables object.
  return std::move(value->as_array());
}

// Stops at the first repeated text and returns false, leaving the index partly filled; every
// caller then discards the whole set. Blank or missing cells give the same text, so two rows
// lacking the column also fail.
bool index_unique(const json::Array& rows, std::string_view column, UniqueIndex& index) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!index.insert(cell_text(rows[i], column), RowPosition(i))) return false;
  }
  return true;
}

// Every row goes in, blank texts included, so the positions under one key keep table order.
void index_multi(const json::Array& rows, std::string_view column, MultiIndex& index) {
  for (std::size_t i = 0; i < rows.size(); ++i) index.insert(cell_text(rows[i], column), RowPosition(i));
}

// Blank cells are left out, so the set holds only the texts that some rule actually names.
void collect_filled(const json::Array& rows, std::string_view column, TextSet& set) {
  for (const json::Value& row : rows) {
    if (is_filled(cell(row, column))) set.insert(cell_text(row, column));
  }
}

// calendar_dates grouped by service, each group indexed by date; false on a date repeated
// within one service.
bool index_calendar_dates(const json::Array& rows, TextMap<UniqueIndex>& by_service) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The first row of a service creates its group; the same date under two different services is
    // allowed.
    UniqueIndex& dates = by_service[cell_text(rows[i], "service_id")];
    if (!dates.insert(cell_text(rows[i], "date"), RowPosition(i))) return false;
  }
  return true;
}

// A slot for each fare id that two or more fare_attributes rows give and that has rules (rows
// whose ids have the same text find the same rules).
void assign_fare_rules_slots(FareTables& t) {
  // Per fare_attributes row, the address of the first position in its fare_rules list. Ids with
  // equal text find the same stored vector, so this address identifies the rule list. Rows with a
  // null fare id or no rules keep nullptr.
  std::vector<const RowPosition*> rules_of(t.fare_attributes.size(), nullptr);
  std::unordered_map<const RowPosition*, std::uint32_t> rows_per_rules;
  std::string scratch;
  for (std::size_t row = 0; row < t.fare_attributes.size(); ++row) {
    const json::Value& fare_id = cell(t.fare_attributes[row], "fare_id");
    if (fare_id.is_null()) continue;
    const std::span<const RowPosition> rules = t.fare_rules_by_fare.find(value_text_view(fare_id, scratch));
    if (rules.empty()) continue;
    rules_of[row] = rules.data();
    // Counts how many fare rows reach each rule list.
    ++rows_per_rules[rules.data()];
  }
  std::unordered_map<const RowPosition*, std::uint32_t> slot_of;
  for (std::size_t row = 0; row < rules_of.size(); ++row) {
    // A rule list reached by only one row needs no shared slot.
    if (rules_of[row] == nullptr || rows_per_rules[rules_of[row]] < 2) continue;
    // The vector is allocated only at the first sharing row, so it stays empty when no fare id
    // with rules repeats.
    if (t.fare_rules_slot.empty()) t.fare_rules_slot.assign(rules_of.size(), FareTables::kNoRulesSlot);
    // The current slot count is offered as the new slot, and a list already seen keeps its own.
    // For example, rows A, B, A, B, C, where A and B have rules and C appears once: A gets 0, B
    // gets 1, the repeats reuse these, C keeps kNoRulesSlot, and fare_rules_slots ends at 2.
    t.fare_rules_slot[row] = slot_of.try_emplace(rules_of[row], t.fare_rules_slots).first->second;
    // Only a newly numbered list equals the count, so the count grows once per list.
    if (t.fare_rules_slot[row] == t.fare_rules_slots) ++t.fare_rules_slots;
  }
}

// The tables that only the product options need.
struct ProductSources {
  // References to arrays that are local to build_fare_tables; these are valid only while that call
  // runs.
  const json::Array& products;
  const json::Array& categories;
  const UniqueIndex& category_by_id;
  const json::Array& media;
  const UniqueIndex& media_by_id;
};

json::Value build_option(const ProductSources& sources, const json::Value& row, std::string_view product_id,
                         double amount) {
  json::Object option;
  option.set("productId", json::Value(product_id));
  const json::Value& name = cell(row, "fare_product_name");
  option.set("name", is_filled(name) ? name : json::Value(kDefaultProductName));
  option.set("amount", fare_amount_value(amount));
  // The currency cell is copied as it stands, blank included, whenever the column exists.
  if (has_column(row, "currency")) option.set("currency", cell(row, "currency"));

  // The media name is shown, not its id. An unknown id, or a medium without a filled name, leaves
  // the empty text.
  json::Value media("");
  if (const json::Value& id = cell(row, "fare_media_id"); is_filled(id)) {
    if (auto at = sources.media_by_id.find(fare_value_text(id))) {
      const json::Value& media_name = cell(sources.media[*at], "fare_media_name");
      if (is_filled(media_name)) media = media_name;
    }
  }
  option.set("media", std::move(media));

  json::Value category("");
  if (const json::Value& id = cell(row, "rider_category_id"); is_filled(id)) {
    // Unlike media, the category falls back to its id text when the category is unknown or has no
    // filled name.
    category = json::Value(fare_value_text(id));
    if (auto at = sources.category_by_id.find(category.as_string())) {
      const json::Value& category_name = cell(sources.categories[*at], "rider_category_name");
      if (is_filled(category_name)) category = category_name;
    }
  }
  option.set("riderCategory", std::move(category));
  return json::Value(std::move(option));
}

// The options of one product from its rows (in table order), or the unpriceable mark. Only
// the outcome matters, so the first reason to refuse the product ends the work.
ProductOptions build_product(const ProductSources& sources, std::string_view product_id,
                             const std::vector<RowPosition>& rows) {
  const ProductOptions unpriceable{true, {}};
  // The product's default rider category: one naming an undeclared category, or a second
  // default category, makes it unpriceable.
  std::optional<std::string> default_category;
  // First pass over the product's rows; rows with a blank category are skipped here.
  for (RowPosition r : rows) {
    const json::Value& id = cell(sources.products[r], "rider_category_id");
    if (is_blank(id)) continue;
    std::string text = fare_value_text(id);
    const std::optional<RowPosition> at = sources.category_by_id.find(text);
    // A category id absent from rider_categories refuses the product at once.
    if (!at) return unpriceable;
    const json::Value& flag = cell(sources.categories[*at], "is_default_fare_category");
    // Only the string "1" marks a default category; any other value, a number included, counts as
    // not default.
    if (!flag.is_string() || flag.as_string() != "1") continue;
    if (!default_category) {
      default_category = std::move(text);
    } else if (*default_category != text) {
      return unpriceable;
    }
  }

  // One option per default row, keyed by (media id, category id) compared as two texts; a
  // repeated key, an amount that does not parse or an unknown medium refuses the product.
  ProductOptions out;
  std::unordered_set<std::string, TextHash, std::equal_to<>> keys;
  for (RowPosition r : rows) {
    const json::Value& row = sources.products[r];
    const std::string category = cell_text(row, "rider_category_id");
    // Keeps rows with a blank category or the default one. When no default was found, every row
    // naming a category is skipped, since a string never equals an empty optional.
    if (!category.empty() && category != default_category) continue;
    const std::optional<double> amount = parse_fare_amount(cell(row, "amount"), cell(row, "currency"));
    const std::string media = cell_text(row, "fare_media_id");
    // A blank medium is allowed; a filled one must be declared in fare_media.
    if (!amount || (!media.empty() && !sources.media_by_id.find(media))) return unpriceable;
    // For example, two rows with a blank medium and a blank category give the same key and refuse
    // the product.
    if (!keys.insert(composite_key({media, category})).second) return unpriceable;
    out.options.push_back(build_option(sources, row, product_id, *amount));
  }
  // For example, a product whose rows all name non-default categories.
  if (out.options.empty()) return unpriceable;  // no default row
  return out;
}

TextMap<ProductOptions> build_product_options(const ProductSources& sources) {
  // Rows with a blank fare_product_id form their own group under the blank text.
  TextMap<std::vector<RowPosition>> groups;
  for (std::size_t i = 0; i < sources.products.size(); ++i) {
    groups[cell_text(sources.products[i], "fare_product_id")].push_back(RowPosition(i));
  }
  TextMap<ProductOptions> options;
  options.reserve(groups.size());
  // Every product gets an entry, so an unpriceable one still has an entry that holds the mark and
  // no options.
  for (const auto& [id, rows] : groups) options.emplace(id, build_product(sources, id, rows));
  return options;
}

}  // namespace

FareTables build_fare_tables(json::Value& document) {
  FareTables t;
  json::Value* tables_value = document.find("tables");
  // A wrong version or a missing tables object returns an invalid set and leaves the document
  // untouched.
  if (!document["version"].is_unsigned() || document["version"].as_unsigned() != 1 || tables_value == nullptr ||
      !tables_value->is_object()) {
    return t;
  }
  json::Object& tables = tables_value->as_object();

  t.fare_leg_rules = take_rows(tables, "fare_leg_rules");
  // Categories and media are kept in locals, not in the tables; they live only during this call.
  const json::Array categories = take_rows(tables, "rider_categories");
  const json::Array media = take_rows(tables, "fare_media");
  UniqueIndex category_by_id, media_by_id;
  // Returning {} yields a default, invalid set; rows already taken are not put back into the
  // document.
  if (!index_unique(categories, "rider_category_id", category_by_id)) return {};
  if (!index_unique(media, "fare_media_id", media_by_id)) return {};

  t.calendar_dates = take_rows(tables, "calendar_dates");
  // A date repeated within one service invalidates the set.
  if (!index_calendar_dates(t.calendar_dates, t.calendar_dates_by_service)) return {};

  collect_filled(t.fare_leg_rules, "network_id", t.rule_network_ids);
  collect_filled(t.fare_leg_rules, "from_area_id", t.rule_from_area_ids);
  collect_filled(t.fare_leg_rules, "to_area_id", t.rule_to_area_ids);

  const json::Array products = take_rows(tables, "fare_products");
  // Built now, while the local products, categories and media arrays it reads through references
  // still exist.
  t.product_options = build_product_options({products, categories, category_by_id, media, media_by_id});

  t.agency = take_rows(tables, "agency");
  t.routes = take_rows(tables, "routes");
  t.stops = take_rows(tables, "stops");
  t.stop_areas = take_rows(tables, "stop_areas");
  t.route_networks = take_rows(tables, "route_networks");
  t.fare_rules = take_rows(tables, "fare_rules");
  t.timeframes = take_rows(tables, "timeframes");
  t.calendar = take_rows(tables, "calendar");

  // The key alone decides v2, even when fare_products is empty or not an array; take_rows moved
  // only its value.
  t.fares_v2 = tables.contains("fare_products");
  // A rule_priority column on any one row counts, even when it is blank.
  t.has_rule_priority = std::any_of(t.fare_leg_rules.begin(), t.fare_leg_rules.end(),
                                    [](const json::Value& row) { return has_column(row, "rule_priority"); });

  // Two rows lacking route_id, stop_id or agency_id collide on the blank text and invalidate the
  // set.
  if (!index_unique(t.routes, "route_id", t.route_by_id) || !index_unique(t.stops, "stop_id", t.stop_by_id) ||
      !index_unique(t.agency, "agency_id", t.agency_by_id)) {
    return {};
  }
  index_multi(t.stop_areas, "stop_id", t.stop_areas_by_stop);
  index_multi(t.route_networks, "route_id", t.route_networks_by_route);
  index_multi(t.fare_leg_rules, "network_id", t.leg_rules_by_network);
  index_multi(t.fare_rules, "fare_id", t.fare_rules_by_fare);
  index_multi(t.timeframes, "timeframe_group_id", t.timeframes_by_group);
  if (!index_unique(t.calendar, "service_id", t.calendar_by_service)) return {};

  // Taken last because slot assignment looks up rules in fare_rules_by_fare, which must already be
  // built.
  t.fare_attributes = take_rows(tables, "fare_attributes");
  assign_fare_rules_slots(t);
  // Reached only after every unique index has accepted its table.
  t.valid = true;
  return t;
}

std::uint64_t UniqueIndex::heap_bytes() const {
  // Each node, plus the heap of its key text.
  return node_map_bytes(map_, [](const auto& entry) { return string_heap_bytes(entry.first); });
}

std::uint64_t MultiIndex::heap_bytes() const {
  return node_map_bytes(map_, [](const auto& entry) {
    // A key's position vector adds a block only once it has allocated.
    return string_heap_bytes(entry.first) +
           (entry.second.capacity() > 0 ? heap_block_bytes(list_bytes(entry.second)) : 0);
  });
}

std::uint64_t TextSet::heap_bytes() const {
  return node_map_bytes(set_, [](const std::string& text) { return string_heap_bytes(text); });
}

std::uint64_t fare_tables_bytes(const FareTables& t) {
  std::uint64_t bytes = 0;
  for (const json::Array* rows : {&t.agency, &t.routes, &t.stops, &t.stop_areas, &t.route_networks, &t.fare_leg_rules,
                                  &t.fare_rules, &t.fare_attributes, &t.timeframes, &t.calendar, &t.calendar_dates}) {
    bytes += json::heap_bytes(*rows);
  }
  for (const UniqueIndex* index : {&t.route_by_id, &t.stop_by_id, &t.agency_by_id, &t.calendar_by_service}) {
    bytes += index->heap_bytes();
  }
  // Calendar dates are nested: each service text plus its own index of dates.
  bytes += node_map_bytes(t.calendar_dates_by_service, [](const auto& entry) {
    return string_heap_bytes(entry.first) + entry.second.heap_bytes();
  });
  for (const MultiIndex* index : {&t.stop_areas_by_stop, &t.route_networks_by_route, &t.leg_rules_by_network,
                                  &t.fare_rules_by_fare, &t.timeframes_by_group}) {
    bytes += index->heap_bytes();
  }
  bytes += node_map_bytes(t.product_options, [](const auto& entry) {
    std::uint64_t options = string_heap_bytes(entry.first);
    if (entry.second.options.capacity() > 0) options += heap_block_bytes(list_bytes(entry.second.options));
    // Each option's JSON heap is counted on top of the vector block that holds the values.
    for (const json::Value& option : entry.second.options) options += json::heap_bytes(option);
    return options;
  });
  for (const TextSet* set : {&t.rule_network_ids, &t.rule_from_area_ids, &t.rule_to_area_ids}) {
    bytes += set->heap_bytes();
  }
  // The slot vector counts only when allocated, that is, when some fare id with rules repeats.
  if (t.fare_rules_slot.capacity() > 0) bytes += heap_block_bytes(list_bytes(t.fare_rules_slot));
  return bytes;
}

}  // namespace kesu::fares
