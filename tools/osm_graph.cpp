// Walking graph from an .osm.pbf through the shared reader (osm_graph_builder.h).
#include "osm_graph.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>

#include "osm_graph_builder.h"

namespace kesu::tools {

namespace {

// What a highway way is to a walker: no road (none at all, or not one yet or any longer, a
// raceway, a guideway, a platform), a road open to walkers, or one closed to them.
enum class FootAccess { no_road, open, closed };

FootAccess foot_access(const osmium::TagList& tags) {
  const char* highway = tags["highway"];
  if (highway == nullptr || tag_equals(highway, {"construction", "proposed", "raceway", "abandoned", "bus_guideway",
                                                 "platform"})) {
    return FootAccess::no_road;
  }
  const char* foot = tags["foot"];
  if (tag_equals(foot, {"no", "private"})) return FootAccess::closed;
  if (tag_equals(foot, {"yes", "designated", "permissive"})) return FootAccess::open;
  const bool closed = tag_equals(highway, {"motorway", "motorway_link"}) || tag_equals(tags["motorroad"], {"yes"}) ||
                      tag_equals(tags["access"], {"no", "private"});
  return closed ? FootAccess::closed : FootAccess::open;
}

}  // namespace

bool is_walkable(const osmium::TagList& tags) { return foot_access(tags) == FootAccess::open; }

// A road walkers may not use that is built for motor traffic alone (a motorway and its links,
// whose ramps meet the streets only at their ends, where a street crosses them; a motorroad; a
// trunk road closed to walkers) is a barrier; one a foot tag opens is a street, and an ordinary
// road closed to walkers is crossed where the streets meet it, as a walker crosses it. A road
// for through traffic in a cutting or on an embankment is one whatever its foot tags: its
// sidewalks, where it has any, run along it, and nothing but another way crosses it.
std::optional<BarrierKind> barrier_kind(const osmium::TagList& tags) {
  if (tag_equals(tags["waterway"], {"river", "canal", "stream"})) return BarrierKind::waterway;
  if (tag_equals(tags["railway"], {"rail", "light_rail", "narrow_gauge"})) return BarrierKind::railway;
  const char* highway = tags["highway"];
  if (foot_access(tags) == FootAccess::closed) {
    if (tag_equals(highway, {"motorway", "motorway_link"})) return BarrierKind::motorway;
    if (tag_equals(tags["motorroad"], {"yes"}) || tag_equals(highway, {"trunk", "trunk_link"})) return BarrierKind::motorroad;
  }
  const bool through_road = tag_equals(highway, {"motorway", "motorway_link", "trunk", "trunk_link", "primary", "primary_link", "secondary",
                                                 "secondary_link", "tertiary", "tertiary_link"});
  if (through_road && (tag_equals(tags["cutting"], {"yes"}) || tag_equals(tags["embankment"], {"yes"}))) return BarrierKind::earthwork;
  return std::nullopt;
}

std::string barrier_line_tags(const osmium::TagList& tags, BarrierKind kind) {
  const auto value = [&](const char* key) {
    const char* v = tags[key];
    return std::string(v == nullptr ? "" : v);
  };
  switch (kind) {
    case BarrierKind::waterway:
      return "waterway=" + value("waterway");
    case BarrierKind::railway:
      return "railway=" + value("railway") + ";service=" + value("service") + ";usage=" + value("usage");
    case BarrierKind::water:
      return {};
    default:
      return "highway=" + value("highway");
  }
}

bool water_area(const osmium::TagList& tags) {
  return tag_equals(tags["natural"], {"water"}) || tag_equals(tags["waterway"], {"riverbank"});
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
  // The water areas: the barrier way of each way gathered as one, by its id; the ways of each
  // water multipolygon, and whether it runs at grade; the ways they name that are not gathered
  // yet, with the first multipolygon naming each.
  std::unordered_map<std::int64_t, std::uint32_t> water_way;
  std::vector<std::vector<std::int64_t>> multipolygons;
  std::vector<std::uint8_t> multipolygon_at_grade;
  std::unordered_map<std::int64_t, std::uint32_t> wanted;
  // The barrier_line_tags met, numbered.
  std::unordered_map<std::string, std::uint32_t> line_tags;

  void add_barrier(const osmium::Way& way, BarrierKind kind, bool at_grade) {
    barrier_ways.kind.push_back(kind);
    barrier_ways.at_grade.push_back(at_grade ? 1 : 0);
    const std::string tags = barrier_line_tags(way.tags(), kind);
    barrier_ways.line_tags.push_back(line_tags.emplace(tags, static_cast<std::uint32_t>(line_tags.size())).first->second);
    for (const osmium::NodeRef& ref : way.nodes()) {
      const bool usable = ref.ref() >= 0 && ref.location().valid();
      barrier_ways.node_id.push_back(usable ? ref.ref() : -1);
      barrier_ways.lon.push_back(usable ? ref.location().lon() : 0);
      barrier_ways.lat.push_back(usable ? ref.location().lat() : 0);
    }
    barrier_ways.first.push_back(static_cast<std::uint32_t>(barrier_ways.node_id.size()));
  }

  void add_water(const osmium::Way& way, bool at_grade) {
    water_way.emplace(way.id(), static_cast<std::uint32_t>(barrier_ways.kind.size()));
    add_barrier(way, BarrierKind::water, at_grade);
  }

  // A way of a water multipolygon that is no water area of its own, once.
  void way_again(const osmium::Way& way) {
    const auto it = wanted.find(way.id());
    if (it != wanted.end() && !water_way.contains(way.id())) add_water(way, multipolygon_at_grade[it->second] != 0);
  }

  void add_barriers(const osmium::Way& way) {
    const osmium::TagList& tags = way.tags();
    if (const std::optional<BarrierKind> kind = barrier_kind(tags)) add_barrier(way, *kind, runs_at_grade(tags));
    if (water_area(tags) && way.nodes().size() >= 4 && way.is_closed()) {
      add_water(way, runs_at_grade(tags));
    } else {
      way_again(way);
    }
    if (is_walkable(tags) && !runs_at_grade(tags)) {
      const osmium::WayNodeList& nodes = way.nodes();
      for (std::size_t i = 0; i + 1 < nodes.size(); ++i) {
        const osmium::NodeRef &a = nodes[i], &b = nodes[i + 1];
        if (a.ref() < 0 || b.ref() < 0 || !a.location().valid() || !b.location().valid()) continue;
        barrier_ways.raised.insert(barrier_ways.raised.end(), {a.location().lon(), a.location().lat(), b.location().lon(), b.location().lat()});
      }
    }
  }

  bool kept(const osmium::Way& way) const {
    if (filter == HighwayFilter::all) return way.tags()["highway"] != nullptr;
    return is_walkable(way.tags()) &&
           !(filter == HighwayFilter::walkable_without_footways && tag_equals(way.tags()["highway"], {"footway"}));
  }

  void way(const osmium::Way& way) {
    if (barriers) add_barriers(way);
    if (!kept(way)) {
      return;
    }
    builder.add_way(way.nodes(), [&](std::uint32_t u, std::uint32_t v, double metres) {
      const std::uint32_t w = arc_weight(metres * kDistanceUnitsPerMeter);
      builder.add_arc(u, v, w);
      builder.add_arc(v, u, w);
    });
  }

  // A water multipolygon: its ways, outer and inner alike (a walk from the shore to an island in
  // a lake crosses the water between them).
  void relation(const osmium::Relation& relation) {
    if (!barriers || !tag_equals(relation.tags()["type"], {"multipolygon"}) || !water_area(relation.tags())) return;
    const auto index = static_cast<std::uint32_t>(multipolygons.size());
    multipolygons.emplace_back();
    multipolygon_at_grade.push_back(runs_at_grade(relation.tags()) ? 1 : 0);
    for (const osmium::RelationMember& member : relation.members()) {
      if (member.type() != osmium::item_type::way) continue;
      multipolygons.back().push_back(member.ref());
      if (!water_way.contains(member.ref())) wanted.emplace(member.ref(), index);
    }
  }

  bool reads_relations() const { return barriers; }

  // Whether a multipolygon names a way that was read before it (a sorted file's relations come
  // after its ways), to be gathered in one more read of the ways.
  bool wants_ways_again() const {
    return std::any_of(wanted.begin(), wanted.end(), [&](const auto& entry) { return !water_way.contains(entry.first); });
  }

  // The ways of each water multipolygon paired as one line.
  void join_multipolygons() {
    for (const std::vector<std::int64_t>& ways : multipolygons) {
      std::optional<std::uint32_t> previous;
      for (const std::int64_t id : ways) {
        const auto it = water_way.find(id);
        if (it == water_way.end()) continue;  // not in the extract
        if (previous && *previous != it->second) barrier_ways.same_line.push_back({*previous, it->second});
        previous = it->second;
      }
    }
  }
};

}  // namespace

WalkingGraph read_walking_graph(const std::string& path, HighwayFilter filter, BarrierWays* barriers) {
  Collector blank;
  blank.filter = filter;
  blank.barriers = barriers != nullptr;
  Collector done;
  WalkingGraph graph = read_osm_graph(path, blank, &done);
  if (barriers != nullptr) {
    done.join_multipolygons();
    *barriers = std::move(done.barrier_ways);
  }
  return graph;
}

}  // namespace kesu::tools
