// Walking graph from an .osm.pbf: one pass with node locations kept in a flexible index.
#include "osm_graph.h"

#include "osm_graph_builder.h"

namespace kesu::tools {

// Ways that are not roads (yet, or any longer), raceways, guideways and platforms are left out
// whatever their tags.
bool is_walkable(const osmium::TagList& tags) {
  const char* highway = tags["highway"];
  if (highway == nullptr || tag_equals(highway, {"construction", "proposed", "raceway", "abandoned", "bus_guideway",
                                                 "platform"})) {
    return false;
  }
  const char* foot = tags["foot"];
  if (tag_equals(foot, {"no", "private"})) return false;
  if (tag_equals(foot, {"yes", "designated", "permissive"})) return true;
  return !(tag_equals(highway, {"motorway", "motorway_link"}) || tag_equals(tags["motorroad"], {"yes"}) ||
           tag_equals(tags["access"], {"no", "private"}));
}

namespace {

struct Collector : osmium::handler::Handler {
  HighwayFilter filter = HighwayFilter::walkable;
  OsmGraphBuilder builder;
  std::size_t unlocated_ways = 0;  // kept ways skipped for a node without a location

  bool kept(const osmium::Way& way) const {
    if (filter == HighwayFilter::all) return way.tags()["highway"] != nullptr;
    return is_walkable(way.tags()) &&
           !(filter == HighwayFilter::walkable_without_footways && tag_equals(way.tags()["highway"], {"footway"}));
  }

  void way(const osmium::Way& way) {
    if (!kept(way)) {
      return;
    }
    if (!all_located(way.nodes())) {
      ++unlocated_ways;
      return;
    }
    std::uint32_t prev = 0;
    const osmium::NodeRef* prev_ref = nullptr;
    for (const osmium::NodeRef& ref : way.nodes()) {
      const std::uint32_t v = builder.node_of(ref);
      if (prev_ref && prev_ref->ref() != ref.ref()) {
        const std::uint32_t w = arc_weight(segment_m(prev_ref->location(), ref.location()) * kDistanceUnitsPerMeter);
        builder.add_arc(prev, v, w);
        builder.add_arc(v, prev, w);
      }
      prev = v;
      prev_ref = &ref;
    }
  }
};

}  // namespace

WalkingGraph read_walking_graph(const std::string& path, HighwayFilter filter) {
  Collector collector;
  collector.filter = filter;
  read_ways_with_locations(path, collector);
  if (collector.unlocated_ways > 0) {
    // Ways before their nodes (an unsorted file): read the locations first, then the ways.
    Collector again;
    again.filter = filter;
    read_ways_with_locations_two_pass(path, again);
    return std::move(again.builder).finish();
  }
  return std::move(collector.builder).finish();
}

}  // namespace kesu::tools
