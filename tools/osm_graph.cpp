// Walking graph from an .osm.pbf through the shared reader (osm_graph_builder.h).
#include "osm_graph.h"

#include <cstring>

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

// A motorway walkers may not use (its links too: ramps meet the streets only at their ends,
// where a street crosses them) is a barrier; one a foot tag opens is a street.
std::optional<BarrierKind> barrier_kind(const osmium::TagList& tags) {
  if (tag_equals(tags["waterway"], {"river", "canal", "stream"})) return BarrierKind::waterway;
  if (tag_equals(tags["railway"], {"rail", "light_rail", "narrow_gauge"})) return BarrierKind::railway;
  if (tag_equals(tags["highway"], {"motorway", "motorway_link"}) && !is_walkable(tags)) return BarrierKind::motorway;
  return std::nullopt;
}

bool runs_at_grade(const osmium::TagList& tags) {
  const auto above_or_below = [&](const char* key) {
    const char* value = tags[key];
    return value != nullptr && std::strcmp(value, "no") != 0;
  };
  return !above_or_below("bridge") && !above_or_below("tunnel");
}

namespace {

struct Collector : osmium::handler::Handler {
  HighwayFilter filter = HighwayFilter::walkable;
  bool barriers = false;
  OsmGraphBuilder builder;
  BarrierWays barrier_ways;

  void add_barrier(const osmium::Way& way) {
    const std::optional<BarrierKind> kind = barrier_kind(way.tags());
    if (!kind) return;
    barrier_ways.kind.push_back(*kind);
    barrier_ways.at_grade.push_back(runs_at_grade(way.tags()) ? 1 : 0);
    for (const osmium::NodeRef& ref : way.nodes()) {
      const bool usable = ref.ref() >= 0 && ref.location().valid();
      barrier_ways.node_id.push_back(usable ? ref.ref() : -1);
      barrier_ways.lon.push_back(usable ? ref.location().lon() : 0);
      barrier_ways.lat.push_back(usable ? ref.location().lat() : 0);
    }
    barrier_ways.first.push_back(static_cast<std::uint32_t>(barrier_ways.node_id.size()));
  }

  bool kept(const osmium::Way& way) const {
    if (filter == HighwayFilter::all) return way.tags()["highway"] != nullptr;
    return is_walkable(way.tags()) &&
           !(filter == HighwayFilter::walkable_without_footways && tag_equals(way.tags()["highway"], {"footway"}));
  }

  void way(const osmium::Way& way) {
    if (barriers) add_barrier(way);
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

WalkingGraph read_walking_graph(const std::string& path, HighwayFilter filter, BarrierWays* barriers) {
  Collector blank;
  blank.filter = filter;
  blank.barriers = barriers != nullptr;
  Collector done;
  WalkingGraph graph = read_osm_graph(path, blank, &done);
  if (barriers != nullptr) *barriers = std::move(done.barrier_ways);
  return graph;
}

}  // namespace kesu::tools
