// Driving graph from an .osm.pbf: one pass with node locations kept in a flexible index.
// A way is open to cars when its highway class is a road class and no access tag closes it
// to motor vehicles; one-way roads (explicit, roundabouts, motorways) give arcs one way only.
#include "osm_drive_graph.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include <osmium/handler.hpp>
#include <osmium/handler/node_locations_for_ways.hpp>
#include <osmium/index/map/flex_mem.hpp>
#include <osmium/io/pbf_input.hpp>
#include <osmium/visitor.hpp>

namespace kesu::tools {
namespace {

constexpr double kEarthRadiusM = 6371008.8;

double segment_m(const osmium::Location& a, const osmium::Location& b) {
  constexpr double rad = 3.14159265358979323846 / 180.0;
  const double dlat = (b.lat() - a.lat()) * rad, dlon = (b.lon() - a.lon()) * rad;
  const double h = std::sin(dlat / 2) * std::sin(dlat / 2) +
                   std::cos(a.lat() * rad) * std::cos(b.lat() * rad) * std::sin(dlon / 2) * std::sin(dlon / 2);
  return 2 * kEarthRadiusM * std::asin(std::min(1.0, std::sqrt(h)));
}

bool equals(const char* value, std::initializer_list<const char*> candidates) {
  return value != nullptr && std::any_of(candidates.begin(), candidates.end(),
                                         [&](const char* c) { return std::strcmp(value, c) == 0; });
}

struct DefaultSpeed {
  const char* highway;
  double kmh;
};

// Typical free-flow speeds where a way states no limit.
constexpr DefaultSpeed kDefaultSpeeds[] = {
    {"motorway", 120},   {"motorway_link", 60}, {"trunk", 100},       {"trunk_link", 50},
    {"primary", 70},     {"primary_link", 40},  {"secondary", 60},    {"secondary_link", 40},
    {"tertiary", 50},    {"tertiary_link", 30}, {"unclassified", 40}, {"residential", 30},
    {"living_street", 7}, {"service", 15},      {"road", 30},
};

// Either a number of km/h (optionally "mph") or a country-zone name; nullopt-like 0 when unknown.
double parse_maxspeed(const char* maxspeed) {
  if (maxspeed == nullptr) {
    return 0;
  }
  if (equals(maxspeed, {"none", "DE:motorway"})) {
    return 130;
  }
  if (equals(maxspeed, {"DE:rural"})) {
    return 100;
  }
  if (equals(maxspeed, {"DE:urban"})) {
    return 50;
  }
  if (equals(maxspeed, {"walk", "DE:walk", "DE:living_street"})) {
    return 7;
  }
  char* end = nullptr;
  const double value = std::strtod(maxspeed, &end);
  if (end == maxspeed || !(value > 0)) {
    return 0;
  }
  return std::strstr(end, "mph") != nullptr ? value * 1.609344 : value;
}

bool open_to_cars(const osmium::TagList& tags) {
  if (equals(tags["area"], {"yes"}) || equals(tags["motor_vehicle"], {"no", "private"}) ||
      equals(tags["motorcar"], {"no", "private"})) {
    return false;
  }
  const bool allowed = equals(tags["motor_vehicle"], {"yes", "designated", "permissive", "destination"}) ||
                       equals(tags["motorcar"], {"yes", "designated", "permissive", "destination"});
  return allowed || !equals(tags["access"], {"no", "private", "agricultural", "forestry", "delivery"});
}

struct Collector : osmium::handler::Handler {
  std::unordered_map<std::int64_t, std::uint32_t> node_index;
  DrivingGraph graph;
  std::vector<std::uint32_t> tail, head, weight;

  std::uint32_t node_of(const osmium::NodeRef& ref) {
    auto [it, inserted] = node_index.emplace(ref.ref(), static_cast<std::uint32_t>(graph.lon.size()));
    if (inserted) {
      graph.lon.push_back(ref.location().lon());
      graph.lat.push_back(ref.location().lat());
      graph.osm_id.push_back(ref.ref());
    }
    return it->second;
  }

