// Street islands in the snapshot tool: the walkways of the islands a stop snaps onto, to the
// nearest point of the city and of the islands joined to it (a node, or a point along a street,
// which is split there, each piece keeping its edge's way, flag and share of metres), at every
// latitude and across the antimeridian, against a search of every node and street (east and
// west, 80 m and 160 m span ever more longitude toward a pole, which the pruning's cells must
// widen for); none to streets no stop snaps onto; and the stops' snaps on a graph whose own
// snapshot leaves its components out.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "../../../tools/globe_cells.h"
#include "../../../tools/street_islands.h"

namespace {

using kesu::tools::great_circle_m;
using kesu::tools::StreetGraphInput;

constexpr double kMetresPerDegree = 111194.93;
constexpr std::uint32_t kNone = UINT32_MAX;

// A city of 8 x 8 two-way streets 60 m apart with its south-west corner at (lon, lat), then
// `chains` islands of 2 or 3 nodes 5 to 30 m apart, lying up to `out` metres from the city.
StreetGraphInput city_with_islands(double lon, double lat, int chains, std::mt19937_64& rng, double out = 150) {
  const double east = 1 / (kMetresPerDegree * std::cos(lat * 3.14159265358979323846 / 180));
  const double north = 1 / kMetresPerDegree;
  StreetGraphInput g;
  const auto node = [&](double x, double y) {
    g.lon.push_back(kesu::tools::wrapped_lon(lon + x * east));
    g.lat.push_back(lat + y * north);
    return static_cast<std::uint32_t>(g.lon.size() - 1);
  };
  const auto two_way = [&](std::uint32_t a, std::uint32_t b) {
    const double m = great_circle_m(g.lon[a], g.lat[a], g.lon[b], g.lat[b]);
    g.edges.push_back({a, b, m, -1});
    g.edges.push_back({b, a, m, -1});
  };
  for (int r = 0; r < 8; ++r) {
    for (int c = 0; c < 8; ++c) {
      const std::uint32_t u = node(c * 60.0, r * 60.0);
      if (c > 0) two_way(u - 1, u);
      if (r > 0) two_way(u - 8, u);
    }
  }
  std::uniform_real_distribution<double> place(-out, 420 + out), step(5, 30), angle(0, 6.283185307179586);
  for (int i = 0; i < chains; ++i) {
    double x = place(rng), y = place(rng);
    const double a = angle(rng);
    std::uint32_t previous = node(x, y);
    for (int k = 1, count = 2 + static_cast<int>(rng() % 2); k < count; ++k) {
      const double s = step(rng);
      x += s * std::cos(a), y += s * std::sin(a);
      const std::uint32_t u = node(x, y);
      two_way(previous, u);
      previous = u;
    }
  }
  return g;
}

// Where a walkway from an island node ends: a node, or a point `along` whole metres from `lo`
// on the segment from lo to hi, at (lon, lat).
struct End {
  double m = 0;
  std::uint32_t node = kNone, lo = 0, hi = 0;
  double along = 0, lon = 0, lat = 0;
  bool operator<(const End& o) const {
    return std::tie(m, node, lo, hi, along) < std::tie(o.m, o.node, o.lo, o.hi, o.along);
  }
};

TEST(StreetIslands, WalkwaysJoinEachNodeToTheNearestPointOfTheStreetsWithinReachAtEveryLatitude) {
  std::mt19937_64 rng(57);
  int walkways = 0, to_segments = 0, beyond = 0, kept = 0, joined_to_islands = 0, beyond_80m_near = 0;
  for (const double lat : {0.0, 49.48, -63.0, 78.2, 85.0, -88.5, 89.5}) {
    for (const double lon : {8.47, -0.002, -120.3, 179.9995}) {
      StreetGraphInput g = city_with_islands(lon, lat, 30, rng, 300);
      const std::size_t edges = g.edges.size(), n = g.lon.size();
      // Every island holds a stop, so each node of one with a point of the city within 160 m,
      // the snapping limit, gets a walkway to the nearest: a node (the smaller of equals), or
      // the point of a street nearest it, to the whole metre along the street, where that lies a
      // metre or more from its ends. An island with a walkway of 80 m or less is joined within
      // 80 m, the others within 160 m. The islands joined so are then the city for those still
      // apart, joined to them the same way, round after round until none is.
      const std::vector<std::uint32_t> roots = kesu::tools::component_roots(g);
      std::vector<std::uint8_t> target(n, 0), apart(n, 0);  // by node: the round's city, the islands still apart
      std::fill(target.begin(), target.begin() + 64, 1);
      std::fill(apart.begin() + 64, apart.end(), 1);
      const auto nearest = [&](std::uint32_t u, double reach) {
        std::optional<End> best;
        const auto consider = [&](const End& end) {
          if (end.m <= reach && (!best || end < *best)) best = end;
        };
        for (std::uint32_t v = 0; v < n; ++v) {
          if (target[v]) consider({great_circle_m(g.lon[u], g.lat[u], g.lon[v], g.lat[v]), v, 0, 0, 0, g.lon[v], g.lat[v]});
        }
        const kesu::tools::LocalPlane plane(g.lon[u], g.lat[u], g.lat[u]);
        for (const StreetGraphInput::Edge& e : g.edges) {
          if (!target[e.from] || e.from > e.to) continue;  // every street runs both ways: each once
          const auto a = plane(g.lon[e.from], g.lat[e.from]), b = plane(g.lon[e.to], g.lat[e.to]);
          const double dx = b.x - a.x, dy = b.y - a.y;
          const double t = std::clamp(-(a.x * dx + a.y * dy) / (dx * dx + dy * dy), 0.0, 1.0);
          const double length = great_circle_m(g.lon[e.from], g.lat[e.from], g.lon[e.to], g.lat[e.to]);
          const double along = std::round(t * length);
          if (along < 1 || along > length - 1) continue;
          const double foot_lon = kesu::tools::wrapped_lon(g.lon[e.from] + along / length * kesu::tools::east_of(g.lon[e.to], g.lon[e.from]));
          const double foot_lat = g.lat[e.from] + along / length * (g.lat[e.to] - g.lat[e.from]);
          consider({great_circle_m(g.lon[u], g.lat[u], foot_lon, foot_lat), kNone, e.from, e.to, along, foot_lon, foot_lat});
        }
        return best;
      };
      std::vector<std::pair<std::uint32_t, End>> expected;
      std::array<std::uint64_t, 3> joined_by_reach{};  // within 80 m, only within 160 m, kept
      for (bool joined = true, first = true; joined; first = false) {
        std::vector<std::uint8_t> near(n, 0), any(n, 0);  // by root
        const std::size_t round = expected.size();
        for (std::uint32_t u = 64; u < n; ++u) {
          if (!apart[u]) continue;
          const std::optional<End> best = nearest(u, 160);
          if (!best) continue;
          expected.emplace_back(u, *best);
          any[roots[u]] = 1;
          near[roots[u]] |= best->m <= kesu::tools::kWalkwayMetres;
        }
        for (std::size_t i = round; i < expected.size(); ++i) {
          beyond_80m_near += near[roots[expected[i].first]] && expected[i].second.m > kesu::tools::kWalkwayMetres;
        }
        joined = false;
        for (std::uint32_t u = 0; u < n; ++u) {
          target[u] = apart[u] && any[roots[u]];
          if (target[u]) apart[u] = 0, joined = true;
          if (target[u] && roots[u] == u) ++joined_by_reach[near[u] ? 0 : 1], joined_to_islands += !first;
        }
      }
      for (std::uint32_t u = 64; u < n; ++u) {
        beyond += apart[u];
        joined_by_reach[2] += apart[u] && roots[u] == u;
      }
      std::vector<End> points;  // the points along streets, once each
      for (const auto& [u, end] : expected) {
        if (end.node == kNone && std::none_of(points.begin(), points.end(), [&](const End& p) { return p.lo == end.lo && p.hi == end.hi && p.along == end.along; })) {
          points.push_back(end);
        }
      }
      const std::vector<std::uint8_t> stops(n, 1);
      const StreetGraphInput input = g;
      const kesu::tools::StreetIslands islands = kesu::tools::prune_street_islands(g, stops);
      const std::string where = "latitude " + std::to_string(lat) + ", longitude " + std::to_string(lon);
      EXPECT_EQ(islands.islands, 30u) << where;
      EXPECT_EQ(islands.dropped, 0u) << where;
      EXPECT_EQ((std::array{islands.joined_near, islands.joined_far, islands.kept}), joined_by_reach) << where;
      EXPECT_EQ(islands.joined, joined_by_reach[0] + joined_by_reach[1]) << where;
      EXPECT_EQ(islands.street_nodes, points.size()) << where;
      kept += static_cast<int>(islands.kept);
      // The input's nodes as they were, then one at each point along a street.
      ASSERT_EQ(g.lon.size(), n + points.size()) << where;
      ASSERT_TRUE(std::equal(input.lon.begin(), input.lon.end(), g.lon.begin())) << where;
      ASSERT_TRUE(std::equal(input.lat.begin(), input.lat.end(), g.lat.begin())) << where;
      // The edges as they were, each street split at a point in two pieces each way, then the walkways.
      ASSERT_EQ(g.edges.size(), edges + 2 * points.size() + 2 * expected.size()) << where;
      const std::size_t first_walkway = edges + 2 * points.size();
      const auto node_at = [&](const End& end) {
        for (std::uint32_t k = static_cast<std::uint32_t>(n); k < g.lon.size(); ++k) {
          if (g.lon[k] == end.lon && g.lat[k] == end.lat) return k;
        }
        return kNone;
      };
      for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& [u, end] = expected[i];
        const std::uint32_t v = end.node != kNone ? end.node : node_at(end);
        ASSERT_NE(v, kNone) << where;
        const StreetGraphInput::Edge& there = g.edges[first_walkway + 2 * i];
        const StreetGraphInput::Edge& back = g.edges[first_walkway + 2 * i + 1];
        EXPECT_EQ(std::make_tuple(there.from, there.to, there.meters, there.reciprocal), std::make_tuple(u, v, end.m, 0)) << where;
        EXPECT_EQ(std::make_tuple(back.from, back.to, back.meters, back.reciprocal), std::make_tuple(v, u, end.m, 0)) << where;
        to_segments += end.node == kNone;
      }
      // Each edge, from its place through the pieces after the edges, still runs from its start
      // to its end, its metres shared among its pieces, its flag theirs.
      for (std::size_t i = 0; i < edges; ++i) {
        const StreetGraphInput::Edge& e = input.edges[i];
        std::uint32_t at = g.edges[i].from, previous = kNone;
        double m = 0;
        std::size_t piece = i;
        for (std::size_t steps = 0; steps <= points.size(); ++steps) {
          const StreetGraphInput::Edge& p = g.edges[piece];
          EXPECT_EQ(p.reciprocal, e.reciprocal) << where;
          m += p.meters, previous = at, at = p.to;
          if (at < n) break;
          const auto next = std::find_if(g.edges.begin() + static_cast<std::ptrdiff_t>(edges), g.edges.begin() + static_cast<std::ptrdiff_t>(first_walkway),
                                         [&](const StreetGraphInput::Edge& x) { return x.from == at && x.to != previous; });
          ASSERT_NE(next, g.edges.begin() + static_cast<std::ptrdiff_t>(first_walkway)) << where;
          piece = static_cast<std::size_t>(next - g.edges.begin());
        }
        EXPECT_EQ(std::make_pair(g.edges[i].from, at), std::make_pair(e.from, e.to)) << where << ", edge " << i;
        EXPECT_NEAR(m, e.meters, 1e-9) << where << ", edge " << i;
      }
      EXPECT_EQ(islands.walkways, expected.size()) << where;
      walkways += static_cast<int>(expected.size());
    }
  }
  EXPECT_GT(walkways, 400);
  EXPECT_GT(to_segments, 200);
  EXPECT_GT(beyond, 100);
  EXPECT_GT(kept, 0);
  EXPECT_GT(joined_to_islands, 100);
  EXPECT_GT(beyond_80m_near, 50);
}

