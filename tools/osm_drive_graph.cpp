// Driving graph from an .osm.pbf through the shared reader (osm_graph_builder.h).
// A way is open to cars when its highway class is a road class and no access tag closes it
// to motor vehicles; one-way roads (explicit, roundabouts, motorways) give arcs one way only.
#include "osm_drive_graph.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "osm_graph_builder.h"

namespace kesu::tools {
namespace {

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
  if (tag_equals(maxspeed, {"none", "DE:motorway"})) {
    return 130;
  }
  if (tag_equals(maxspeed, {"DE:rural"})) {
    return 100;
  }
  if (tag_equals(maxspeed, {"DE:urban"})) {
    return 50;
  }
  if (tag_equals(maxspeed, {"walk", "DE:walk", "DE:living_street"})) {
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
  if (tag_equals(tags["area"], {"yes"}) || tag_equals(tags["motor_vehicle"], {"no", "private"}) ||
      tag_equals(tags["motorcar"], {"no", "private"})) {
    return false;
  }
  const bool allowed = tag_equals(tags["motor_vehicle"], {"yes", "designated", "permissive", "destination"}) ||
                       tag_equals(tags["motorcar"], {"yes", "designated", "permissive", "destination"});
  return allowed || !tag_equals(tags["access"], {"no", "private", "agricultural", "forestry", "delivery"});
}

struct Collector : osmium::handler::Handler {
  OsmGraphBuilder builder;

  void way(const osmium::Way& way) {
    const osmium::TagList& tags = way.tags();
    const double kmh = open_to_cars(tags) ? driving_speed_kmh(tags["highway"], tags["maxspeed"]) : 0;
    if (kmh <= 0) {
      return;
    }
    const char* oneway = tags["oneway"];
    bool forward = true, backward = true;
    if (tag_equals(oneway, {"-1", "reverse"})) {
      forward = false;
    } else if (tag_equals(oneway, {"yes", "true", "1"}) ||
               (!tag_equals(oneway, {"no", "false", "0"}) &&
                (tag_equals(tags["junction"], {"roundabout", "circular"}) || tag_equals(tags["highway"], {"motorway"})))) {
      backward = false;
    }
    builder.add_way(way.nodes(), [&](std::uint32_t u, std::uint32_t v, double metres) {
      const double seconds = metres * 3.6 / kmh;
      const std::uint32_t w = arc_weight(seconds * kTimeUnitsPerSecond);
      if (forward) {
        builder.add_arc(u, v, w, metres, seconds);
      }
      if (backward) {
        builder.add_arc(v, u, w, metres, seconds);
      }
    });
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
  return read_osm_graph(path, Collector{});
}

}  // namespace kesu::tools
