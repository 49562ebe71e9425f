// Station path compilation and validation: the graph rules (declared, street, forbidden and
// fallback arcs), the Pareto labels against a brute-force enumeration of simple paths, the
// failure reasons, and the structural rules of the validation one mutation at a time.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <tuple>

#include "timetable/preparation/preparation.h"
#include "timetable/preparation/station_access.h"
#include "timetable/preparation/station_access_validation.h"
#include "common/test_values.h"

namespace kesu::timetable {
namespace {

using U32 = std::vector<std::uint32_t>;
using test::kNaN;
using test::kInf;

// The station input as vectors, so a test can change one field.
struct Stations {
  std::vector<double> coordinates;
  std::vector<std::uint8_t> platforms;
  std::vector<StationEdge> edges;
  std::vector<StationGroup> groups;
  U32 forbiddenFrom, forbiddenTo;
  std::uint32_t fallbackSource = 99;
  double walkingSpeedKph = 4.8;

  // `stops` platforms on a line, `spacingM` metres apart at the equator.
  static Stations line(std::uint32_t stops, double spacingM = 100) {
    Stations s;
    for (std::uint32_t i = 0; i < stops; ++i) {
      s.coordinates.push_back(i * spacingM / (6371008.8 * 3.14159265358979323846 / 180));
      s.coordinates.push_back(0);
    }
    s.platforms.assign(stops, 1);
    return s;
  }

