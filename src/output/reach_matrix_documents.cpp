// Reach surfaces and stops, matrix durations and journeys (dense or as a sparse grid), and
// the dataset information document.
#include "output/reach_matrix_documents.h"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "json/writer.h"
#include "output/document_limits.h"
#include "output/public_journey.h"
#include "output/public_values.h"

namespace kesu::output {

namespace {

using json::Array;

bool is_string(const Value& value, std::string_view text) {
  const auto s = value.string_if();
  return s.has_value() && *s == text;
}

// Moves the member into the document when the result has it (a null one too).
void move_member(Value& document, Value& result, std::string_view key) {
  if (result.contains(key)) document.set(key, result.take(key));
}

Value labelled_stops(const Array& stops) {
  Array out;
  out.reserve(stops.size());
  for (const Value& stop : stops) {
    Value label = public_place_label(stop);
    label.set("durationSeconds", seconds_from_minutes_field(stop, {}, "durationMinutes"));
    out.push_back(std::move(label));
  }
  return out;
}

Value surface_block(const Value& surface, std::string_view bounds_key, std::string_view values_key) {
  Value block = Value::object();
  block.set("width", surface["width"]);
  block.set("height", surface["height"]);
  block.set("bounds", surface[bounds_key]);
  block.set("valuesSeconds", minutes_to_seconds(surface[values_key]));
  return block;
}

// The public labels of a matrix query's origins or destinations: of each element's "point"
// when set, else of the element, with the element's "id" when it has one.
Value endpoint_labels(const Array& endpoints) {
  Array out;
  out.reserve(endpoints.size());
  for (const Value& endpoint : endpoints) {
    Value label = public_place_label(endpoint.is_set("point") ? endpoint["point"] : endpoint);
    if (const Value* id = endpoint.find("id")) label.set("id", *id);
    out.push_back(std::move(label));
  }
  return out;
}

std::size_t array_size(const Value& value) { return value.is_array() ? value.as_array().size() : 0; }

// What labelling copies into the journeys of each row (the query's origin labels) or of each
// column (its destination labels): label_cost of each, then of the null a row or column past the
// end is labelled with.
class LabelCosts {
 public:
  explicit LabelCosts(const Value& labels) : beyond_(label_cost(json::null_value())) {
    if (labels.is_array()) {
      for (const Value& label : labels.as_array()) costs_.push_back(label_cost(label));
    }
  }
  std::uint64_t operator[](std::size_t i) const { return i < costs_.size() ? costs_[i] : beyond_; }

 private:
  std::vector<std::uint64_t> costs_;
  std::uint64_t beyond_;
};

// The durations and journeys of row entries {originIndex, destinationIndex, durationMinutes,
// journey?} placed into an origins x destinations grid.
void add_sparse_grid(Value& document, Array& rows, const DocumentSource& source) {
  const Value& query = document["query"];
  const std::uint64_t origins = array_size(source.query_source["origins"]);
  const std::uint64_t destinations = array_size(source.query_source["destinations"]);
  // The grid is written whole, a value per cell whatever the rows hold (and a second grid for
  // journeys), so its size is bounded before anything is filled.
  if (destinations != 0 && origins > kMaxSparseMatrixCells / destinations) {
    throw DocumentLimitError("matrix origins x destinations must be at most " + std::to_string(kMaxSparseMatrixCells) +
                             " cells");
  }
  // Entries that count: their indices are non-negative integers within the grid.
  const auto in_grid = [&](const Value& entry) {
    const auto o = entry["originIndex"].int64();
    const auto d = entry["destinationIndex"].int64();
    return o && d && *o >= 0 && *d >= 0 && std::uint64_t(*o) < origins && std::uint64_t(*d) < destinations;
  };
  const LabelCosts origin_labels(query["origins"]), destination_labels(query["destinations"]);
  std::uint64_t cost = 0;
  for (const Value& entry : rows) {
    if (!in_grid(entry)) continue;
    const std::uint64_t labels = origin_labels[*entry["originIndex"].int64()] + destination_labels[*entry["destinationIndex"].int64()];
    cost += journey_format_cost(entry["journey"], labels);
  }
  check_expansion_cost(cost, source.input_bytes);

  const Array empty_row(destinations);
  Array durations(origins, Value(empty_row));
  Array journeys;
  bool any_journey = false;
  for (Value& entry : rows) {
    if (!in_grid(entry)) continue;
    const std::int64_t o = *entry["originIndex"].int64();
    const std::int64_t d = *entry["destinationIndex"].int64();
    durations[o].as_array()[d] = minutes_to_seconds(entry["durationMinutes"]);
    if (Value* journey = entry.find("journey")) {
      if (!any_journey) journeys.assign(origins, Value(empty_row));
      any_journey = true;
      journeys[o].as_array()[d] = format_public_journey(*journey, source.include_geometry);
    }
  }
  document.set("durationsSeconds", std::move(durations));
  if (any_journey) document.set("journeys", std::move(journeys));
}

// Labels the first and last leg of every journey with the public labels of its row's origin
// and its column's destination. Each label is checked at its first journey with legs: a row's
// origin is copied into every journey of the row, a column's destination into every row.
void label_matrix_journeys(Value& journeys, const Value& query) {
  if (!journeys.is_array()) return;
  const Value& origins = query["origins"];
  const Value& destinations = query["destinations"];
  Array& rows = journeys.as_array();
  std::vector<bool> destination_checked;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!rows[i].is_array()) continue;
    Array& cells = rows[i].as_array();
    bool origin_checked = false;
    for (std::size_t j = 0; j < cells.size(); ++j) {
      if (!has_legs(cells[j])) continue;
      if (!origin_checked) check_place_label(origins[i], "origin");
      origin_checked = true;
      if (destination_checked.size() <= j) destination_checked.resize(j + 1);
      if (!destination_checked[j]) check_place_label(destinations[j], "destination");
      destination_checked[j] = true;
      label_journey_endpoints(cells[j], origins[i], destinations[j]);
    }
  }
}

