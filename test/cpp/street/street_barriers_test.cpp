// Barriers in the snapshot tool: the check of a straight walk, a walk across between stops or a
// walkway, against a brute-force pass over every segment and crossing (at several latitudes, 2 km
// from either pole and across the antimeridian among them), and against the preparation's own
// check of its walks across, run by node on the file the tool writes; a walk across many lines on
// one spot, and walkable ways that would look at too many segments; the lines and crossings read
// from barrier ways and a walking graph (a line one track end to end, not the spurs and branches
// joined to it; a way that touches a line crossing it only where it goes on to the other side, a
// water area crossed in and out, over a bridge alone); a road on an embankment barring the
// walkways across it alone, not those that end on it nor the walks across; a walkway let
// across a line only by a crossing at grade beside each point where it meets it, not beside a
// bridge (RNV's ramp bridge over the B 36, a stop's street); and the pruning of street islands
// with a stop: an island beyond the walkways' reach is joined within the snapping limit, or kept
// as it is where no walkway joins it, never left out, and no walkway crosses a barrier; and a
// network of stops apart from the city's streets joined to them within 80 m, unless a barrier lies
// between, whatever island lies between.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "../../../tools/street_barriers.h"
#include "../../../tools/street_islands.h"
#include "street_fixture.h"

namespace {

using kesu::tools::BarrierCheck;
using kesu::tools::BarrierKind;
using kesu::tools::StreetBarriers;
using kesu::tools::StreetGraphInput;

constexpr double kSphereMetresPerDegree = 6371008.8 * (3.14159265358979323846 / 180);

// The point `x` metres east and `y` north of (lon, lat), its longitude in -180 to 180.
std::array<double, 2> east_north(double lon, double lat, double x, double y) {
  double out = lon + x / (kSphereMetresPerDegree * std::cos(lat * 3.14159265358979323846 / 180));
  if (out >= 180) out -= 360;
  return {out, lat + y / kSphereMetresPerDegree};
}

// The longitude halfway from lon_a to lon_b the short way round, in -180 to 180.
double middle_lon(double lon_a, double lon_b) {
  double east = lon_b - lon_a;
  east = east >= 180 ? east - 360 : east < -180 ? east + 360 : east;
  const double middle = lon_a + east / 2;
  return middle >= 180 ? middle - 360 : middle < -180 ? middle + 360 : middle;
}

// Streets laid out in metres east and north of (lon, lat).
struct Streets {
  double lon, lat;
  StreetGraphInput g;
  std::uint32_t node(double x, double y) {
    const auto p = east_north(lon, lat, x, y);
    g.lon.push_back(p[0]);
    g.lat.push_back(p[1]);
    return static_cast<std::uint32_t>(g.lon.size() - 1);
  }
  void two_way(std::uint32_t a, std::uint32_t b) {
    const double m = kesu::tools::great_circle_m(g.lon[a], g.lat[a], g.lon[b], g.lat[b]);
    g.edges.push_back({a, b, m, -1});
    g.edges.push_back({b, a, m, -1});
  }
  // Two-way edges from each of `nodes` to the next.
  void chain(const std::vector<std::uint32_t>& nodes) {
    for (std::size_t i = 1; i < nodes.size(); ++i) two_way(nodes[i - 1], nodes[i]);
  }
  // A node at the point of node position `k` of barrier ways (a level crossing, a ford).
  std::uint32_t at_barrier_node(const kesu::tools::BarrierWays& ways, std::uint32_t k) {
    const std::uint32_t u = node(0, 0);
    g.lon[u] = ways.lon[k], g.lat[u] = ways.lat[k];
    return u;
  }
};

// The rule by brute force: every segment the walk meets (touching included; a water area's only
// where the walk meets its line at two points or more, in and out) bars it unless a crossing of
// its line lies within 25 m of the walk (for a walkway, one at grade within 25 m of each point
// where it meets the line); an earthwork bars a walkway alone, but where it meets it within
// 0.1 m of its ends.
std::optional<BarrierKind> brute_force_barred(const StreetBarriers& b, double lon_a, double lat_a, double lon_b, double lat_b,
                                              bool walkway = false) {
  const double kx = std::cos((lat_a + lat_b) / 2 * 3.14159265358979323846 / 180) * kSphereMetresPerDegree;
  const auto xy = [&](double lon, double lat) {
    double d = lon - lon_a;
    d = d >= 180 ? d - 360 : d < -180 ? d + 360 : d;
    return std::array<double, 2>{d * kx, (lat - lat_a) * kSphereMetresPerDegree};
  };
  const auto area = [](std::array<double, 2> p, std::array<double, 2> q, std::array<double, 2> r) {
    return (q[0] - p[0]) * (r[1] - p[1]) - (q[1] - p[1]) * (r[0] - p[0]);
  };
  const auto side = [&](std::array<double, 2> p, std::array<double, 2> q, std::array<double, 2> r) {
    const double c = area(p, q, r);
    return c > 0 ? 1 : c < 0 ? -1 : 0;
  };
  const auto between = [](std::array<double, 2> p, std::array<double, 2> q, std::array<double, 2> r) {
    return r[0] >= std::min(p[0], q[0]) && r[0] <= std::max(p[0], q[0]) && r[1] >= std::min(p[1], q[1]) && r[1] <= std::max(p[1], q[1]);
  };
  const std::array<double, 2> a = xy(lon_a, lat_a), z = xy(lon_b, lat_b);
  std::vector<std::vector<std::array<double, 2>>> met(b.line_kind.size());  // per line, where the walk meets it
  for (std::size_t k = 0; k < b.segment_line.size(); ++k) {
    const auto r = xy(b.segments[4 * k], b.segments[4 * k + 1]), s = xy(b.segments[4 * k + 2], b.segments[4 * k + 3]);
    const int d1 = side(a, z, r), d2 = side(a, z, s), d3 = side(r, s, a), d4 = side(r, s, z);
    std::optional<std::array<double, 2>> point;
    if (d1 * d2 < 0 && d3 * d4 < 0) {
      const double t = area(r, s, a) / (area(r, s, a) - area(r, s, z));
      point = std::array<double, 2>{a[0] + t * (z[0] - a[0]), a[1] + t * (z[1] - a[1])};
    } else if (d1 == 0 && between(a, z, r)) {
      point = r;
    } else if (d2 == 0 && between(a, z, s)) {
      point = s;
    } else if (d3 == 0 && between(r, s, a)) {
      point = a;
    } else if (d4 == 0 && between(r, s, z)) {
      point = z;
    }
    // A walkway that meets an earthwork within 0.1 m of one of its ends ends on the road.
    const bool on_the_road = walkway && point && b.line_kind[b.segment_line[k]] == BarrierKind::earthwork &&
                             (std::hypot((*point)[0] - a[0], (*point)[1] - a[1]) < 0.1 || std::hypot((*point)[0] - z[0], (*point)[1] - z[1]) < 0.1);
    if (point && !on_the_road) met[b.segment_line[k]].push_back(*point);
  }
  std::optional<BarrierKind> kind;
  for (std::uint32_t line = 0; line < met.size(); ++line) {
    std::size_t distinct = 0;
    for (std::size_t i = 0; i < met[line].size(); ++i) {
      const auto& p = met[line][i];
      distinct += std::all_of(met[line].begin(), met[line].begin() + static_cast<std::ptrdiff_t>(i),
                              [&](const auto& o) { return std::hypot(o[0] - p[0], o[1] - p[1]) >= 0.01; });
    }
    if (distinct == 0 || (b.line_kind[line] == BarrierKind::water && distinct < 2)) continue;
    if (!walkway && b.line_kind[line] == BarrierKind::earthwork) continue;  // it bars walkways alone
    bool bridged = false;
    for (std::size_t c = 0; c < b.crossing_line.size() && !bridged && !walkway; ++c) {
      if (b.crossing_line[c] != line) continue;
      const auto p = xy(b.crossings[2 * c], b.crossings[2 * c + 1]);
      const double dx = z[0] - a[0], dy = z[1] - a[1], length = dx * dx + dy * dy;
      const double t = length > 0 ? std::clamp(((p[0] - a[0]) * dx + (p[1] - a[1]) * dy) / length, 0.0, 1.0) : 0;
      bridged = std::hypot(a[0] + t * dx - p[0], a[1] + t * dy - p[1]) <= kesu::tools::kBarrierCrossingMetres;
    }
    if (walkway) {
      bridged = std::all_of(met[line].begin(), met[line].end(), [&](const auto& point) {
        for (std::size_t c = 0; c < b.crossing_line.size(); ++c) {
          if (b.crossing_line[c] != line || !b.crossing_at_grade[c]) continue;
          const auto p = xy(b.crossings[2 * c], b.crossings[2 * c + 1]);
          if (std::hypot(p[0] - point[0], p[1] - point[1]) <= kesu::tools::kBarrierCrossingMetres) return true;
        }
        return false;
      });
    }
    const BarrierKind line_kind = b.line_kind[line];
    if (!bridged && (!kind || line_kind < *kind)) kind = line_kind;
  }
  return kind;
}

// Ten lines of three segments each (the first up to 900 m, the others up to 150 m) within 300 m
// of (lon, lat), a crossing of each line on or up to 30 m beside each segment, every other one at
// grade; each kind of line in turn, water areas among them (whose lines a walk crosses by meeting
// them twice).
StreetBarriers random_barriers(std::mt19937_64& rng, double lon, double lat) {
  std::uniform_real_distribution<double> unit(0, 1);
  StreetBarriers b;
  for (std::uint32_t line = 0; line < 10; ++line) {
    b.line_kind.push_back(static_cast<BarrierKind>(line % kesu::tools::kBarrierKinds));
    double x = (unit(rng) - 0.5) * 600, y = (unit(rng) - 0.5) * 600;
    for (int k = 0; k < 3; ++k) {
      const double length = 5 + unit(rng) * (k == 0 ? 900 : 150), angle = unit(rng) * 6.283185307179586;
      const double tx = x + std::cos(angle) * length, ty = y + std::sin(angle) * length;
      const auto from = east_north(lon, lat, x, y), to = east_north(lon, lat, tx, ty);
      b.segments.insert(b.segments.end(), {from[0], from[1], to[0], to[1]});
      b.segment_line.push_back(line);
      const double f = unit(rng), off = unit(rng) < 0.5 ? 0 : 60;
      const auto c = east_north(lon, lat, x + f * (tx - x) + (unit(rng) - 0.5) * off, y + f * (ty - y) + (unit(rng) - 0.5) * off);
      b.crossings.insert(b.crossings.end(), {c[0], c[1]});
      b.crossing_line.push_back(line);
      b.crossing_at_grade.push_back((line + k) % 2);
      x = tx, y = ty;
    }
  }
  return b;
}

// A walk of up to 200 m within 350 m of (lon, lat): lon, lat of one end, of the other.
std::array<double, 4> random_walk(std::mt19937_64& rng, double lon, double lat) {
  std::uniform_real_distribution<double> unit(0, 1);
  const double x = (unit(rng) - 0.5) * 700, y = (unit(rng) - 0.5) * 700, length = unit(rng) * 200, angle = unit(rng) * 6.283185307179586;
  const auto from = east_north(lon, lat, x, y), to = east_north(lon, lat, x + std::cos(angle) * length, y + std::sin(angle) * length);
  return {from[0], from[1], to[0], to[1]};
}

TEST(StreetBarriers, TheCheckOfAWalkAgreesWithABruteForcePassAtEveryLatitude) {
  std::mt19937_64 rng(91);
  int barred = 0, bridged = 0, beside_a_bridge = 0;
  for (const auto [lon, lat] : {std::array<double, 2>{8.47, 49.48}, {179.999, -17.8}, {-120.3, 0.0}, {30.0, 78.2}, {-0.001, -63.0}, {45.0, 89.98}, {-179.9995, -89.98}}) {
    const StreetBarriers b = random_barriers(rng, lon, lat);
    const BarrierCheck check(b);
    for (int w = 0; w < 400; ++w) {
      const auto [lon_a, lat_a, lon_b, lat_b] = random_walk(rng, lon, lat);
      const std::optional<BarrierKind> expected = brute_force_barred(b, lon_a, lat_a, lon_b, lat_b);
      ASSERT_EQ(check.barred(lon_a, lat_a, lon_b, lat_b), expected) << lon << ", " << lat << ": walk " << w;
      const std::optional<BarrierKind> walkway = brute_force_barred(b, lon_a, lat_a, lon_b, lat_b, true);
      ASSERT_EQ(check.barred(lon_a, lat_a, lon_b, lat_b, kesu::tools::CrossingsBeside::at_grade), walkway) << lon << ", " << lat << ": walkway " << w;
      if (walkway && !expected) ++beside_a_bridge;
      if (expected) ++barred;
      StreetBarriers open = b;
      open.crossings.clear(), open.crossing_line.clear(), open.crossing_at_grade.clear();
      if (!expected && brute_force_barred(open, lon_a, lat_a, lon_b, lat_b)) ++bridged;
    }
    // Walkways that end in the middle of a segment, as one to the nearest point of a street on an
    // embankment does.
    for (std::size_t k = 0; k < b.segment_line.size(); ++k) {
      const double* s = &b.segments[4 * k];
      const auto [lon_a, lat_a, lon_b, lat_b] = random_walk(rng, lon, lat);
      const double mid_lon = middle_lon(s[0], s[2]), mid_lat = (s[1] + s[3]) / 2;
      ASSERT_EQ(check.barred(lon_a, lat_a, mid_lon, mid_lat, kesu::tools::CrossingsBeside::at_grade),
                brute_force_barred(b, lon_a, lat_a, mid_lon, mid_lat, true))
          << lon << ", " << lat << ": walkway to the middle of segment " << k;
    }
  }
  EXPECT_GT(barred, 200);
  EXPECT_GT(bridged, 50);
  EXPECT_GT(beside_a_bridge, 20);  // walks a crossing over or under the line lets across, not walkways
}

// The preparation's check of its walks across (barrierCheck of tools/lib/street-barriers.js), run
// by node on barriers as barriers_json writes them: the kinds it gives the walks `walks` (lon,
// lat, lon, lat each) of each set, in order, as a walk across and as a walkway, or what the
// preparation's reading of the file threw; none where node or the script is missing.
std::optional<nlohmann::json> preparations_check(const std::vector<StreetBarriers>& sets,
                                                 const std::vector<std::vector<std::array<double, 4>>>& walks) {
  namespace fs = std::filesystem;
  const fs::path script = fs::absolute(fs::path(__FILE__).parent_path() / "../../../tools/lib/street-barriers.js").lexically_normal();
  if (!fs::exists(script) || std::system("node --version > /dev/null 2>&1") != 0) return std::nullopt;
  const kesu::street::testing::TempDir dir("barrier-check");
  nlohmann::json runs = nlohmann::json::array();
  for (std::size_t k = 0; k < sets.size(); ++k) {
    const std::string file = dir.file("barriers-" + std::to_string(k) + ".json");
    kesu::street::testing::write_file(file, kesu::tools::barriers_json(sets[k]));
    nlohmann::json ends = nlohmann::json::array();
    for (const auto& walk : walks[k]) ends.push_back(walk);
    runs.push_back({{"file", file}, {"walks", ends}});
  }
  kesu::street::testing::write_file(dir.file("runs.json"), runs.dump());
  kesu::street::testing::write_file(dir.file("check.js"), R"(
const fs = require('fs');
const [script, runs, answers] = process.argv.slice(2);
const { readBarriers, barrierCheck } = require(script);
fs.writeFileSync(answers, JSON.stringify(JSON.parse(fs.readFileSync(runs, 'utf8')).map(({ file, walks }) => {
  try {
    const [check, walkways] = [{}, { atGradeOnly: true }].map((options) => barrierCheck(readBarriers(file), options));
    return walks.map((walk) => [check(...walk), walkways(...walk)]);
  } catch (error) {
    return error.message.replace(file, '<file>');
  }
})));
)");
  const std::string command = "node '" + dir.file("check.js") + "' '" + script.string() + "' '" + dir.file("runs.json") + "' '" +
                              dir.file("answers.json") + "'";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream in(dir.file("answers.json"));
  return nlohmann::json::parse(in, nullptr, false);
}

// The tool's check and the preparation's are one rule, for a walk across between stops and for a
// walkway alike: on seeded random barriers about six points (across the antimeridian and 2 km
// from a pole among them), the same answers for each walk, random ones and those that touch a
// barrier exactly (from a segment's end, along a whole segment, none long at a segment's end,
// from a crossing, to the middle of a segment) or start half a metre beside its middle and go
// across it; and a file of segments the tool would file under too many cells refused by both.
TEST(StreetBarriers, TheToolsCheckAndThePreparationsAgreeOnEveryWalk) {
  std::mt19937_64 rng(92);
  std::uniform_int_distribution<std::size_t> pick(0, 29);
  std::vector<StreetBarriers> sets;
  std::vector<std::vector<std::array<double, 4>>> walks;
  for (const auto [lon, lat] : {std::array<double, 2>{8.47, 49.48}, {179.999, -17.8}, {-120.3, 0.0}, {30.0, 78.2}, {-0.001, -63.0}, {45.0, 89.98}}) {
    sets.push_back(random_barriers(rng, lon, lat));
    const StreetBarriers& b = sets.back();
    walks.emplace_back();
    for (int w = 0; w < 400; ++w) walks.back().push_back(random_walk(rng, lon, lat));
    for (int w = 0; w < 40; ++w) {
      const double* s = &b.segments[4 * pick(rng)];
      const double* c = &b.crossings[2 * pick(rng)];
      const auto [lon_a, lat_a, lon_b, lat_b] = random_walk(rng, lon, lat);
      walks.back().push_back({s[0], s[1], lon_b, lat_b});
      walks.back().push_back({lon_a, lat_a, s[2], s[3]});
      walks.back().push_back({s[0], s[1], s[2], s[3]});
      walks.back().push_back({s[2], s[3], s[2], s[3]});
      walks.back().push_back({c[0], c[1], lon_b, lat_b});
      walks.back().push_back({lon_a, lat_a, middle_lon(s[0], s[2]), (s[1] + s[3]) / 2});  // ends along a segment
      // From half a metre north of a segment's middle 30 m south, across it.
      const auto beside = east_north(middle_lon(s[0], s[2]), (s[1] + s[3]) / 2, 0, 0.5);
      walks.back().push_back({beside[0], beside[1], beside[0], beside[1] - 30 / kSphereMetresPerDegree});
    }
  }
  // Six segments from pole to pole.
  StreetBarriers poles;
  poles.line_kind = {BarrierKind::waterway};
  for (int k = 0; k < 6; ++k) poles.segments.insert(poles.segments.end(), {-170, -80, 10, 80}), poles.segment_line.push_back(0);
  EXPECT_THROW(BarrierCheck{poles}, std::invalid_argument);
  sets.push_back(poles);
  walks.emplace_back();

  const std::optional<nlohmann::json> answers = preparations_check(sets, walks);
  if (!answers) GTEST_SKIP() << "no node on the PATH, or no tools/lib/street-barriers.js beside the tests";
  ASSERT_TRUE(answers->is_array() && answers->size() == sets.size()) << answers->dump().substr(0, 500);
  int barred = 0, touching = 0, bridged_beside = 0;
  for (std::size_t k = 0; k + 1 < sets.size(); ++k) {
    const BarrierCheck check(sets[k]);
    ASSERT_TRUE((*answers)[k].is_array()) << (*answers)[k].dump();
    const auto name = [](std::optional<BarrierKind> kind) {
      return kind ? nlohmann::json(kesu::tools::kBarrierKindNames[static_cast<std::size_t>(*kind)]) : nlohmann::json();
    };
    for (std::size_t w = 0; w < walks[k].size(); ++w) {
      const auto [lon_a, lat_a, lon_b, lat_b] = walks[k][w];
      const std::optional<BarrierKind> kind = check.barred(lon_a, lat_a, lon_b, lat_b);
      const std::optional<BarrierKind> walkway = check.barred(lon_a, lat_a, lon_b, lat_b, kesu::tools::CrossingsBeside::at_grade);
      ASSERT_EQ((*answers)[k][w], nlohmann::json::array({name(kind), name(walkway)}))
          << "set " << k << ", walk " << w << ": " << nlohmann::json(walks[k][w]).dump();
      if (kind) ++barred, touching += w >= 400;
      if (walkway && !kind) ++bridged_beside;
    }
  }
  EXPECT_GT(barred, 500);
  EXPECT_GT(touching, 300);
  EXPECT_GT(bridged_beside, 50);  // walks a crossing over or under the line lets across, not walkways
  EXPECT_EQ((*answers)[sets.size() - 1],
            "malformed barriers <file>: its segments at grade lie in more than 16777216 cells of 100 m, more than the tool writes");
}

// 400,000 barrier ways stacked on one segment (each a line of its own: an extract may draw them
// so, each way with nodes of its own) and a walk across them: the check looks each line up once
// among those it has met, not along them all, so that the walk is checked within 8 s of CPU time
// (under the sanitizers too; about 1 s) where it would take minutes.
TEST(StreetBarriers, AWalkAcrossManyLinesStackedInOnePlaceIsCheckedInOnePassOverThem) {
  const double lon = 8.47, lat = 49.48;
  StreetBarriers b;
  const auto a = east_north(lon, lat, 0, -40), z = east_north(lon, lat, 0, 40);
  for (std::uint32_t line = 0; line < 400000; ++line) {
    b.line_kind.push_back(line % 2 == 0 ? BarrierKind::motorway : BarrierKind::railway);
    b.segments.insert(b.segments.end(), {a[0], a[1], z[0], z[1]});
    b.segment_line.push_back(line);
  }
  const auto from = east_north(lon, lat, -30, 0), to = east_north(lon, lat, 30, 0);
  // In the child the test runs in, which the limit of CPU time ends (SIGXCPU).
  const auto check_within_cpu_time = [&] {
    const rlimit cpu{8, 12};
    setrlimit(RLIMIT_CPU, &cpu);
    const BarrierCheck check(b);
    return check.barred(from[0], from[1], to[0], to[1]) == BarrierKind::railway ? 0 : 1;
  };
  // A child of its own, started afresh: one forked from a process whose earlier tests started
  // the worker pools' threads may inherit their locks held.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(check_within_cpu_time()), ::testing::ExitedWithCode(0), "");
}

// Barrier ways laid out in metres east and north of (lon, lat), each node given an id (ids > 0
// shared between ways; 0 a node of its own), and the number of their line tags.
struct Ways {
  double lon, lat;
  kesu::tools::BarrierWays ways;
  std::int64_t next_id = 1000;
  void way(BarrierKind kind, bool at_grade, const std::vector<std::array<double, 3>>& nodes, std::uint32_t line_tags = 0) {  // x, y, id
    ways.kind.push_back(kind);
    ways.at_grade.push_back(at_grade ? 1 : 0);
    ways.line_tags.push_back(line_tags);
    for (const auto& [x, y, id] : nodes) {
      const auto p = east_north(lon, lat, x, y);
      ways.node_id.push_back(id > 0 ? static_cast<std::int64_t>(id) : next_id++);
      ways.lon.push_back(p[0]);
      ways.lat.push_back(p[1]);
    }
    ways.first.push_back(static_cast<std::uint32_t>(ways.node_id.size()));
  }
};

// Two streets 60 m apart (y = 0 and y = 60), a railway between them (y = 30) in two ways that
// share a node, its stretch from x = -10 to 10 on a bridge, a level crossing at x = 100 (a road
// sharing the railway's node), a road bridge over it at x = -100; a stream in a culvert.
TEST(StreetBarriers, LinesAndCrossingsOfAWalkingGraph) {
  const double lon = 8.47, lat = 49.48;
  Ways w{lon, lat, {}};
  const kesu::tools::BarrierWays& ways = w.ways;
  w.way(BarrierKind::railway, true, {{-300, 30, 0}, {-10, 30, 1}});
  w.way(BarrierKind::railway, false, {{-10, 30, 1}, {10, 30, 2}});
  w.way(BarrierKind::railway, true, {{10, 30, 2}, {100, 30, 3}, {300, 30, 0}});
  w.way(BarrierKind::waterway, false, {{500, -20, 0}, {500, 80, 0}});
  Streets streets{lon, lat, {}};
  const std::uint32_t crossing = streets.node(100, 30);
  streets.g.lon[crossing] = ways.lon[5], streets.g.lat[crossing] = ways.lat[5];  // the railway's own node
  streets.two_way(streets.node(100, 0), crossing), streets.two_way(crossing, streets.node(100, 60));
  streets.two_way(streets.node(-100, 0), streets.node(-100, 60));
  streets.two_way(streets.node(500, 0), streets.node(500, 60));  // over the culvert
  const StreetBarriers b = kesu::tools::street_barriers(ways, streets.g);
  ASSERT_EQ(b.line_kind, std::vector<BarrierKind>{BarrierKind::railway});  // the culvert has no stretch at grade
  EXPECT_EQ(b.segment_line.size(), 3u);
  ASSERT_EQ(b.crossing_line.size(), 2u);  // the level crossing once, though two road segments meet there, and the bridge
  const BarrierCheck check(b);
  const auto walk = [&](double x0, double y0, double x1, double y1) {
    const auto a = east_north(lon, lat, x0, y0), z = east_north(lon, lat, x1, y1);
    return check.barred(a[0], a[1], z[0], z[1]);
  };
  EXPECT_EQ(walk(0, 5, 0, 55), std::nullopt);                 // under the railway's bridge
  EXPECT_EQ(walk(40, 5, 40, 55), BarrierKind::railway);       // 60 m from either crossing
  EXPECT_EQ(walk(120, 5, 120, 55), std::nullopt);             // 20 m from the level crossing
  EXPECT_EQ(walk(-120, 5, -80, 55), std::nullopt);            // past the road bridge
  EXPECT_EQ(walk(-200, 5, -200, 25), std::nullopt);           // short of the railway
  EXPECT_EQ(walk(500, 5, 520, 55), std::nullopt);             // over the culvert
}

// A line is one track: the ways that continue one another end to end with its tags, the most
// nearly straight on where more meet. A main line along y = 30 in two ways that meet at x = 0,
// where a branch of the same tags leaves it north-east (y = 30 + x / 4), crossed at grade at
// (160, 70); a spur of the same tags that leaves it at a switch inside its west way,
// (-100, 30), and runs along y = 10, crossed at grade at x = -60 by a street that ends 10 m short
// of the main line; a siding (other tags) that goes on from the east way's end, (300, 30),
// crossed at grade at x = 310; a level crossing of the east way at x = 10. A walkway across the
// main line beside the spur's crossing or the siding's is barred, and so is one across the branch
// beside the main line's level crossing (the check joined every way of one kind that shared a
// node into one line before, and let them across); one across the west way beside the level
// crossing of the east way is let across, and one across the branch beside its own crossing.
TEST(StreetBarriers, ALineIsOneTrackEndToEndNotTheSpursAndBranchesJoinedToIt) {
  const double lon = 8.47, lat = 49.48;
  Ways w{lon, lat, {}};
  w.way(BarrierKind::railway, true, {{-300, 30, 0}, {-100, 30, 1}, {0, 30, 2}});                 // 0-2: the main line's west way
  w.way(BarrierKind::railway, true, {{0, 30, 2}, {10, 30, 3}, {300, 30, 4}});                    // 3-5: its east way
  w.way(BarrierKind::railway, true, {{0, 30, 2}, {160, 70, 0}, {200, 80, 0}});                   // 6-8: the branch
  w.way(BarrierKind::railway, true, {{-100, 30, 1}, {-80, 10, 0}, {-60, 10, 0}, {100, 10, 0}});  // 9-12: the spur
  w.way(BarrierKind::railway, true, {{300, 30, 4}, {310, 30, 0}, {400, 30, 0}}, 1);              // 13-15: the siding
  Streets streets{lon, lat, {}};
  const auto on = [&](std::uint32_t node_position) { return streets.at_barrier_node(w.ways, node_position); };
  const auto chain = [&](const std::vector<std::uint32_t>& nodes) { streets.chain(nodes); };
  chain({streets.node(-60, 0), on(11), streets.node(-60, 20)});   // across the spur
  chain({streets.node(10, 0), on(4), streets.node(10, 60)});      // the level crossing
  chain({streets.node(310, 0), on(14), streets.node(310, 60)});   // across the siding
  chain({streets.node(140, 80), on(7), streets.node(180, 60)});   // across the branch
  const StreetBarriers b = kesu::tools::street_barriers(w.ways, streets.g);
  ASSERT_EQ(b.line_kind.size(), 4u);  // the main line, the branch, the spur, the siding
  const BarrierCheck check(b);
  const auto walkway = [&](double x0, double y0, double x1, double y1) {
    const auto a = east_north(lon, lat, x0, y0), z = east_north(lon, lat, x1, y1);
    return check.barred(a[0], a[1], z[0], z[1], kesu::tools::CrossingsBeside::at_grade);
  };
  EXPECT_EQ(walkway(-60, 45, -60, 20), BarrierKind::railway);  // 20 m from the spur's crossing
  EXPECT_EQ(walkway(295, 45, 295, 15), BarrierKind::railway);  // 15 m from the siding's
  EXPECT_EQ(walkway(15, 45, 25, 33), BarrierKind::railway);    // the branch, 14 m from the level crossing
  EXPECT_EQ(walkway(-5, 45, -5, 15), std::nullopt);            // 15 m from the level crossing, on the west way
  EXPECT_EQ(walkway(150, 85, 165, 60), std::nullopt);          // the branch, 1 m from its crossing
}

// A walkable way that touches a line crosses it only where it goes on to the other side: a
// river along y = 30, a ford (a road through one of its nodes), a path that ends on a node of it
// and one that ends on a segment of it, a path along it through two of its nodes and back, a path
// that comes down to a node and goes back up on the same side; a railway from x = 500 to 700, a
// street past its west end, a path that ends on its east end. Each touch counted a crossing
// before, freeing the walks beside it: a walkway from a path inside a river's water area that
// ends on the river's line went straight across the river.
TEST(StreetBarriers, AWayThatTouchesALineCrossesItOnlyWhereItGoesOnToTheOtherSide) {
  const double lon = 8.47, lat = 49.48;
  Ways w{lon, lat, {}};
  w.way(BarrierKind::waterway, true, {{-300, 30, 0}, {-100, 30, 1}, {0, 30, 2}, {100, 30, 3}, {120, 30, 4}, {200, 30, 5}, {300, 30, 0}});
  w.way(BarrierKind::railway, true, {{500, 30, 6}, {700, 30, 7}});
  Streets streets{lon, lat, {}};
  const auto on = [&](std::uint32_t node_position) { return streets.at_barrier_node(w.ways, node_position); };
  const auto chain = [&](const std::vector<std::uint32_t>& nodes) { streets.chain(nodes); };
  chain({streets.node(-100, 0), on(1), streets.node(-100, 60)});                       // the ford
  chain({streets.node(0, 60), on(2)});                                                 // ends on a node
  chain({streets.node(250, 60), streets.node(250, 30)});                               // ends on a segment
  chain({streets.node(100, 60), on(3), on(4), streets.node(120, 60)});                 // along it
  chain({streets.node(180, 60), on(5), streets.node(220, 60)});                        // down and back up
  chain({streets.node(500, 0), on(7), streets.node(500, 60)});                         // past the railway's end
  chain({streets.node(700, 60), on(8)});                                               // ends on its other end
  const StreetBarriers b = kesu::tools::street_barriers(w.ways, streets.g);
  ASSERT_EQ(b.line_kind, (std::vector<BarrierKind>{BarrierKind::waterway, BarrierKind::railway}));
  ASSERT_EQ(b.crossing_line, (std::vector<std::uint32_t>{0, 1}));
  const auto to_1e7 = [](double degrees) { return std::round(degrees * 1e7) / 1e7; };
  EXPECT_EQ(b.crossings, (std::vector<double>{to_1e7(w.ways.lon[1]), to_1e7(w.ways.lat[1]), to_1e7(w.ways.lon[7]), to_1e7(w.ways.lat[7])}));
  const BarrierCheck check(b);
  const auto walk = [&](double x) {
    const auto a = east_north(lon, lat, x, 5), z = east_north(lon, lat, x, 55);
    return check.barred(a[0], a[1], z[0], z[1]);
  };
  EXPECT_EQ(walk(-110), std::nullopt);               // beside the ford
  EXPECT_EQ(walk(5), BarrierKind::waterway);          // beside the path that ends on the river
  EXPECT_EQ(walk(255), BarrierKind::waterway);
  EXPECT_EQ(walk(110), BarrierKind::waterway);        // beside the path along it
  EXPECT_EQ(walk(205), BarrierKind::waterway);
  EXPECT_EQ(walk(510), std::nullopt);                 // round the railway's end
  EXPECT_EQ(walk(690), BarrierKind::railway);
  // A walk from the end of the path on the river crosses it, whichever way it goes.
  const auto from_end = [&](double y) {
    const auto z = east_north(lon, lat, 0, y);
    return check.barred(w.ways.lon[2], w.ways.lat[2], z[0], z[1]);
  };
  EXPECT_EQ(from_end(5), BarrierKind::waterway);
  EXPECT_EQ(from_end(55), BarrierKind::waterway);
}

// A lake (x 0 to 200, y 0 to 100) with an island in it (x 80 to 120, y 40 to 60), its rings two
// ways of one multipolygon; a footbridge over it at x = 150 (a raised walkable segment), and a
// pier at grade from the shore into it at y = 50. A walk crosses the water where it meets the
// outline in and out, the island's ring counted with the lake's; one from the pier's end only
// leaves it; the footbridge crosses the lake and the pier none.
TEST(StreetBarriers, AWalkCrossesAWaterAreaWhereItGoesInAndOutOverNoBridge) {
  const double lon = 8.47, lat = 49.48;
  Ways w{lon, lat, {}};
  w.way(BarrierKind::water, true, {{0, 0, 1}, {200, 0, 0}, {200, 100, 0}, {0, 100, 0}, {0, 0, 1}});
  w.way(BarrierKind::water, true, {{80, 40, 2}, {120, 40, 0}, {120, 60, 0}, {80, 60, 0}, {80, 40, 2}});
  w.ways.same_line.push_back({0, 1});
  for (const auto& [x, y] : {std::array<double, 2>{150, -20}, {150, 120}}) {
    const auto p = east_north(lon, lat, x, y);
    w.ways.raised.insert(w.ways.raised.end(), {p[0], p[1]});
  }
  Streets streets{lon, lat, {}};
  streets.two_way(streets.node(-20, 50), streets.node(40, 50));  // the pier
  streets.two_way(streets.node(150, -20), streets.node(150, 120));  // the footbridge, a walkable way too
  const StreetBarriers b = kesu::tools::street_barriers(w.ways, streets.g);
  ASSERT_EQ(b.line_kind, std::vector<BarrierKind>{BarrierKind::water});
  EXPECT_EQ(b.segment_line.size(), 8u);
  EXPECT_EQ(b.crossing_line.size(), 2u);  // where the footbridge meets the lake's shores
  const BarrierCheck check(b);
  const auto walk = [&](double x0, double y0, double x1, double y1) {
    const auto a = east_north(lon, lat, x0, y0), z = east_north(lon, lat, x1, y1);
    return check.barred(a[0], a[1], z[0], z[1]);
  };
  EXPECT_EQ(walk(50, -10, 50, 110), BarrierKind::water);   // across the lake
  EXPECT_EQ(walk(30, -10, 30, 110), BarrierKind::water);   // beside the pier
  EXPECT_EQ(walk(160, -10, 160, 110), std::nullopt);       // beside the footbridge
  EXPECT_EQ(walk(40, 50, 40, -10), std::nullopt);          // from the pier's end to the shore
  EXPECT_EQ(walk(-10, 50, 40, 50), std::nullopt);          // from the shore to the pier's end
  EXPECT_EQ(walk(50, -10, 100, 50), BarrierKind::water);   // from the shore to the island
  EXPECT_EQ(walk(-30, 50, -10, 50), std::nullopt);         // on the shore
}

// An island with a stop north of a lake (y 560 to 600) whose nearest street, the city's north
// street at y = 540, lies across it, 75 m off: its walkways go to a street on its own shore,
// 85 m off, round the lake's east end, each node's nearest point barred by the water.
TEST(StreetBarriers, AnIslandAcrossALakeIsJoinedToAStreetOnItsOwnShore) {
  const double lon = 8.47, lat = 49.48;
  Ways w{lon, lat, {}};
  w.way(BarrierKind::water, true, {{0, 560, 1}, {540, 560, 0}, {540, 600, 0}, {0, 600, 0}, {0, 560, 1}});
  Streets streets{lon, lat, {}};
  for (int r = 0; r < 10; ++r) {
    for (int col = 0; col < 10; ++col) {
      const std::uint32_t u = streets.node(col * 60.0, r * 60.0);
      if (col > 0) streets.two_way(u - 1, u);
      if (r > 0) streets.two_way(u - 10, u);
    }
  }
  std::uint32_t previous = 99;  // the city's north-east corner, (540, 540)
  for (const auto& [x, y] : {std::array<double, 2>{560, 540}, {560, 700}, {200, 700}}) {
    const std::uint32_t u = streets.node(x, y);
    streets.two_way(previous, u);
    previous = u;
  }
  const std::uint32_t island = streets.node(200, 615);
  streets.two_way(island, streets.node(220, 615)), streets.two_way(island + 1, streets.node(240, 615));
  const StreetBarriers barriers = kesu::tools::street_barriers(w.ways, streets.g);
  const BarrierCheck check(barriers);
  const std::vector<std::array<double, 2>> stops = {east_north(lon, lat, 0, 2), east_north(lon, lat, 221, 616)};
  const kesu::tools::StreetIslands islands = kesu::tools::prune_street_islands(streets.g, stops, &check);
  EXPECT_EQ(std::make_tuple(islands.joined_far, islands.walkways, islands.walkways_barred),
            std::make_tuple(std::uint64_t{1}, std::uint64_t{3}, std::uint64_t{3}));
  EXPECT_EQ(islands.barred_by_kind[static_cast<std::size_t>(BarrierKind::water)], 3u);
  EXPECT_NEAR(islands.walkway_metres, 3 * 85, 1);
}

// A walkway crosses a barrier at grade only beside a crossing at grade. RNV's bridge over the
// B 36, a ramp whose approaches are closed to walkers, holds a stop (the nearest street to it);
// the walkway from its deck's east end down to the city's street across the motorroad passed 4 m
// beside the bridge's own crossing. The city of 6 x 6 streets 60 m apart (x and y 0 to 300), a
// motorroad at x = 320, the bridge from (310, 120) to (335, 127): its west end is joined to the
// street beside it, its east end to nothing; a walk across between stops there is let across by
// the bridge. And a railway at x = 310 that a street from (300, 120) crosses, at a level
// crossing or on a bridge, and goes on east: a walkway that meets the railway 20 m from the level
// crossing crosses where walkers cross, at grade; one beside the bridge does not, nor one that
// meets the railway 41 m from the level crossing, though its end lies 11 m from it (RNV's
// walkways from the bridge's deck ran 130 m along the B 36 to a street beside the junction where
// a ramp of the B 36 ends).
TEST(StreetBarriers, AWalkwayCrossesABarrierAtGradeOnlyBesideACrossingAtGrade) {
  const double lon = 8.47, lat = 49.48;
  using kesu::tools::CrossingsBeside;
  const auto city = [&](Streets& streets) {
    for (int r = 0; r < 6; ++r) {
      for (int col = 0; col < 6; ++col) {
        const std::uint32_t u = streets.node(col * 60.0, r * 60.0);
        if (col > 0) streets.two_way(u - 1, u);
        if (r > 0) streets.two_way(u - 6, u);
      }
    }
  };
  {
    Ways w{lon, lat, {}};
    w.way(BarrierKind::motorroad, true, {{320, -100, 0}, {320, 400, 0}});
    Streets streets{lon, lat, {}};
    city(streets);
    const std::uint32_t deck = streets.node(310, 120);
    streets.two_way(deck, streets.node(335, 127));
    const std::vector<std::array<double, 2>> stops = {east_north(lon, lat, 0, 2), east_north(lon, lat, 330, 127)};
    const StreetBarriers barriers = kesu::tools::street_barriers(w.ways, streets.g);
    ASSERT_EQ(barriers.crossing_at_grade, std::vector<std::uint8_t>{0});
    const BarrierCheck check(barriers);
    const auto east_end = east_north(lon, lat, 335, 127), across = east_north(lon, lat, 300, 127);
    EXPECT_EQ(check.barred(east_end[0], east_end[1], across[0], across[1]), std::nullopt);
    EXPECT_EQ(check.barred(east_end[0], east_end[1], across[0], across[1], CrossingsBeside::at_grade), BarrierKind::motorroad);
    const kesu::tools::StreetIslands islands = kesu::tools::prune_street_islands(streets.g, stops, &check);
    EXPECT_EQ(std::make_tuple(islands.joined_near, islands.walkways, islands.walkways_barred),
              std::make_tuple(std::uint64_t{1}, std::uint64_t{1}, std::uint64_t{1}));
    EXPECT_EQ(islands.barred_by_kind[static_cast<std::size_t>(BarrierKind::motorroad)], 1u);
    EXPECT_NEAR(islands.walkway_metres, 10, 0.5);
  }
  for (const bool junction : {true, false}) {
    Ways w{lon, lat, {}};
    if (junction) {
      w.way(BarrierKind::railway, true, {{310, -100, 0}, {310, 120, 1}, {310, 400, 0}});
    } else {
      w.way(BarrierKind::railway, true, {{310, -100, 0}, {310, 400, 0}});
    }
    Streets streets{lon, lat, {}};
    city(streets);
    std::vector<std::uint32_t> road = {2 * 6 + 5};  // (300, 120)
    if (junction) {
      road.push_back(streets.node(310, 120));
      streets.g.lon[road.back()] = w.ways.lon[1], streets.g.lat[road.back()] = w.ways.lat[1];  // the railway's own node
    }
    road.push_back(streets.node(320, 120)), road.push_back(streets.node(330, 60));
    for (std::size_t i = 1; i < road.size(); ++i) streets.two_way(road[i - 1], road[i]);
    const StreetBarriers barriers = kesu::tools::street_barriers(w.ways, streets.g);
    ASSERT_EQ(barriers.crossing_at_grade, std::vector<std::uint8_t>{junction ? std::uint8_t{1} : std::uint8_t{0}});
    const BarrierCheck check(barriers);
    const auto from = east_north(lon, lat, 318, 140), to = east_north(lon, lat, 300, 140);
    EXPECT_EQ(check.barred(from[0], from[1], to[0], to[1]), std::nullopt) << junction;
    EXPECT_EQ(check.barred(from[0], from[1], to[0], to[1], CrossingsBeside::at_grade),
              junction ? std::nullopt : std::optional<BarrierKind>(BarrierKind::railway));
    // A walkway that ends 11 m from the level crossing but meets the railway 41 m from it crosses it there.
    const auto north = east_north(lon, lat, 318, 190), near_junction = east_north(lon, lat, 300, 125);
    EXPECT_EQ(check.barred(north[0], north[1], near_junction[0], near_junction[1]), std::nullopt);
    EXPECT_EQ(check.barred(north[0], north[1], near_junction[0], near_junction[1], CrossingsBeside::at_grade), BarrierKind::railway);
  }
}

// A road for through traffic on an embankment (an earthwork) along y = 30, a street walkers may
// use (its nodes the walking graph's too) that comes off its bridge at x = -300, joined at
// grade at x = 200 by a street from the south that goes on across it. A walkway across it from
// y = 60 to y = 0 is barred but beside that junction (the road going on onto its bridge crosses
// nothing, where a walker beside the embankment finds no way across); one that ends on it, at one of its nodes or at a point along a segment (as a walkway
// to the nearest point of a street ends), reaches the road and crosses nothing, nor does one
// from it; and the walks across between stops it bars nowhere.
TEST(StreetBarriers, AnEarthworkBarsTheWalkwaysAcrossItAloneNotThoseThatEndOnIt) {
  const double lon = 8.47, lat = 49.48;
  using kesu::tools::CrossingsBeside;
  Ways w{lon, lat, {}};
  w.way(BarrierKind::earthwork, true, {{-300, 30, 1}, {0, 30, 2}, {200, 30, 3}, {300, 30, 4}});
  Streets streets{lon, lat, {}};
  const auto on = [&](std::uint32_t node_position) { return streets.at_barrier_node(w.ways, node_position); };
  streets.chain({streets.node(-400, 30), on(0), on(1), on(2), on(3)});           // the road itself, from its bridge on
  streets.chain({streets.node(200, -50), on(2), streets.node(200, 80)});         // the junction
  const StreetBarriers b = kesu::tools::street_barriers(w.ways, streets.g);
  ASSERT_EQ(b.crossing_at_grade, std::vector<std::uint8_t>{1});
  const BarrierCheck check(b);
  const auto walk = [&](std::array<double, 2> a, std::array<double, 2> z, CrossingsBeside beside) {
    return check.barred(a[0], a[1], z[0], z[1], beside);
  };
  const auto p = [&](double x, double y) { return east_north(lon, lat, x, y); };
  const std::array<double, 2> node{w.ways.lon[1], w.ways.lat[1]};
  // 100 m along the segment from (-300, 30), as the point a walkway ends at is drawn.
  const std::array<double, 2> along{w.ways.lon[0] + (w.ways.lon[1] - w.ways.lon[0]) / 3, w.ways.lat[0] + (w.ways.lat[1] - w.ways.lat[0]) / 3};
  EXPECT_EQ(walk(p(-100, 60), p(-100, 0), CrossingsBeside::at_grade), BarrierKind::earthwork);
  EXPECT_EQ(walk(p(-100, 30.5), p(-100, 0), CrossingsBeside::at_grade), BarrierKind::earthwork);  // from a path's end beside it
  EXPECT_EQ(walk(p(-100, 60), p(-100, 0), CrossingsBeside::any), std::nullopt);
  EXPECT_EQ(walk(p(190, 60), p(190, 0), CrossingsBeside::at_grade), std::nullopt);  // 10 m from the junction
  EXPECT_EQ(walk(p(-290, 60), p(-290, 0), CrossingsBeside::at_grade), BarrierKind::earthwork);  // 10 m from its bridge
  for (const auto& end : {node, along}) {
    for (const double y : {60.0, 0.0}) {
      EXPECT_EQ(walk(p(-150, y), end, CrossingsBeside::at_grade), std::nullopt) << y;
      EXPECT_EQ(walk(end, p(-150, y), CrossingsBeside::at_grade), std::nullopt) << y;
    }
  }
}

// 40,000 waterways drawn on one segment (a line, their nodes shared) and 250 two-way footways
// across it, 0.2 m apart: each of the 500 edges would look at all 40,000 segments, 20,000,000 in
// all (and find as many crossings, a few hundred megabytes of them, before it keeps the 250 at
// distinct points): refused, before it looks at them, as an extract's ways never are.
TEST(StreetBarriers, WalkableWaysThatWouldLookAtTooManySegmentsAreRefused) {
  const double lon = 8.47, lat = 49.48;
  kesu::tools::BarrierWays ways;
  const auto a = east_north(lon, lat, 0, -40), z = east_north(lon, lat, 0, 40);
  for (int k = 0; k < 40000; ++k) {
    ways.kind.push_back(BarrierKind::waterway);
    ways.at_grade.push_back(1);
    ways.line_tags.push_back(0);
    ways.node_id.insert(ways.node_id.end(), {1, 2});
    ways.lon.insert(ways.lon.end(), {a[0], z[0]});
    ways.lat.insert(ways.lat.end(), {a[1], z[1]});
    ways.first.push_back(static_cast<std::uint32_t>(ways.node_id.size()));
  }
  Streets streets{lon, lat, {}};
  for (int k = 0; k < 250; ++k) streets.two_way(streets.node(-20, k * 0.2 - 25), streets.node(20, k * 0.2 - 25));
  try {
    kesu::tools::street_barriers(ways, streets.g);
    ADD_FAILURE() << "not refused";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "barriers: the walkable ways' segments look at more than 16785216 segments of barrier ways in the cells of 100 m "
                           "about them, more than an extract's may");
  }
  // Five of the footways are read: five crossings of the one line.
  streets.g.edges.resize(10);
  EXPECT_EQ(kesu::tools::street_barriers(ways, streets.g).crossing_line.size(), 5u);
}

