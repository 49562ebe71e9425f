// Street islands in the snapshot tool: the stops' snaps on a graph whose own snapshot leaves its
// components out.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "../../../tools/street_islands.h"

namespace {

using kesu::tools::great_circle_m;
using kesu::tools::StreetGraphInput;

constexpr double kMetresPerDegree = 111194.93;

// A city of 8 x 8 two-way streets 60 m apart with its south-west corner at (lon, lat), then
// `chains` islands of 2 or 3 nodes 5 to 30 m apart, lying up to 150 m from the city.
StreetGraphInput city_with_islands(double lon, double lat, int chains, std::mt19937_64& rng) {
  const double east = 1 / (kMetresPerDegree * std::cos(lat * 3.14159265358979323846 / 180));
  const double north = 1 / kMetresPerDegree;
  StreetGraphInput g;
  const auto node = [&](double x, double y) {
    g.lon.push_back(lon + x * east);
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
  std::uniform_real_distribution<double> place(-150, 570), step(5, 30), angle(0, 6.283185307179586);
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

TEST(StreetIslands, StopsSnapOnAGraphWhoseSnapshotLeavesItsComponentsOut) {
  std::mt19937_64 rng(58);
  StreetGraphInput g = city_with_islands(8.47, 49.48, 10, rng);
  std::vector<std::array<double, 2>> stops;
  for (std::size_t u = 60; u < g.lon.size(); u += 3) stops.push_back({g.lon[u] + 2e-5, g.lat[u]});
  const std::vector<std::uint8_t> with = kesu::tools::stop_nodes(g, stops);
  g.components = false;
  EXPECT_EQ(kesu::tools::stop_nodes(g, stops), with);
  EXPECT_GT(std::count(with.begin(), with.end(), 1), 5);
}

}  // namespace