// A large array's elements written in pieces of 8 side by side on the pool, each piece with
// the comma that precedes it in the whole text, then joined in order.
void append_large_array(std::string& out, const Array& items) {
  constexpr std::size_t kUnit = 8;
  std::vector<std::string> pieces((items.size() + kUnit - 1) / kUnit);
  const auto write = [&](const auto& self, std::size_t first_piece, std::size_t end_piece) -> void {
    if (end_piece - first_piece > 1) {
      const std::size_t middle = first_piece + (end_piece - first_piece) / 2;
      fork_join([&] { self(self, first_piece, middle); }, [&] { self(self, middle, end_piece); });
      return;
    }
    std::string& piece = pieces[first_piece];
    const std::size_t end = std::min(items.size(), (first_piece + 1) * kUnit);
    for (std::size_t i = first_piece * kUnit; i < end; ++i) {
      if (i > 0) piece.push_back(',');
      json::append_json(piece, items[i]);
    }
  };
  write(write, 0, pieces.size());
  std::size_t size = out.size() + 2;
  for (const std::string& piece : pieces) size += piece.size();
  out.reserve(size);
  out.push_back('[');
  for (std::string& piece : pieces) {
    out += piece;
    std::string().swap(piece);
  }
  out.push_back(']');
}

void append_document_json(std::string& out, const Value& value, int object_levels) {
  if (value.is_array() && value.as_array().size() >= 64) {
    append_large_array(out, value.as_array());
  } else if (value.is_object() && object_levels > 0) {
    out.push_back('{');
    bool first = true;
    for (const json::Member& m : value.as_object()) {
      if (!first) out.push_back(',');
      first = false;
      json::append_json_string(out, m.key);
      out.push_back(':');
      append_document_json(out, m.value, object_levels - 1);
    }
    out.push_back('}');
  } else {
    json::append_json(out, value);
  }
}

}  // namespace

std::string write_document_json(const Value& document) {
  std::string out;
  append_document_json(out, document, 2);
  return out;
}

Value minutes_to_seconds(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Unsigned: {
      constexpr std::uint64_t kLimit = std::uint64_t(std::numeric_limits<std::int64_t>::max()) / 60;
      return value.as_unsigned() > kLimit ? std::numeric_limits<std::int64_t>::max() : std::int64_t(value.as_unsigned() * 60);
    }
    case Value::Kind::Float:
      if (value.as_float() >= 0) return round_saturating(value.as_float() * 60.0);
      return nullptr;
    case Value::Kind::Array: {
      Array out;
      out.reserve(value.as_array().size());
      for (const Value& element : value.as_array()) out.push_back(minutes_to_seconds(element));
      return out;
    }
    default: return nullptr;  // negative integers and everything that is not a number
  }
}