// Barriers of one line of `kind`, a segment at grade from (x, y0) to (x, y1) metres east and north
// of (lon, lat), crossed nowhere.
StreetBarriers north_south_line(BarrierKind kind, double lon, double lat, double x, double y0, double y1) {
  StreetBarriers barriers;
  barriers.line_kind.push_back(kind);
  const auto a = east_north(lon, lat, x, y0), b = east_north(lon, lat, x, y1);
  barriers.segments = {a[0], a[1], b[0], b[1]};
  barriers.segment_line = {0};
  return barriers;
}

// A city of 6 x 6 two-way streets 60 m apart (x and y 0 to 300) with a stop on it, an island of
// 3 nodes with a stop, and what may lie beside it.
enum class Beside {
  nothing,
  stopless_network,  // a network of 60 nodes, no stop, 30 m east of the island
  stopless_island,   // an island of 2 nodes, no stop, 28 m east of the island's stop
  // An island with a stop running from (340, 0) to (370, 80) and (390, 150), joined to the city
  // by a walkway over the river's one crossing, a ford at (320, 0).
  joined_island,
};

struct IslandCase {
  const char* what;
  double island_x;  // the island runs north from (island_x, island_y) for 40 m
  double island_y;
  Beside beside;
  bool river;  // a river at x = 320 between the island and the city
  std::uint64_t islands, dropped, joined_near, joined_far, kept, walkways, barred;
};