  StationPathsInput input() const {
    StationPathsInput in;
    in.coordinates = Column<double>::owned(coordinates);
    in.platforms = Column<std::uint8_t>::owned(platforms);
    in.edges = edges;
    in.groups = groups;
    in.forbiddenFrom = Column<std::uint32_t>::owned(forbiddenFrom);
    in.forbiddenTo = Column<std::uint32_t>::owned(forbiddenTo);
    in.fallbackSource = fallbackSource;
    in.walkingSpeedKph = walkingSpeedKph;
    return in;
  }
};

StationEdge edge(std::uint32_t from, std::uint32_t to, double seconds, std::optional<double> distance,
                 std::uint32_t source = 1, bool street = false) {
  return {from, to, seconds, distance, source, street};
}

StationPathsResult compile_ok(const Stations& stations) {
  auto result = compile_station_paths(stations.input());
  EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().message);
  return result.ok() ? std::move(result).value() : StationPathsResult{};
}

// One path record as read back from the columns.
struct Path {
  std::uint32_t from, to;
  double seconds, distance;
  U32 stops;
  U32 sources;  // source ids, not positions
  bool operator==(const Path&) const = default;
};

std::vector<Path> paths_of(const StationPathsResult& r) {
  std::vector<Path> out;
  for (std::size_t p = 0; p < r.from.size(); ++p) {
    Path path{r.from[p], r.to[p], r.seconds[p], r.distanceM[p], {}, {}};
    path.stops.assign(r.pathStops.begin() + r.pathOffsets[p], r.pathStops.begin() + r.pathOffsets[p + 1]);
    const std::size_t firstStep = r.pathOffsets[p] - p;
    for (std::size_t k = 0; k + 1 < path.stops.size(); ++k) path.sources.push_back(r.sourceIds[r.pathSources[firstStep + k]]);
    out.push_back(path);
  }
  return out;
}

StationPathsValidationInput validation_input(const StationPathsResult& r, std::uint32_t stops) {
  StationPathsValidationInput in;
  in.stopCount = stops;
  in.sourceCount = std::uint32_t(r.sourceIds.size());
  in.offsets = Column<std::uint32_t>::owned(r.offsets);
  in.pathOffsets = Column<std::uint32_t>::owned(r.pathOffsets);
  in.from = Column<std::uint32_t>::owned(r.from);
  in.to = Column<std::uint32_t>::owned(r.to);
  in.seconds = Column<double>::owned(r.seconds);
  in.distanceM = Column<double>::owned(r.distanceM);
  in.pathStops = Column<std::uint32_t>::owned(r.pathStops);
  in.pathSources = Column<std::uint32_t>::owned(r.pathSources);
  return in;
}

TEST(StationPaths, ParetoWalksInTheOrderFound) {
  Stations s = Stations::line(5);
  s.edges = {edge(0, 1, 50, 150, 10), edge(0, 2, 75, 100, 20), edge(0, 3, 50, 150, 30), edge(1, 4, 50, 150, 11),
             edge(2, 4, 75, 100, 21), edge(3, 4, 50, 150, 31)};
  auto r = compile_ok(s);
  EXPECT_EQ(r.offsets, (U32{0, 5, 6, 7, 8, 8}));
  const auto paths = paths_of(r);
  ASSERT_EQ(paths.size(), 8u);
  EXPECT_EQ(paths[3], (Path{0, 4, 100, 300, {0, 1, 4}, {10, 11}}));
  EXPECT_EQ(paths[4], (Path{0, 4, 150, 200, {0, 2, 4}, {20, 21}}));
  EXPECT_EQ(r.sourceIds, (U32{10, 20, 30, 11, 21, 31}));
  EXPECT_EQ(paths[5], (Path{1, 4, 50, 150, {1, 4}, {11}}));
  EXPECT_TRUE(validate_station_paths(validation_input(r, 5)).ok());
}

TEST(StationPaths, DeclaredEdgesAndFallbackArcs) {
  // A later edge for a pair replaces the arc only with strictly fewer seconds.
  Stations s = Stations::line(3);
  s.edges = {edge(0, 1, 60, 80), edge(0, 1, 60, 10, 2), edge(0, 1, 59, 500, 3), edge(0, 1, 59, 1, 4)};
  EXPECT_EQ(paths_of(compile_ok(s)), (std::vector<Path>{{0, 1, 59, 500, {0, 1}, {3}}}));

  // A forbidden pair removes only the direct arc; the walk through a third stop stays.
  s.edges = {edge(0, 1, 10, 10), edge(0, 2, 10, 10), edge(2, 1, 10, 10)};
  s.forbiddenFrom = {0};
  s.forbiddenTo = {1};
  EXPECT_EQ(paths_of(compile_ok(s)),
            (std::vector<Path>{{0, 2, 10, 10, {0, 2}, {1}}, {0, 1, 20, 20, {0, 2, 1}, {1, 1}}, {2, 1, 10, 10, {2, 1}, {1}}}));

  // Self, street and forbidden edges are never cost-checked, but still range-checked; an edge
  // without a distance gets the great-circle metres.
  s.edges = {edge(1, 1, kNaN, -1), edge(1, 2, kNaN, kInf, 1, true), edge(0, 1, -5, kNaN), edge(2, 0, 30, std::nullopt)};
  auto r = compile_ok(s);
  ASSERT_EQ(r.from.size(), 1u);
  EXPECT_NEAR(r.distanceM[0], 200, 1e-6);
  EXPECT_EQ(r.seconds[0], 30);

  // Two platforms 10 m apart at 4.8 km/h: 120 s (the raw walk rounds up to 8 s) and 10 m.
  // A street edge blocks the fallback arc of its own ordered pair only; a non-platform member
  // and a declared group get none; a member listed twice adds nothing.
  s = Stations::line(4, 10);
  s.platforms[3] = 0;
  s.edges = {edge(1, 0, 1, 1, 5, true)};
  s.groups = {{{0, 1, 0, 3}, false}, {{1, 2}, true}};
  r = compile_ok(s);
  EXPECT_EQ(r.offsets, (U32{0, 1, 1, 1, 1}));
  EXPECT_EQ(r.to, (U32{1}));
  EXPECT_EQ(r.seconds[0], 120);
  EXPECT_NEAR(r.distanceM[0], 10, 1e-6);
  EXPECT_EQ(r.sourceIds, (U32{99}));
  s.walkingSpeedKph = 0.01;
  EXPECT_EQ(compile_ok(s).seconds[0], std::ceil(great_circle_km(0, 0, s.coordinates[2], 0) / 0.01 * 3600));

  // The fallback source is listed only when a path uses a fallback arc.
  s.groups = {{{0, 1}, true}};
  s.edges = {edge(0, 1, 1, 1, 5)};
  EXPECT_EQ(compile_ok(s).sourceIds, (U32{5}));
}

TEST(StationPaths, Failures) {
  using Edit = std::function<void(Stations&)>;
  const std::vector<std::pair<Edit, std::string>> cases = {
      {[](Stations& s) { s.coordinates.pop_back(); }, "invalid dimensions, platform mask or walking speed"},
      {[](Stations& s) { s.platforms[1] = 2; }, "invalid dimensions, platform mask or walking speed"},
      {[](Stations& s) { s.forbiddenFrom = {0}; }, "invalid dimensions, platform mask or walking speed"},
      {[](Stations& s) { s.walkingSpeedKph = 0; }, "invalid dimensions, platform mask or walking speed"},
      {[](Stations& s) { s.walkingSpeedKph = kInf; }, "invalid dimensions, platform mask or walking speed"},
      {[](Stations& s) { s.walkingSpeedKph = kNaN; }, "invalid dimensions, platform mask or walking speed"},
      {[](Stations& s) { s.forbiddenFrom = {0}, s.forbiddenTo = {3}; }, "forbidden endpoint out of range"},
      {[](Stations& s) { s.edges.push_back(edge(3, 3, 1, 1)); }, "edge endpoint out of range"},
      {[](Stations& s) { s.edges.push_back(edge(0, 2, -1, 1)); }, "non-finite or negative edge cost"},
      {[](Stations& s) { s.edges.push_back(edge(0, 2, 1, kInf)); }, "non-finite or negative edge cost"},
      {[](Stations& s) { s.edges.push_back(edge(0, 2, 1, kNaN)); }, "non-finite or negative edge cost"},
      {[](Stations& s) { s.coordinates[4] = kNaN, s.edges.push_back(edge(0, 2, 1, std::nullopt)); },
       "non-finite or negative edge cost"},
      {[](Stations& s) { s.groups.push_back({{0, 3}, true}); }, "station member out of range"},
      {[](Stations& s) { s.coordinates[4] = kNaN; }, "invalid station coordinates"},
      {[](Stations& s) { s.edges.push_back(edge(0, 1, 1.7e308, 1)), s.edges.push_back(edge(1, 2, 1.7e308, 1)); },
       "path cost overflow"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    Stations s = Stations::line(3);
    s.groups = {{{0, 1, 2}, false}};
    cases[i].first(s);
    auto result = compile_station_paths(s.input());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().status, Status::InvalidArg);
    EXPECT_EQ(result.error().message, "Station paths: " + cases[i].second);
  }
  Stations none;
  auto r = compile_ok(none);
  EXPECT_EQ(r.offsets, (U32{0}));
  EXPECT_EQ(r.pathOffsets, (U32{0}));
  EXPECT_TRUE(r.from.empty() && r.pathStops.empty() && r.sourceIds.empty());
}

// What one call may build is bounded, each bound met by the kind of request that outgrows it.
TEST(StationPaths, SizeLimits) {
  std::vector<std::pair<Stations, std::string>> cases;
  // A chain of 400 stops walked both ways: every pair gets the whole stretch between them.
  {
    Stations s = Stations::line(400);
    for (std::uint32_t i = 0; i + 1 < 400; ++i) {
      s.edges.insert(s.edges.end(), {edge(i, i + 1, 60, 100), edge(i + 1, i, 60, 100)});
    }
    cases.push_back({s, "more than 8388608 path stops"});
  }
  // A chain of 1,500 stops (two steps apart), each with a shortcut to one hub that beats the one
  // before, after the hub has passed the last one on to 1,500 leaves: 2.25 million labels from
  // the first stop, never more than one alive at a stop.
  {
    const std::uint32_t m = 1500, hub = 2 * m, leaf = hub + 1;
    Stations s = Stations::line(3 * m + 1);
    for (std::uint32_t i = 0; i < m; ++i) {
      if (i + 1 < m) s.edges.insert(s.edges.end(), {edge(2 * i, 2 * i + 1, 0, 0), edge(2 * i + 1, 2 * i + 2, 0, 0)});
      s.edges.push_back(edge(2 * i, hub, m - i, m - i));
      s.edges.push_back(edge(hub, leaf + i, 1, 1));
    }
    cases.push_back({s, "more than 2097152 labels in one search"});
  }
  // One fallback group of 1449 platforms: 1449 x 1448 ordered pairs, past 2^21 arcs. They lie
  // on a circle, so that no walk through a third platform ties with a direct one.
  {
    const std::uint32_t n = 1449;
    Stations s = Stations::line(n);
    for (std::uint32_t i = 0; i < n; ++i) {
      const double angle = 2 * 3.14159265358979323846 * i / n;
      s.coordinates[2 * i] = 0.01 * std::cos(angle);
      s.coordinates[2 * i + 1] = 0.01 * std::sin(angle);
    }
    s.groups = {{U32(n), false}};
    std::iota(s.groups[0].members.begin(), s.groups[0].members.end(), 0u);
    cases.push_back({s, "more than 2097152 station arcs"});
  }
  // Three groups of the same 1,000 platforms: the first joins every pair, and the pairs the
  // others pass over count too.
  {
    Stations s = Stations::line(1000);
    s.groups.assign(3, {U32(1000), false});
    for (auto& group : s.groups) std::iota(group.members.begin(), group.members.end(), 0u);
    cases.push_back({s, "more than 2097152 station arcs"});
  }
  // 20 diamonds in a row, each a choice of 2^i seconds or 2^i metres: every combination is
  // Pareto-optimal, and each new walk is compared with every one before it.
  {
    const std::uint32_t k = 20;
    Stations s = Stations::line(3 * k + 1);
    for (std::uint32_t i = 0; i < k; ++i) {
      const std::uint32_t a = k + 1 + 2 * i, b = a + 1;
      const double cost = std::ldexp(1.0, int(i));
      s.edges.insert(s.edges.end(), {edge(i, a, cost, 0), edge(a, i + 1, 0, 0), edge(i, b, 0, cost), edge(b, i + 1, 0, 0)});
    }
    cases.push_back({s, "more than 1073741824 label comparisons"});
  }
  for (const auto& [stations, reason] : cases) {
    SCOPED_TRACE(reason);
    auto result = compile_station_paths(stations.input());
    if (result.ok()) {
      ADD_FAILURE() << "compiled " << result->pathStops.size() << " path stops";
      continue;
    }
    EXPECT_EQ(result.error().status, Status::InvalidArg);
    EXPECT_EQ(result.error().message, "Station paths: " + reason);
  }
}

// A platform listed again in its group pairs up as its first listing did: a million listings of
// one platform beside another give the two walks between them, as two listings do.
TEST(StationPaths, RepeatedPlatformsPairOnce) {
  Stations s = Stations::line(2);
  s.groups = {{U32(1000000, 0), false}};
  s.groups[0].members.push_back(1);
  const auto many = compile_ok(s);
  s.groups = {{{0, 1}, false}};
  const auto once = compile_ok(s);
  EXPECT_EQ(many.from, once.from);
  EXPECT_EQ(many.to, once.to);
  EXPECT_EQ(many.seconds, once.seconds);
  EXPECT_EQ(many.pathStops, once.pathStops);
  EXPECT_EQ(many.from, (U32{0, 1}));
}

// Random station graphs against an enumeration of every simple path: per source and target
// the same set of Pareto-optimal (seconds, metres) totals, each path joined by arcs whose
// costs and sources it carries, and columns that pass the validation.
TEST(StationPaths, ParetoFrontsMatchEnumeration) {
  std::mt19937 rng(105);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    const std::uint32_t n = 1 + rng() % 6;
    Stations s;
    for (std::uint32_t i = 0; i < n; ++i) {
      s.coordinates.push_back(double(rng() % 5) * 1e-4);
      s.coordinates.push_back(double(rng() % 5) * 1e-4);
      s.platforms.push_back(rng() % 4 != 0);
    }
    s.walkingSpeedKph = 1 + rng() % 6;
    for (std::uint32_t k = 0, m = rng() % 10; k < m; ++k) {
      s.edges.push_back(edge(rng() % n, rng() % n, double(rng() % 4) * 60, double(rng() % 4) * 50, rng() % 3,
                             rng() % 6 == 0));
    }
    for (std::uint32_t k = 0, m = rng() % 3; k < m; ++k) {
      StationGroup group{{}, rng() % 3 == 0};
      for (std::uint32_t j = 0, size = rng() % 4; j < size; ++j) group.members.push_back(rng() % n);
      s.groups.push_back(group);
    }
    for (std::uint32_t k = 0, m = rng() % 3; k < m; ++k) {
      s.forbiddenFrom.push_back(rng() % n);
      s.forbiddenTo.push_back(rng() % n);
    }

    // The arcs: per pair, the first declared edge among those with the fewest seconds; else a
    // fallback walk when both ends are platforms of one undeclared group and nothing declared
    // or forbids the pair.
    std::set<std::pair<std::uint32_t, std::uint32_t>> forbidden, declared;
    for (std::size_t f = 0; f < s.forbiddenFrom.size(); ++f) forbidden.insert({s.forbiddenFrom[f], s.forbiddenTo[f]});
    std::map<std::pair<std::uint32_t, std::uint32_t>, StationEdge> arcs;
    for (const StationEdge& e : s.edges) {
      declared.insert({e.from, e.to});
      if (e.from == e.to || e.street || forbidden.count({e.from, e.to})) continue;
      auto it = arcs.find({e.from, e.to});
      if (it == arcs.end() || e.seconds < it->second.seconds) arcs[{e.from, e.to}] = e;
    }
    for (const StationGroup& g : s.groups) {
      if (g.declared) continue;
      for (std::uint32_t a : g.members) {
        for (std::uint32_t b : g.members) {
          if (a == b || !s.platforms[a] || !s.platforms[b] || forbidden.count({a, b}) || declared.count({a, b}) ||
              arcs.count({a, b})) {
            continue;
          }
          const double km = great_circle_km(s.coordinates[2 * a], s.coordinates[2 * a + 1], s.coordinates[2 * b],
                                            s.coordinates[2 * b + 1]);
          arcs[{a, b}] = edge(a, b, walk_seconds_for_km(km, s.walkingSpeedKph), km * 1000, s.fallbackSource);
        }
      }
    }

    // Every simple path's totals, summed from the source forwards.
    using Totals = std::pair<double, double>;
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::set<Totals>> walks;
    std::function<void(std::uint32_t, std::uint32_t, Totals, std::vector<bool>&)> extend =
        [&](std::uint32_t source, std::uint32_t at, Totals totals, std::vector<bool>& visited) {
          for (const auto& [pair, arc] : arcs) {
            if (pair.first != at || visited[pair.second]) continue;
            const Totals next{totals.first + arc.seconds, totals.second + *arc.distance};
            walks[{source, pair.second}].insert(next);
            visited[pair.second] = true;
            extend(source, pair.second, next, visited);
            visited[pair.second] = false;
          }
        };
    for (std::uint32_t source = 0; source < n; ++source) {
      std::vector<bool> visited(n, false);
      visited[source] = true;
      extend(source, source, {0, 0}, visited);
    }
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::set<Totals>> expected;
    for (const auto& [pair, totals] : walks) {
      for (const Totals& t : totals) {
        const bool dominated = std::any_of(totals.begin(), totals.end(), [&](const Totals& o) {
          return o != t && o.first <= t.first && o.second <= t.second;
        });
        if (!dominated) expected[pair].insert(t);
      }
    }

    auto r = compile_ok(s);
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::set<Totals>> found;
    std::size_t records = 0;
    for (const Path& p : paths_of(r)) {
      ++records;
      ASSERT_GE(p.stops.size(), 2u);
      EXPECT_EQ(p.stops.front(), p.from);
      EXPECT_EQ(p.stops.back(), p.to);
      Totals sum{0, 0};
      for (std::size_t k = 0; k + 1 < p.stops.size(); ++k) {
        auto arc = arcs.find({p.stops[k], p.stops[k + 1]});
        ASSERT_NE(arc, arcs.end());
        EXPECT_EQ(p.sources[k], arc->second.source);
        sum = {sum.first + arc->second.seconds, sum.second + *arc->second.distance};
      }
      EXPECT_EQ(sum, (Totals{p.seconds, p.distance}));
      found[{p.from, p.to}].insert(sum);
    }
    EXPECT_EQ(found, expected);
    std::size_t expectedRecords = 0;
    for (const auto& [pair, totals] : expected) expectedRecords += totals.size();
    EXPECT_EQ(records, expectedRecords);
    std::set<std::uint32_t> distinct(r.sourceIds.begin(), r.sourceIds.end());
    EXPECT_EQ(distinct.size(), r.sourceIds.size());
    EXPECT_TRUE(validate_station_paths(validation_input(r, n)).ok());
  }
}