void add_reach_members(Value& document, const DocumentSource& source) {
  Value& result = source.result;
  Value cutoffs = minutes_to_seconds(result["cutoffsMinutes"]);
  if (cutoffs.is_null()) cutoffs = minutes_to_seconds(source.query_source["cutoffsMinutes"]);
  document.set("cutoffsSeconds", std::move(cutoffs));

  if (is_string(source.request["reachFormat"], "map")) {
    document.set("areas", first_present_value(result, "fullAreas", "areas"));
    const Value& surface = result["surface"];
    document.set("bounds", result.is_set("mapBounds") ? result["mapBounds"] : first_present_key(surface, {"fullBounds", "bounds"}));
    return;
  }

  std::uint64_t cost = 0;
  for (const char* key : {"stops", "scenarioStops"}) cost += kStopCostBytes * array_size(result[key]);
  check_expansion_cost(cost, source.input_bytes);
  for (const char* key : {"stops", "scenarioStops"}) {
    if (result[key].is_array()) document.set(key, labelled_stops(result[key].as_array()));
  }
  for (const char* key : {"contours", "areas", "fullContours", "fullAreas"}) move_member(document, result, key);
  Value* surface = result.find("surface");
  Value edges, nodes;
  if (surface) {
    edges = surface->take("edges");
    nodes = surface->take("nodes");
  }
  const Value& surface_value = surface ? *surface : json::null_value();
  Value block = surface_block(surface_value, "bounds", "values");
  if (surface_value["fullValues"].is_array()) {
    document.set("fullSurface", surface_block(surface_value, "fullBounds", "fullValues"));
  }
  if (!edges.is_null()) block.set("edges", std::move(edges));
  if (!nodes.is_null()) block.set("nodes", std::move(nodes));
  document.set("surface", std::move(block));
}

Value format_matrix_row_journeys(Value& row, bool include_geometry) {
  if (!row.is_array()) return nullptr;
  return parallel_map_json_values(row.as_array(), include_geometry, [](Value& cell, bool flag) {
    Value journey = format_public_journey(cell, flag);
    // Nothing reads a consumed cell again: freeing it now keeps the engine matrix and its
    // public form from both being whole in memory at once.
    cell = Value();
    return journey;
  });
}

void add_matrix_members(Value& document, const DocumentSource& source) {
  Value& result = source.result;
  move_member(document, result, "distancesMeters");
  Value& query = *document.find("query");
  for (const char* key : {"origins", "destinations"}) {
    if (source.query_source[key].is_array()) query.set(key, endpoint_labels(source.query_source[key].as_array()));
  }
  if (result["access"].is_object()) document.set("access", result.take("access"));

  if (result["durationsMinutes"].is_array()) {
    document.set("durationsSeconds", minutes_to_seconds(result["durationsMinutes"]));
    if (Value* rows = result.find("journeys"); rows && rows->is_array()) {
      const LabelCosts origin_labels(query["origins"]), destination_labels(query["destinations"]);
      const Array& journey_rows = rows->as_array();
      std::uint64_t cost = 0;
      for (std::size_t i = 0; i < journey_rows.size(); ++i) {
        if (!journey_rows[i].is_array()) continue;
        const Array& cells = journey_rows[i].as_array();
        for (std::size_t j = 0; j < cells.size(); ++j) {
          cost += journey_format_cost(cells[j], origin_labels[i] + destination_labels[j]);
        }
      }
      check_expansion_cost(cost, source.input_bytes);
      document.set("journeys", parallel_map_json_values(rows->as_array(), source.include_geometry, format_matrix_row_journeys));
    }
  } else if (Value* rows = result.find("rows"); rows && rows->is_array()) {
    add_sparse_grid(document, rows->as_array(), source);
  }

  if (Value* journeys = document.find("journeys")) label_matrix_journeys(*journeys, document["query"]);
}

Value info_document(const Value& result, const Value& city_revision) {
  Value document = Value::object();
  document.set("schema", "kesu.info.v1");
  document.set("status", "ok");
  document.set("name", result["name"]);
  document.set("revision", city_revision);
  document.set("memory", result["memory"]);

  Value counts = result["counts"];
  if (counts.is_null()) {
    const Value& routing = result["routing"];
    const Value& streets = result["streets"];
    counts = Value::object();
    counts.set("routes", routing["routeCount"]);
    counts.set("stops", routing["stopCount"]);
    counts.set("trips", routing["tripCount"]);
    counts.set("connections", routing["connectionCount"]);
    counts.set("streetNodes", streets["nodeCount"]);
    counts.set("streetEdges", streets["edgeCount"]);
  }
  document.set("counts", std::move(counts));

  const Value& sources = result["sources"];
  Array feeds;
  if (sources["gtfs"].is_array()) {
    for (const Value& feed : sources["gtfs"].as_array()) {
      Value entry = Value::object();
      entry.set("name", feed["name"]);
      entry.set("feed", first_present_key(feed, {"scope", "feed"}));
      feeds.push_back(std::move(entry));
    }
  }
  Value published_sources = Value::object();
  published_sources.set("gtfs", std::move(feeds));
  Value osm;
  if (sources["osm"].is_object()) {
    osm = Value::object();
    osm.set("name", sources["osm"]["name"]);
  }
  published_sources.set("osm", std::move(osm));
  document.set("sources", std::move(published_sources));

  document.set("datasetLimitations", first_present_key(result, {"datasetLimitations", "warnings"}));
  document.set("engineVersion", kEngineVersion);
  if (const Value* policy = result.find("resourcePolicy")) document.set("resourcePolicy", *policy);
  return document;
}

}  // namespace kesu::output