// An island with a stop is never left out: joined within 80 m, else within the snapping limit,
// else kept as it is; only the islands no stop stands on are left out.
TEST(StreetBarriers, IslandsBeyondTheWalkwaysReachAreJoinedWithinTheSnappingLimitOrKept) {
  const double lon = 8.47, lat = 49.48;
  for (const IslandCase& c : {
           // 90 m east of the city: joined to it by walkways of 90 to 93 m.
           IslandCase{"beyond 80 m", 390, 120, Beside::nothing, false, 1, 0, 0, 1, 0, 3, 0},
           // The same with a network no stop stands on beside it: joined to the city alike,
           // never to that network.
           IslandCase{"beside a stopless network", 390, 120, Beside::stopless_network, false, 1, 0, 0, 1, 0, 3, 0},
           // The same with an island no stop stands on beside it, nearer the stop than the city:
           // that island left out, this one joined to the city alike.
           IslandCase{"beside a stopless island", 390, 120, Beside::stopless_island, false, 2, 1, 0, 1, 0, 3, 0},
           // 40 m east of the city: joined within 80 m.
           IslandCase{"within 80 m", 340, 120, Beside::nothing, false, 1, 0, 1, 0, 0, 3, 0},
           // The same across a river no way crosses: no walkway within 160 m either, each
           // node's nearest across the river counted once; kept as it is.
           IslandCase{"across a river", 340, 120, Beside::nothing, true, 1, 0, 0, 0, 1, 0, 3},
           IslandCase{"across a river, beside a stopless network", 340, 120, Beside::stopless_network, true, 1, 0, 0, 0, 1, 0, 3},
           // The same with an island no stop stands on beside it: that one left out, this one
           // kept.
           IslandCase{"across a river, beside a stopless island", 340, 120, Beside::stopless_island, true, 2, 1, 0, 0, 1, 0, 3},
           // 100 m east of the city across the river, its stop 51 m from the far end of an
           // island joined over the crossing (from its first node, 40 m, and from its middle
           // one, 106 m to the city's corner past the crossing, whose nearest point of the city
           // lies across the river, as does its far end's): no walkway to the city within
           // 160 m, but each of its three nodes joined to that island's far end, 32 to 71 m
           // away, on the river's side of both.
           IslandCase{"across a river, beside an island joined over a ford", 400, 180, Beside::joined_island, true, 2, 0, 2, 0, 0, 5, 5},
       }) {
    Streets streets{lon, lat, {}};
    const auto node = [&](double x, double y) { return streets.node(x, y); };
    const auto two_way = [&](std::uint32_t a, std::uint32_t b) { streets.two_way(a, b); };
    for (int r = 0; r < 6; ++r) {
      for (int col = 0; col < 6; ++col) {
        const std::uint32_t u = node(col * 60.0, r * 60.0);
        if (col > 0) two_way(u - 1, u);
        if (r > 0) two_way(u - 6, u);
      }
    }
    const std::uint32_t first = node(c.island_x, c.island_y);
    two_way(first, node(c.island_x, c.island_y + 20)), two_way(first + 1, node(c.island_x, c.island_y + 40));
    if (c.beside == Beside::stopless_network) {
      for (int k = 0; k < 60; ++k) {
        const std::uint32_t u = node(c.island_x + 30 + (k % 6) * 10.0, c.island_y - 20 + (k / 6) * 10.0);
        if (k % 6 > 0) two_way(u - 1, u);
        if (k >= 6) two_way(u - 6, u);
      }
    } else if (c.beside == Beside::stopless_island) {
      two_way(node(c.island_x + 30, c.island_y + 10), node(c.island_x + 30, c.island_y + 30));
    } else if (c.beside == Beside::joined_island) {
      const std::uint32_t end = node(340, 0);
      two_way(end, node(370, 80)), two_way(end + 1, node(390, 150));
    }
    StreetBarriers barriers = c.river ? north_south_line(BarrierKind::waterway, lon, lat, 320, -100, 400) : StreetBarriers{};
    std::vector<std::array<double, 2>> stops = {east_north(lon, lat, 0, 2), east_north(lon, lat, c.island_x + 2, c.island_y + 20)};
    if (c.beside == Beside::joined_island) {
      const auto crossing = east_north(lon, lat, 320, 0);
      barriers.crossings = {crossing[0], crossing[1]};
      barriers.crossing_line = {0};
      barriers.crossing_at_grade = {1};
      stops.push_back(east_north(lon, lat, 341, 1));
    }
    const BarrierCheck check(barriers);
    const kesu::tools::StreetIslands islands = kesu::tools::prune_street_islands(streets.g, stops, &check);
    EXPECT_EQ(std::make_tuple(islands.islands, islands.dropped, islands.joined_near, islands.joined_far, islands.kept),
              std::make_tuple(c.islands, c.dropped, c.joined_near, c.joined_far, c.kept)) << c.what;
    EXPECT_EQ(islands.joined, c.joined_near + c.joined_far) << c.what;
    EXPECT_EQ(islands.walkways, c.walkways) << c.what;
    EXPECT_EQ(islands.walkways_barred, c.barred) << c.what;
  }
}

