// The fare tables of one catalog, parsed once and indexed for pricing.
//
// Rows stay the parsed JSON values of the saved data, held once; every index maps cell texts
// (see cells.h) to row positions in its table. A unique index that meets one text twice (two
// blank cells included) makes the whole set invalid, and an invalid set holds nothing else.
// The options of every Fares v2 product are built here once, so a quote only copies them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "fares/text_map.h"
#include "json/value.h"

namespace kesu::fares {

using RowPosition = std::uint32_t;

// One row per key.
class UniqueIndex {
 public:
  // False when the key is already there.
  bool insert(std::string key, RowPosition row) { return map_.emplace(std::move(key), row).second; }
  std::optional<RowPosition> find(std::string_view key) const {
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  std::size_t size() const { return map_.size(); }
  std::uint64_t heap_bytes() const;

 private:
  TextMap<RowPosition> map_;
};

// Every row of a key, in table order.
class MultiIndex {
 public:
  void insert(std::string key, RowPosition row) { map_[std::move(key)].push_back(row); }
  std::span<const RowPosition> find(std::string_view key) const {
    auto it = map_.find(key);
    if (it == map_.end()) return {};
    return it->second;
  }
  std::uint64_t heap_bytes() const;

 private:
  TextMap<std::vector<RowPosition>> map_;
};

class TextSet {
 public:
  void insert(std::string text) { set_.insert(std::move(text)); }
  bool contains(std::string_view text) const { return set_.find(text) != set_.end(); }
  std::size_t size() const { return set_.size(); }
  auto begin() const { return set_.begin(); }
  auto end() const { return set_.end(); }
  std::uint64_t heap_bytes() const;

 private:
  std::unordered_set<std::string, TextHash, std::equal_to<>> set_;
};

// The priced options of one Fares v2 product, or the mark that it cannot be priced.
struct ProductOptions {
  bool unpriceable = false;
  std::vector<json::Value> options;  // FareOption objects, in the order of their keys' first appearance
};

struct FareTables {
  bool valid = false;

  json::Array agency, routes, stops, stop_areas, route_networks, fare_leg_rules, fare_rules, fare_attributes,
      timeframes, calendar, calendar_dates;

  UniqueIndex route_by_id;           // routes by route_id
  UniqueIndex stop_by_id;            // stops by stop_id
  UniqueIndex agency_by_id;          // agency by agency_id
  UniqueIndex calendar_by_service;   // calendar by service_id
  TextMap<UniqueIndex> calendar_dates_by_service;  // service_id -> calendar_dates by date
  MultiIndex stop_areas_by_stop;     // stop_areas by stop_id
  MultiIndex route_networks_by_route;  // route_networks by route_id
  MultiIndex leg_rules_by_network;   // fare_leg_rules by network_id
  MultiIndex fare_rules_by_fare;     // fare_rules by fare_id
  MultiIndex timeframes_by_group;    // timeframes by timeframe_group_id

  TextMap<ProductOptions> product_options;  // by fare_product_id

  // Fare rows that share a fare id share its rules, whose verdict on a leg is the same for each:
  // per fare_attributes row, the slot a quote keeps that verdict in when another row shares the
  // row's fare id and the id has rules, else kNoRulesSlot. Empty when no such id repeats.
  static constexpr std::uint32_t kNoRulesSlot = 0xFFFFFFFFu;
  std::vector<std::uint32_t> fare_rules_slot;
  std::uint32_t fare_rules_slots = 0;

  // The filled cell texts of these fare_leg_rules columns.
  TextSet rule_network_ids, rule_from_area_ids, rule_to_area_ids;

  bool fares_v2 = false;           // the tables object has the key fare_products
  bool has_rule_priority = false;  // some fare_leg_rules row has the key rule_priority
};

// Builds the tables of a saved fare document whose `version` and `tables` were checked; the
// rows are moved out of the document.
FareTables build_fare_tables(json::Value& document);

// The heap the tables hold: the parsed rows block by block, and every index and product option
// with its nodes and texts (see common/memory_estimate.h). Walks everything; the tables never
// change once built.
std::uint64_t fare_tables_bytes(const FareTables& tables);

}  // namespace kesu::fares
