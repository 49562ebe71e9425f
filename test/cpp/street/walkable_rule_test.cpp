// Which OpenStreetMap ways the walking graph keeps: the default access for pedestrians (trunk
// roads included, motorways not), as the foot, motorroad and access tags change it; and which
// ways are barriers a walk may not cross at grade, read from the same tags: a road built for
// motor traffic (motorway, motorroad, trunk) exactly where the walking graph leaves it out; a
// road for through traffic in a cutting or on an embankment whatever its foot tags; never a main
// or lesser road closed to walkers elsewhere, which walkers cross where the streets meet it; and
// which tags ways must share to be one line end to end (a main line and its spur are two).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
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

TEST(WalkableRule, BarriersAreTheRoadsForMotorTrafficTheWalkingGraphLeavesOutWaterAndRail) {
  using kesu::tools::BarrierKind;
  const std::optional<BarrierKind> none;
  const std::vector<std::pair<Tags, std::optional<BarrierKind>>> cases = {
      {{{"highway", "motorway"}}, BarrierKind::motorway},
      {{{"highway", "motorway_link"}, {"foot", "no"}}, BarrierKind::motorway},
      {{{"highway", "motorway"}, {"foot", "yes"}}, none},  // a foot tag opens it: a street
      {{{"highway", "motorway"}, {"bridge", "yes"}}, BarrierKind::motorway},  // a line still; runs_at_grade says where
      {{{"highway", "trunk"}, {"motorroad", "yes"}, {"foot", "no"}}, BarrierKind::motorroad},  // RNV's B 38
      {{{"highway", "primary"}, {"motorroad", "yes"}}, BarrierKind::motorroad},
      {{{"highway", "trunk"}, {"motorroad", "yes"}, {"foot", "designated"}}, none},
      {{{"highway", "trunk"}, {"foot", "no"}}, BarrierKind::motorroad},
      {{{"highway", "trunk_link"}, {"foot", "private"}}, BarrierKind::motorroad},
      {{{"highway", "trunk"}, {"access", "no"}}, BarrierKind::motorroad},
      {{{"highway", "trunk"}}, none},  // US 41 in Terre Haute: walkers walk along it
      {{{"highway", "trunk"}, {"motorroad", "no"}}, none},
      {{{"highway", "secondary"}, {"motorroad", "yes"}, {"foot", "no"}}, BarrierKind::motorroad},
      // A main road closed to walkers, sidewalk or none (RNV's Magdeburger Straße, foot=no,
      // sidewalk=none): a roads-only extract lacks its sidewalks and crossings, which walkers use.
      {{{"highway", "secondary"}, {"foot", "no"}, {"sidewalk", "none"}}, none},
      {{{"highway", "secondary"}, {"foot", "no"}}, none},
      {{{"highway", "primary"}, {"foot", "private"}}, none},
      {{{"highway", "tertiary_link"}, {"access", "no"}}, none},
      // Lesser roads closed to walkers are crossed at grade where the streets meet them.
      {{{"highway", "service"}, {"access", "no"}, {"bus", "designated"}}, none},
      {{{"highway", "service"}, {"service", "driveway"}, {"access", "private"}}, none},
      {{{"highway", "residential"}, {"foot", "no"}}, none},
      {{{"highway", "track"}, {"access", "private"}}, none},
      {{{"highway", "construction"}, {"construction", "motorway"}}, none},
      {{{"waterway", "river"}}, BarrierKind::waterway},
      {{{"waterway", "stream"}, {"tunnel", "culvert"}}, BarrierKind::waterway},
      {{{"waterway", "ditch"}}, none},
      {{{"waterway", "riverbank"}}, none},  // an area: water_area
      {{{"natural", "water"}}, none},
      {{{"railway", "light_rail"}}, BarrierKind::railway},
      {{{"railway", "tram"}}, none},
      // A road for through traffic in a cutting or on an embankment, whatever its foot tags
      // (RNV's ramps in a cutting, foot=no, sidewalk=none; the B 38 on its embankment): walkers
      // walk along it, not across it. A lesser road or a way for walkers on one is walked along.
      {{{"highway", "secondary_link"}, {"cutting", "yes"}, {"foot", "no"}, {"sidewalk", "none"}}, BarrierKind::earthwork},
      {{{"highway", "primary"}, {"embankment", "yes"}, {"foot", "no"}}, BarrierKind::earthwork},
      {{{"highway", "secondary"}, {"embankment", "yes"}}, BarrierKind::earthwork},
      {{{"highway", "tertiary"}, {"cutting", "yes"}, {"foot", "yes"}}, BarrierKind::earthwork},
      {{{"highway", "trunk"}, {"embankment", "yes"}}, BarrierKind::earthwork},
      {{{"highway", "primary"}, {"embankment", "yes"}, {"bridge", "yes"}}, BarrierKind::earthwork},  // a line still
      {{{"highway", "motorway_link"}, {"foot", "yes"}, {"embankment", "yes"}}, BarrierKind::earthwork},
      {{{"highway", "trunk"}, {"embankment", "yes"}, {"foot", "no"}}, BarrierKind::motorroad},  // the first kind
      {{{"highway", "motorway"}, {"cutting", "yes"}}, BarrierKind::motorway},
      {{{"highway", "secondary"}, {"embankment", "no"}, {"foot", "no"}}, none},
      {{{"highway", "secondary"}, {"cutting", "left"}}, none},  // along a slope
      {{{"highway", "unclassified"}, {"embankment", "yes"}}, none},
      {{{"highway", "residential"}, {"cutting", "yes"}, {"foot", "no"}}, none},
      {{{"highway", "footway"}, {"embankment", "yes"}}, none},
      {{{"highway", "track"}, {"embankment", "yes"}}, none},
      {{{"railway", "rail"}, {"embankment", "yes"}}, BarrierKind::railway},
  };
  for (const auto& [tags, expected] : cases) {
    std::string text;
    for (const auto& [k, v] : tags) text += k + "=" + v + " ";
    const auto kind = of_way(tags, [](const osmium::TagList& t) { return kesu::tools::barrier_kind(t); });
    EXPECT_EQ(kind, expected) << text;
    // A road is a barrier only where walkers may not walk along it.
    if (kind == BarrierKind::motorway || kind == BarrierKind::motorroad) {
      EXPECT_FALSE(walkable(tags)) << text;
    }
  }
  // Which ways are one line where they meet end to end: those of one kind whose line tags agree.
  const auto line_tags = [](const Tags& tags) {
    return of_way(tags, [](const osmium::TagList& t) { return kesu::tools::barrier_line_tags(t, *kesu::tools::barrier_kind(t)); });
  };
  const std::vector<std::tuple<Tags, Tags, bool>> continuing = {
      {{{"railway", "rail"}, {"usage", "main"}}, {{"railway", "rail"}, {"usage", "main"}, {"bridge", "yes"}, {"maxspeed", "80"}}, true},
      {{{"railway", "rail"}, {"usage", "main"}}, {{"railway", "rail"}, {"service", "spur"}}, false},
      {{{"railway", "rail"}, {"service", "spur"}}, {{"railway", "rail"}, {"service", "siding"}}, false},
      {{{"railway", "rail"}, {"usage", "main"}}, {{"railway", "rail"}, {"usage", "branch"}}, false},
      {{{"railway", "rail"}}, {{"railway", "light_rail"}}, false},
      {{{"waterway", "river"}, {"name", "Neckar"}}, {{"waterway", "river"}, {"tunnel", "culvert"}}, true},
      {{{"highway", "secondary_link"}, {"cutting", "yes"}}, {{"highway", "secondary_link"}, {"cutting", "yes"}, {"foot", "no"}}, true},
      {{{"highway", "secondary"}, {"embankment", "yes"}}, {{"highway", "secondary_link"}, {"embankment", "yes"}}, false},
      {{{"highway", "motorway"}}, {{"highway", "motorway_link"}}, false},
  };
  for (const auto& [a, b, same] : continuing) {
    std::string text;
    for (const auto& [k, v] : a) text += k + "=" + v + " ";
    text += "/ ";
    for (const auto& [k, v] : b) text += k + "=" + v + " ";
    EXPECT_EQ(line_tags(a) == line_tags(b), same) << text;
  }
  const auto water = [](const Tags& tags) { return of_way(tags, [](const osmium::TagList& t) { return kesu::tools::water_area(t); }); };
  EXPECT_TRUE(water({{"natural", "water"}, {"water", "river"}}));
  EXPECT_TRUE(water({{"waterway", "riverbank"}}));
  EXPECT_FALSE(water({{"waterway", "river"}}));
  EXPECT_FALSE(water({{"natural", "wetland"}}));
}

}  // namespace
