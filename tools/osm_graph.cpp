// Walking graph from an .osm.pbf: one pass with node locations kept in a flexible index.
#include "osm_graph.h"

#include <algorithm>
#include <cmath>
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

double haversine_m(double lon1, double lat1, double lon2, double lat2) {
  constexpr double rad = 3.14159265358979323846 / 180.0;
  const double dlat = (lat2 - lat1) * rad, dlon = (lon2 - lon1) * rad;
  const double a = std::sin(dlat / 2) * std::sin(dlat / 2) +
                   std::cos(lat1 * rad) * std::cos(lat2 * rad) * std::sin(dlon / 2) * std::sin(dlon / 2);
  return 2 * kEarthRadiusM * std::asin(std::min(1.0, std::sqrt(a)));
}

bool is_walkable(const osmium::Way& way) {
  const char* highway = way.tags()["highway"];
  if (!highway) {
    return false;
  }
  static const char* const kClosed[] = {"motorway", "motorway_link", "trunk",    "trunk_link", "construction",
                                        "proposed", "raceway",       "abandoned", "bus_guideway", "platform"};
  for (const char* closed : kClosed) {
    if (std::strcmp(highway, closed) == 0) {
      return false;
    }
  }
  const char* foot = way.tags()["foot"];
  const char* access = way.tags()["access"];
  const char* motorroad = way.tags()["motorroad"];
  auto is = [](const char* v, const char* want) { return v && std::strcmp(v, want) == 0; };
  const bool foot_allowed = is(foot, "yes") || is(foot, "designated") || is(foot, "permissive");
  if (is(foot, "no") || is(foot, "private")) {
    return false;
  }
  // Motor roads and closed ways are walkable only where walking is allowed explicitly.
  if ((is(motorroad, "yes") || is(access, "no") || is(access, "private")) && !foot_allowed) {
    return false;
  }
  return true;
}

struct Collector : osmium::handler::Handler {
  std::unordered_map<std::int64_t, std::uint32_t> node_index;
  WalkingGraph graph;
  std::vector<std::uint32_t> tail, head;
  std::vector<std::uint32_t> weight;

  std::uint32_t node_of(const osmium::NodeRef& ref) {
    auto [it, inserted] = node_index.emplace(ref.ref(), static_cast<std::uint32_t>(graph.lon.size()));
    if (inserted) {
      graph.lon.push_back(ref.location().lon());
      graph.lat.push_back(ref.location().lat());
      graph.osm_id.push_back(ref.ref());
    }
    return it->second;
  }

  void way(const osmium::Way& way) {
    if (!is_walkable(way)) {
      return;
    }
    const osmium::WayNodeList& nodes = way.nodes();
    for (const osmium::NodeRef& ref : nodes) {
      if (!ref.location().valid()) {
        return;  // a way with a missing node is skipped whole
      }
    }
    std::uint32_t prev = 0;
    const osmium::NodeRef* prev_ref = nullptr;
    for (const osmium::NodeRef& ref : nodes) {
      const std::uint32_t v = node_of(ref);
      if (prev_ref && prev_ref->ref() != ref.ref()) {
        const double m = haversine_m(prev_ref->location().lon(), prev_ref->location().lat(), ref.location().lon(),
                                     ref.location().lat());
        const double units = std::round(m * kDistanceUnitsPerMeter);
        const std::uint32_t w = units >= 0x7ffffffe ? 0x7ffffffe : static_cast<std::uint32_t>(units);
        tail.push_back(prev);
        head.push_back(v);
        weight.push_back(w);
        tail.push_back(v);
        head.push_back(prev);
        weight.push_back(w);
      }
      prev = v;
      prev_ref = &ref;
    }
  }
};

}  // namespace

WalkingGraph read_walking_graph(const std::string& path) {
  using Index = osmium::index::map::FlexMem<osmium::unsigned_object_id_type, osmium::Location>;
  Index index;
  osmium::handler::NodeLocationsForWays<Index> locations{index};
  locations.ignore_errors();
  Collector collector;
  osmium::io::Reader reader{path, osmium::osm_entity_bits::node | osmium::osm_entity_bits::way};
  osmium::apply(reader, locations, collector);
  reader.close();

  WalkingGraph graph = std::move(collector.graph);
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
