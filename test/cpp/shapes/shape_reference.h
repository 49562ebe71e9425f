// Seeded random shapes and stops for the shape tests, and plain references: nearest shape
// points by scanning every point, and the stop alignment recurrence written out directly.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "output/polyline.h"
#include "output/shape_geometry.h"

namespace kesu::output::testing {

// Shapes with repeated points, 16/17-point leaves, jumps beyond 1 km and loops that come back
// over their own points; stops near the shape, on its points, repeated, or far from it. Every
// fourth seed gives a case full of exact ties.
struct RandomCase {
  std::vector<double> shape;  // flat longitude, latitude
  std::vector<double> stops;
};

// Many exact ties: a shape wandering over a few grid places and stops exactly on them, so
// that equal candidate distances and equal path costs with different origins are common.
inline RandomCase tied_case(std::mt19937_64& rng) {
  RandomCase c;
  const std::size_t n = 2 + rng() % 40;
  for (std::size_t i = 0; i < n; ++i) c.shape.insert(c.shape.end(), {0.001 * double(rng() % 3), 0.001 * double(rng() % 2)});
  const std::size_t m = 2 + rng() % 6;
  for (std::size_t j = 0; j < m; ++j) c.stops.insert(c.stops.end(), {0.001 * double(rng() % 3), 0.001 * double(rng() % 2)});
  return c;
}

inline RandomCase random_case(std::uint32_t seed) {
  std::mt19937_64 rng(seed);
  if (seed % 4 == 0) return tied_case(rng);
  auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
  auto chance = [&](double p) { return uniform(0, 1) < p; };
  constexpr double kDegreesPerKm = 1 / 111.32;
  RandomCase c;
  const double lon0 = uniform(-179, 179), lat0 = uniform(-60, 60);
  const std::size_t sizes[] = {0, 1, 2, 16, 17, 33, 34};
  std::size_t n = chance(0.3) ? sizes[rng() % 7] : rng() % 80;
  double lon = lon0, lat = lat0;
  std::vector<std::pair<double, double>> points;
  const double stepKm = chance(0.5) ? 0.05 : 0.3;
  while (points.size() < n) {
    if (!points.empty() && chance(0.08)) {  // a repeated point
      points.push_back(points.back());
      continue;
    }
    if (points.size() > 4 && chance(0.04)) {  // a loop back over earlier points
      const std::size_t from = rng() % points.size();
      for (std::size_t i = points.size(); i-- > from && points.size() < n;) points.push_back(points[i]);
      lon = points.back().first, lat = points.back().second;
      continue;
    }
    const double km = chance(0.05) ? uniform(1.2, 3) : uniform(0, stepKm);
    const double angle = uniform(0, 6.283185307179586);
    lon += km * kDegreesPerKm * std::cos(angle) / std::cos(lat * 0.017453292519943295);
    lat += km * kDegreesPerKm * std::sin(angle);
    points.push_back({lon, lat});
  }
  for (auto [x, y] : points) c.shape.insert(c.shape.end(), {x, y});

  const std::size_t m = chance(0.1) ? rng() % 2 : 2 + rng() % 9;
  std::size_t at = 0;
  for (std::size_t j = 0; j < m; ++j) {
    double x = lon0, y = lat0;
    if (!points.empty()) {
      at = std::min(points.size() - 1, at + (chance(0.8) ? rng() % 6 : 0));
      if (chance(0.1)) at = rng() % points.size();  // out of order
      std::tie(x, y) = points[at];
    }
    if (chance(0.05)) {
      x += 0.05, y += 0.05;  // far from every point
    } else if (!chance(0.2)) {
      const double km = uniform(0, chance(0.5) ? 0.1 : 0.9);
      x += km * kDegreesPerKm * uniform(-1, 1);
      y += km * kDegreesPerKm * uniform(-1, 1);
    }
    if (j > 0 && chance(0.1)) x = c.stops[c.stops.size() - 2], y = c.stops.back();  // the same stop again
    c.stops.insert(c.stops.end(), {x, y});
  }
  return c;
}

// Every point within 1 km, by distance then index, at most 16.
inline std::vector<ShapeCandidate> brute_force_nearest(const std::vector<double>& shape, double lon, double lat) {
  std::vector<ShapeCandidate> all;
  for (std::size_t i = 0; i < shape.size() / 2; ++i) {
    const double d = great_circle_km(lon, lat, shape[2 * i], shape[2 * i + 1]);
    if (d <= 1) all.push_back({i, d});
  }
  std::sort(all.begin(), all.end(), [](const ShapeCandidate& a, const ShapeCandidate& b) {
    return a.distanceKm != b.distanceKm ? a.distanceKm < b.distanceKm : a.point < b.point;
  });
  if (all.size() > 16) all.resize(16);
  return all;
}

// The alignment recurrence over brute-force candidates, written out as plainly as it reads.
inline std::vector<std::uint32_t> reference_alignment(const std::vector<double>& shape, const std::vector<double>& stops) {
  const std::size_t n = shape.size() / 2, m = stops.size() / 2;
  if (m < 2 || n == 0) return {};
  std::vector<double> along(n, 0.0);
  for (std::size_t i = 1; i < n; ++i) {
    along[i] = along[i - 1] + great_circle_km(shape[2 * i - 2], shape[2 * i - 1], shape[2 * i], shape[2 * i + 1]);
  }
  struct Label {
    std::size_t point, origin;
    double cost;
    std::size_t back;
  };
  std::vector<std::vector<Label>> layers(m);
  for (const auto& c : brute_force_nearest(shape, stops[0], stops[1])) layers[0].push_back({c.point, c.point, c.distanceKm, 0});
  if (layers[0].empty()) return {};
  for (std::size_t j = 1; j < m; ++j) {
    const double gap = great_circle_km(stops[2 * j - 2], stops[2 * j - 1], stops[2 * j], stops[2 * j + 1]);
    const double allowance = std::max(3 * gap, 0.2);
    for (const auto& c : brute_force_nearest(shape, stops[2 * j], stops[2 * j + 1])) {
      std::vector<Label> options;
      for (std::size_t k = 0; k < layers[j - 1].size(); ++k) {
        const Label& l = layers[j - 1][k];
        if (l.point > c.point) continue;
        const double excess = std::max(along[c.point] - along[l.point] - allowance, 0.0);
        const double penalty = (c.point == l.point && gap > 0.05) ? 2.0 : 0.0;
        options.push_back({c.point, l.origin, penalty + ((c.distanceKm + l.cost) + 0.05 * excess), k});
      }
      if (options.empty()) continue;
      // Smallest cost, then larger origin, then first scanned.
      std::stable_sort(options.begin(), options.end(), [](const Label& a, const Label& b) {
        return a.cost != b.cost ? a.cost < b.cost : a.origin > b.origin;
      });
      layers[j].push_back(options.front());
    }
    if (layers[j].empty()) return {};
  }
  std::vector<Label> finals;
  for (const Label& l : layers[m - 1]) {
    if (l.point > l.origin) finals.push_back(l);
  }
  if (finals.empty()) return {};
  std::stable_sort(finals.begin(), finals.end(), [](const Label& a, const Label& b) {
    return a.cost != b.cost ? a.cost < b.cost : a.point - a.origin < b.point - b.origin;
  });
  std::vector<std::uint32_t> result(m);
  Label at = finals.front();
  for (std::size_t j = m; j-- > 0;) {
    result[j] = static_cast<std::uint32_t>(at.point);
    if (j > 0) at = layers[j - 1][at.back];
  }
  return result;
}

}  // namespace kesu::output::testing