// An island is joined only to a network a stop snaps onto: with stops on the islands alone, the
// city's streets hold none, and every island stays as it is, kept for its stop and unjoined.
TEST(StreetIslands, NoWalkwayJoinsANetworkNoStopSnapsOnto) {
  std::mt19937_64 rng(59);
  StreetGraphInput g = city_with_islands(8.47, 49.48, 30, rng);
  const StreetGraphInput input = g;
  std::vector<std::uint8_t> stops(g.lon.size(), 1);
  std::fill(stops.begin(), stops.begin() + 64, 0);
  const kesu::tools::StreetIslands islands = kesu::tools::prune_street_islands(g, stops);
  EXPECT_EQ(std::make_tuple(islands.islands, islands.dropped, islands.joined, islands.kept, islands.walkways),
            std::make_tuple(std::uint64_t{30}, std::uint64_t{0}, std::uint64_t{0}, std::uint64_t{30}, std::uint64_t{0}));
  EXPECT_EQ(g.lon, input.lon);
  EXPECT_EQ(g.edges.size(), input.edges.size());
}

TEST(StreetIslands, StopsSnapOnAGraphWhoseSnapshotLeavesItsComponentsOut) {
  std::mt19937_64 rng(58);
  StreetGraphInput g = city_with_islands(8.47, 49.48, 10, rng);
  std::vector<std::array<double, 2>> stops;
  for (std::size_t u = 60; u < g.lon.size(); u += 3) stops.push_back({g.lon[u] + 2e-5, g.lat[u]});
  const kesu::tools::StopSnaps with = kesu::tools::stop_snaps(g, stops);
  g.components = false;
  EXPECT_EQ(kesu::tools::stop_snaps(g, stops), with);
  EXPECT_GT(std::count_if(with.begin(), with.end(), [](const std::vector<std::uint32_t>& snap) { return !snap.empty(); }), 5);
}

}  // namespace