  void add_arc(std::uint32_t from, std::uint32_t to, std::uint32_t w) {
    tail.push_back(from);
    head.push_back(to);
    weight.push_back(w);
  }

  void way(const osmium::Way& way) {
    const osmium::TagList& tags = way.tags();
    const double kmh = open_to_cars(tags) ? driving_speed_kmh(tags["highway"], tags["maxspeed"]) : 0;
    if (kmh <= 0) {
      return;
    }
    const char* oneway = tags["oneway"];
    bool forward = true, backward = true;
    if (equals(oneway, {"-1", "reverse"})) {
      forward = false;
    } else if (equals(oneway, {"yes", "true", "1"}) ||
               (!equals(oneway, {"no", "false", "0"}) &&
                (equals(tags["junction"], {"roundabout", "circular"}) || equals(tags["highway"], {"motorway"})))) {
      backward = false;
    }
    const osmium::WayNodeList& nodes = way.nodes();
    for (const osmium::NodeRef& ref : nodes) {
      if (!ref.location().valid()) {
        return;  // a way with a missing node is skipped whole
      }
    }
    const osmium::NodeRef* prev = nullptr;
    std::uint32_t prev_id = 0;
    for (const osmium::NodeRef& ref : nodes) {
      const std::uint32_t v = node_of(ref);
      if (prev != nullptr && prev->ref() != ref.ref()) {
        const double units = std::round(segment_m(prev->location(), ref.location()) * 3.6 / kmh * kTimeUnitsPerSecond);
        const std::uint32_t w = units >= 0x7ffffffe ? 0x7ffffffe : static_cast<std::uint32_t>(units);
        if (forward) {
          add_arc(prev_id, v, w);
        }
        if (backward) {
          add_arc(v, prev_id, w);
        }
      }
      prev = &ref;
      prev_id = v;
    }
  }
};

}  // namespace

double driving_speed_kmh(const char* highway, const char* maxspeed) {
  if (highway == nullptr) {
    return 0;
  }
  for (const DefaultSpeed& d : kDefaultSpeeds) {
    if (std::strcmp(highway, d.highway) == 0) {
      const double limit = parse_maxspeed(maxspeed);
      // A posted limit is an upper bound: never faster than 130 km/h, never slower than walking.
      return limit > 0 ? std::clamp(limit, 5.0, 130.0) : d.kmh;
    }
  }
  return 0;
}

DrivingGraph read_driving_graph(const std::string& path) {
  using Index = osmium::index::map::FlexMem<osmium::unsigned_object_id_type, osmium::Location>;
  Index index;
  osmium::handler::NodeLocationsForWays<Index> locations{index};
  locations.ignore_errors();
  Collector collector;
  osmium::io::Reader reader{path, osmium::osm_entity_bits::node | osmium::osm_entity_bits::way};
  osmium::apply(reader, locations, collector);
  reader.close();

  DrivingGraph graph = std::move(collector.graph);
  const std::uint32_t n = static_cast<std::uint32_t>(graph.lon.size());
  graph.first_out.assign(static_cast<std::size_t>(n) + 1, 0);
  for (std::uint32_t t : collector.tail) {
    ++graph.first_out[t + 1];
  }
  for (std::uint32_t x = 0; x < n; ++x) {
    graph.first_out[x + 1] += graph.first_out[x];
  }
  graph.head.resize(collector.tail.size());
  graph.weight.resize(collector.tail.size());
  std::vector<std::uint32_t> next(graph.first_out.begin(), graph.first_out.end() - 1);
  for (std::size_t a = 0; a < collector.tail.size(); ++a) {
    const std::uint32_t slot = next[collector.tail[a]]++;
    graph.head[slot] = collector.head[a];
    graph.weight[slot] = collector.weight[a];
  }
  return graph;
}

}  // namespace kesu::tools
