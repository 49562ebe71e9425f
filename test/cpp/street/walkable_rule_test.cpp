// Which OpenStreetMap ways the walking graph keeps: the default access for pedestrians (trunk
// roads included, motorways not), as the foot, motorroad and access tags change it.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <osmium/builder/attr.hpp>
#include <osmium/memory/buffer.hpp>
#include <osmium/osm/way.hpp>

#include "../../../tools/osm_graph.h"

namespace {

using Tags = std::vector<std::pair<std::string, std::string>>;

bool walkable(const Tags& tags) {
  using namespace osmium::builder::attr;
  osmium::memory::Buffer buffer{1024, osmium::memory::Buffer::auto_grow::yes};
  osmium::builder::add_way(buffer, _id(1), _nodes({1, 2}), _tags(tags));
  return kesu::tools::is_walkable(buffer.get<osmium::Way>(0).tags());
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

}  // namespace
