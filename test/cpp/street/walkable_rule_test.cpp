// Which OpenStreetMap ways the walking graph keeps: the default access for pedestrians (trunk
// roads included, motorways not), as the foot, motorroad and access tags change it; and which
// ways are barriers a walk may not cross at grade, read from the same tags: a road built for
// motor traffic (motorway, motorroad, trunk) exactly where the walking graph leaves it out, and a
// main road (primary, secondary, tertiary) where it leaves it out and the road says it has no
// sidewalk (one with its sidewalks is of its road's line, barring nothing); never a lesser road.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <osmium/builder/attr.hpp>
#include <osmium/memory/buffer.hpp>
#include <osmium/osm/way.hpp>

#include "../../../tools/osm_graph.h"

namespace {

using Tags = std::vector<std::pair<std::string, std::string>>;

// The rule for a way with these tags.
template <class Rule>
auto of_way(const Tags& tags, Rule&& rule) {
  using namespace osmium::builder::attr;
  osmium::memory::Buffer buffer{1024, osmium::memory::Buffer::auto_grow::yes};
  osmium::builder::add_way(buffer, _id(1), _nodes({1, 2}), _tags(tags));
  return rule(buffer.get<osmium::Way>(0).tags());
}

bool walkable(const Tags& tags) {
  return of_way(tags, [](const osmium::TagList& t) { return kesu::tools::is_walkable(t); });
}

TEST(WalkableRule, DefaultAccessForPedestriansAsTagsChangeIt) {
  const std::vector<std::pair<Tags, bool>> cases = {
      {{{"highway", "trunk"}}, true},  // US 41 in Terre Haute: no foot tag
      {{{"highway", "trunk_link"}}, true},
      {{{"highway", "primary"}}, true},
      {{{"highway", "residential"}}, true},
      {{{"highway", "footway"}}, true},
      {{{"highway", "trunk"}, {"foot", "no"}}, false},
      {{{"highway", "primary"}, {"foot", "use_sidepath"}}, true},  // the sidepath may not be mapped
      {{{"highway", "secondary"}, {"sidewalk", "no"}}, true},  // a sidewalk tag opens and closes nothing
      {{{"highway", "secondary"}, {"foot", "no"}, {"sidewalk", "both"}}, false},
      {{{"highway", "trunk"}, {"motorroad", "yes"}}, false},
      {{{"highway", "trunk"}, {"motorroad", "yes"}, {"foot", "yes"}}, true},
      {{{"highway", "trunk_link"}, {"access", "no"}}, false},
      {{{"highway", "trunk"}, {"access", "no"}, {"foot", "permissive"}}, true},
      {{{"highway", "service"}, {"access", "private"}}, false},
      {{{"highway", "service"}, {"access", "private"}, {"foot", "designated"}}, true},
      {{{"highway", "residential"}, {"foot", "private"}}, false},
      {{{"highway", "motorway"}}, false},
      {{{"highway", "motorway_link"}}, false},
      {{{"highway", "motorway"}, {"foot", "yes"}}, true},
      {{{"highway", "motorway_link"}, {"foot", "designated"}}, true},
      {{{"highway", "motorway"}, {"access", "yes"}}, false},
      {{{"highway", "construction"}, {"foot", "yes"}}, false},
      {{{"highway", "proposed"}}, false},
      {{{"railway", "rail"}}, false},
      {{}, false},
  };
  for (const auto& [tags, expected] : cases) {
    std::string text;
    for (const auto& [k, v] : tags) text += k + "=" + v + " ";
    EXPECT_EQ(walkable(tags), expected) << text;
  }
}

TEST(WalkableRule, BarriersAreMotorRoadsAndMainRoadsWithoutSidewalkTheWalkingGraphLeavesOutWaterAndRail) {
  using kesu::tools::BarrierKind;
  const std::optional<BarrierKind> none;
  // The line a way is of, and whether it bars a walk there.
  struct Case {
    Tags tags;
    std::optional<BarrierKind> line;
    bool bars;
  };
  const std::vector<Case> cases = {
      {{{"highway", "motorway"}}, BarrierKind::motorway, true},
      {{{"highway", "motorway_link"}, {"foot", "no"}}, BarrierKind::motorway, true},
      {{{"highway", "motorway"}, {"foot", "yes"}}, none, false},  // a foot tag opens it: a street
      {{{"highway", "motorway"}, {"bridge", "yes"}}, BarrierKind::motorway, false},  // a line's way that bars nothing
      {{{"highway", "trunk"}, {"motorroad", "yes"}, {"foot", "no"}}, BarrierKind::motorroad, true},  // RNV's B 38
      {{{"highway", "primary"}, {"motorroad", "yes"}}, BarrierKind::motorroad, true},
      {{{"highway", "trunk"}, {"motorroad", "yes"}, {"foot", "designated"}}, none, false},
      {{{"highway", "trunk"}, {"foot", "no"}}, BarrierKind::motorroad, true},
      {{{"highway", "trunk_link"}, {"foot", "private"}}, BarrierKind::motorroad, true},
      {{{"highway", "trunk"}, {"access", "no"}}, BarrierKind::motorroad, true},
      {{{"highway", "trunk"}}, none, false},  // US 41 in Terre Haute: walkers walk along it
      {{{"highway", "trunk"}, {"motorroad", "no"}}, none, false},
      // A main road closed to walkers that says it has no sidewalk: RNV's Magdeburger Straße.
      {{{"highway", "secondary"}, {"foot", "no"}, {"sidewalk", "none"}, {"oneway", "yes"}}, BarrierKind::closed_road, true},
      {{{"highway", "primary"}, {"foot", "private"}, {"sidewalk", "no"}}, BarrierKind::closed_road, true},
      {{{"highway", "tertiary_link"}, {"access", "no"}, {"sidewalk:both", "none"}}, BarrierKind::closed_road, true},
      {{{"highway", "secondary_link"}, {"access", "private"}, {"sidewalk:left", "no"}, {"sidewalk:right", "none"}},
       BarrierKind::closed_road, true},
      {{{"highway", "primary"}, {"foot", "no"}, {"sidewalk", "right"}, {"sidewalk:right", "no"}}, BarrierKind::closed_road, true},
      {{{"highway", "secondary"}, {"foot", "no"}, {"sidewalk", "none"}, {"bridge", "yes"}}, BarrierKind::closed_road, false},
      // The same road with a sidewalk, drawn apart or not, or none tagged: crossed from its
      // sidewalks, it bars nothing, but a junction on it counts for its road's line.
      {{{"highway", "secondary"}, {"foot", "no"}, {"sidewalk", "separate"}}, BarrierKind::closed_road, false},
      {{{"highway", "secondary"}, {"foot", "no"}}, BarrierKind::closed_road, false},  // most of RNV's city carriageways
      {{{"highway", "secondary"}, {"foot", "no"}, {"sidewalk", "both"}}, BarrierKind::closed_road, false},
      {{{"highway", "secondary"}, {"foot", "no"}, {"sidewalk", "left"}}, BarrierKind::closed_road, false},
      {{{"highway", "secondary"}, {"foot", "no"}, {"sidewalk", "right"}}, BarrierKind::closed_road, false},
      {{{"highway", "primary"}, {"access", "private"}, {"sidewalk:both", "separate"}}, BarrierKind::closed_road, false},
      {{{"highway", "primary"}, {"foot", "no"}, {"sidewalk:left", "no"}}, BarrierKind::closed_road, false},  // the right side unsaid
      {{{"highway", "tertiary"}, {"foot", "no"}, {"sidewalk", "no"}, {"sidewalk:both", "separate"}}, BarrierKind::closed_road, false},
      {{{"highway", "secondary"}, {"foot", "no"}, {"sidewalk", "none"}, {"sidewalk:right", "separate"}}, BarrierKind::closed_road, false},
      // Open to walkers, with no sidewalk or not: a street.
      {{{"highway", "primary"}, {"access", "no"}, {"foot", "yes"}, {"sidewalk", "none"}}, none, false},
      {{{"highway", "tertiary"}, {"foot", "use_sidepath"}, {"sidewalk", "no"}}, none, false},
      {{{"highway", "secondary"}, {"sidewalk", "none"}}, none, false},
      // A motorroad or a trunk road closed to walkers bars with a sidewalk or without.
      {{{"highway", "secondary"}, {"motorroad", "yes"}, {"foot", "no"}, {"sidewalk", "separate"}}, BarrierKind::motorroad, true},
      {{{"highway", "trunk"}, {"foot", "no"}, {"sidewalk", "none"}}, BarrierKind::motorroad, true},
      // Lesser roads closed to walkers are crossed at grade where the streets meet them, sidewalk or none.
      {{{"highway", "service"}, {"access", "no"}, {"bus", "designated"}}, none, false},
      {{{"highway", "service"}, {"service", "driveway"}, {"access", "private"}, {"sidewalk", "no"}}, none, false},
      {{{"highway", "residential"}, {"foot", "no"}, {"sidewalk", "none"}}, none, false},
      {{{"highway", "unclassified"}, {"access", "private"}, {"sidewalk:both", "no"}}, none, false},
      {{{"highway", "track"}, {"access", "private"}}, none, false},
      {{{"highway", "construction"}, {"construction", "motorway"}}, none, false},
      {{{"waterway", "river"}}, BarrierKind::waterway, true},
      {{{"waterway", "stream"}, {"tunnel", "culvert"}}, BarrierKind::waterway, false},
      {{{"waterway", "ditch"}}, none, false},
      {{{"waterway", "riverbank"}}, none, false},  // an area: water_area
      {{{"natural", "water"}}, none, false},
      {{{"railway", "light_rail"}}, BarrierKind::railway, true},
      {{{"railway", "tram"}}, none, false},
  };
  for (const auto& [tags, line, bars] : cases) {
    std::string text;
    for (const auto& [k, v] : tags) text += k + "=" + v + " ";
    const auto kind = of_way(tags, [](const osmium::TagList& t) { return kesu::tools::barrier_kind(t); });
    EXPECT_EQ(kind, line) << text;
    EXPECT_EQ(of_way(tags, [](const osmium::TagList& t) { return kesu::tools::bars_at_grade(t); }), bars) << text;
    // A road is a barrier's way only where walkers may not walk along it.
    if (kind == BarrierKind::motorway || kind == BarrierKind::motorroad || kind == BarrierKind::closed_road) {
      EXPECT_FALSE(walkable(tags)) << text;
    }
  }
  const auto water = [](const Tags& tags) { return of_way(tags, [](const osmium::TagList& t) { return kesu::tools::water_area(t); }); };
  EXPECT_TRUE(water({{"natural", "water"}, {"water", "river"}}));
  EXPECT_TRUE(water({{"waterway", "riverbank"}}));
  EXPECT_FALSE(water({{"waterway", "river"}}));
  EXPECT_FALSE(water({{"natural", "wetland"}}));
}

}  // namespace
