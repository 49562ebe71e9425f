// Walking graph from an .osm.pbf through the shared reader (osm_graph_builder.h).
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

  bool kept(const osmium::Way& way) const {
    if (filter == HighwayFilter::all) return way.tags()["highway"] != nullptr;
    return is_walkable(way.tags()) &&
           !(filter == HighwayFilter::walkable_without_footways && tag_equals(way.tags()["highway"], {"footway"}));
  }

  void way(const osmium::Way& way) {
    if (!kept(way)) {
      return;
    }
    builder.add_way(way.nodes(), [&](std::uint32_t u, std::uint32_t v, double metres) {
      const std::uint32_t w = arc_weight(metres * kDistanceUnitsPerMeter);
      builder.add_arc(u, v, w);
      builder.add_arc(v, u, w);
    });
  }
};

}  // namespace

WalkingGraph read_walking_graph(const std::string& path, HighwayFilter filter) {
  Collector blank;
  blank.filter = filter;
  return read_osm_graph(path, blank);
}

}  // namespace kesu::tools