// Two stops, one path 0 -> 1 and one 1 -> 0 -> 1 (structure only: the validation does not
// follow arcs), and one mutation per rule.
TEST(StationPathValidation, EachRule) {
  StationPathsResult valid;
  valid.offsets = {0, 1, 2};
  valid.pathOffsets = {0, 2, 5};
  valid.from = {0, 1};
  valid.to = {1, 1};
  valid.seconds = {-0.0, 3};
  valid.distanceM = {4, -0.0};
  valid.pathStops = {0, 1, 1, 0, 1};
  valid.pathSources = {0, 1, 0};
  valid.sourceIds = {7, 8};
  EXPECT_TRUE(validate_station_paths(validation_input(valid, 2)).ok());

  using Edit = std::function<void(StationPathsValidationInput&, StationPathsResult&)>;
  auto column = [](U32 values) { return Column<std::uint32_t>::owned(std::move(values)); };
  const std::vector<Edit> cases = {
      [&](auto& in, auto&) { in.offsets = column({}); },                      // 1
      [&](auto& in, auto&) { in.stopCount = 3; },                             // 1
      [&](auto& in, auto&) { in.offsets = column({1, 1, 2}); },               // 1
      [&](auto& in, auto&) { in.offsets = column({0, 1, 1}); },               // 1
      [&](auto& in, auto&) { in.to = column({1}); },                          // 2
      [&](auto& in, auto&) { in.seconds = Column<double>::owned({1}); },      // 2
      [&](auto& in, auto&) { in.distanceM = Column<double>::owned({1, 2, 3}); },  // 2
      [&](auto& in, auto&) { in.pathOffsets = column({0, 2}); },              // 3
      [&](auto& in, auto&) { in.pathOffsets = column({1, 2, 5}); },           // 3
      [&](auto& in, auto&) { in.pathStops = column({0, 1, 1, 0, 1, 1}); },    // 4
      [&](auto& in, auto&) { in.pathSources = column({0, 1}); },              // 4
      [&](auto& in, auto&) { in.offsets = column({0, 2, 2}), in.stopCount = 2; },  // 5 (ok), 7 fails: from
      [&](auto& in, auto&) { in.offsets = column({0, 3, 2}); },               // 5
      [&](auto& in, auto&) { in.pathOffsets = column({0, 1, 5}); },           // 6
      [&](auto& in, auto&) { in.pathOffsets = column({0, 4, 5}); },           // 6
      [&](auto& in, auto&) { in.from = column({0, 0}); },                     // 7.1
      [&](auto& in, auto&) { in.to = column({2, 1}); },                       // 7.2
      [&](auto& in, auto&) { in.seconds = Column<double>::owned({-1, 3}); },  // 7.3
      [&](auto& in, auto&) { in.seconds = Column<double>::owned({kNaN, 3}); },       // 7.3
      [&](auto& in, auto&) { in.distanceM = Column<double>::owned({4, kInf}); },     // 7.4
      [&](auto& in, auto&) { in.pathStops = column({1, 1, 1, 0, 1}); },        // 7.5
      [&](auto& in, auto&) { in.pathStops = column({0, 1, 1, 0, 0}); },        // 7.6
      [&](auto& in, auto&) { in.pathStops = column({0, 1, 1, 2, 1}); },        // 8
      [&](auto& in, auto&) { in.pathSources = column({0, 2, 0}); },            // 9
      [&](auto& in, auto&) { in.sourceCount = 1; },                            // 9
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    StationPathsResult result = valid;
    StationPathsValidationInput in = validation_input(result, 2);
    cases[i](in, result);
    auto checked = validate_station_paths(in);
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error().status, Status::InvalidArg);
    EXPECT_EQ(checked.error().message, "Prepared station paths are invalid.");
  }

  StationPathsValidationInput empty;
  empty.offsets = Column<std::uint32_t>::owned({0});
  empty.pathOffsets = Column<std::uint32_t>::owned({0});
  EXPECT_TRUE(validate_station_paths(empty).ok());
}

}  // namespace
}  // namespace kesu::timetable