// A network of stops apart from the city's streets (10 x 10 streets 60 m apart, x and y 0 to
// 540): 8 x 8 streets 10 m apart from (x, 100), with a stop or none, a motorroad closed to walkers
// at x = 562 or not, a second such network 45 m east of it, an island with a stop between it and
// the city (x = 560, y = 130 to 150).
struct NetworkCase {
  const char* what;
  double x;
  bool stop, motorroad, second, island;
  std::uint64_t joined, walkways, barred, islands_joined;
};

// A network a stop snaps onto is joined to the city's streets within 80 m, as an island is, each
// of its nodes with a point of them within 80 m given a walkway to the nearest that no barrier
// bars, and a network so joined counts as the city's streets for those still apart; one beyond
// 80 m, across a barrier, or with no stop stays apart, and whether it is joined hangs on no island
// between.
TEST(StreetBarriers, NetworksOfStopsApartFromTheCitysStreetsAreJoinedWithin80mUnlessABarrierLiesBetween) {
  const double lon = 8.47, lat = 49.48;
  for (const NetworkCase& c : {
           // Its four west columns within 80 m (45 to 75 m) of the city's east street.
           NetworkCase{"45 m east", 585, true, false, false, false, 1, 32, 0, 0},
           NetworkCase{"100 m east", 640, true, false, false, false, 0, 0, 0, 0},
           NetworkCase{"45 m east, no stop", 585, false, false, false, false, 0, 0, 0, 0},
           NetworkCase{"45 m east, across a motorroad", 585, true, true, false, false, 0, 0, 32, 0},
           // The second network's west columns 45 to 75 m from the first's east street.
           NetworkCase{"a second network beyond the first", 585, true, false, true, false, 2, 64, 0, 0},
           // The island's nodes nearer the city (20 m) than the network (25 m): joined to the
           // city alone, and the network joined to it all the same.
           NetworkCase{"an island between", 585, true, false, false, true, 1, 32, 0, 1},
       }) {
    Streets streets{lon, lat, {}};
    const auto grid = [&](double x0, double y0, int side, double step) {
      const auto first = static_cast<std::uint32_t>(streets.g.lon.size());
      for (int r = 0; r < side; ++r) {
        for (int col = 0; col < side; ++col) {
          const std::uint32_t u = streets.node(x0 + col * step, y0 + r * step);
          if (col > 0) streets.two_way(u - 1, u);
          if (r > 0) streets.two_way(u - static_cast<std::uint32_t>(side), u);
        }
      }
      return first;
    };
    grid(0, 0, 10, 60);
    grid(c.x, 100, 8, 10);
    std::vector<std::array<double, 2>> stops = {east_north(lon, lat, 0, 2)};
    if (c.stop) stops.push_back(east_north(lon, lat, c.x + 32, 132));
    if (c.second) {
      grid(c.x + 115, 100, 8, 10);
      stops.push_back(east_north(lon, lat, c.x + 147, 132));
    }
    if (c.island) {
      const std::uint32_t first = streets.node(560, 130);
      streets.two_way(first, streets.node(560, 140)), streets.two_way(first + 1, streets.node(560, 150));
      stops.push_back(east_north(lon, lat, 561, 140));
    }
    const StreetBarriers barriers = c.motorroad ? north_south_line(BarrierKind::motorroad, lon, lat, 562, -100, 700) : StreetBarriers{};
    const BarrierCheck check(barriers);
    const kesu::tools::StreetIslands islands = kesu::tools::prune_street_islands(streets.g, stops, &check);
    EXPECT_EQ(std::make_tuple(islands.networks_joined, islands.network_walkways, islands.network_walkways_barred, islands.joined),
              std::make_tuple(c.joined, c.walkways, c.barred, c.islands_joined))
        << c.what;
    EXPECT_EQ(islands.barred_by_kind[static_cast<std::size_t>(BarrierKind::motorroad)], c.barred) << c.what;
    // The network's walkways reach the city: one component of all the streets where one is joined.
    const std::vector<std::uint32_t> roots = kesu::tools::component_roots(streets.g);
    const std::uint32_t network_node = 100;  // the network's first node
    EXPECT_EQ(roots[network_node] == roots[0], c.joined > 0) << c.what;
  }
}

}  // namespace
