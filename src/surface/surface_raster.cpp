/*
 * Paints a walked segment into a raster by sampling fractions along it: its two ends, every
 * crossing of a column or row line, and the midpoint of each piece between consecutive fractions,
 * each sample lowering the cell it lands in when within the budget.
 */
#include "surface/surface_raster.h"

#include <algorithm>

#include "street/geometry.h"

namespace kesu::surface {
namespace {

// Adds the fractions t in (0, 1) at which position p0 + (p1 - p0) t crosses a grid line
// k = 0 .. count. The range is clamped as floats first: a tiny box can put p far outside.
void add_crossings(double p0, double p1, std::uint32_t count, std::vector<double>& fractions) {
  if (p0 == p1) return;
  // Clamping to 0 .. count while still doubles keeps the int64 casts in range; a NaN or an empty
  // range fails lo <= hi.
  const double lo = std::max(std::ceil(std::min(p0, p1)), 0.0);
  const double hi = std::min(std::floor(std::max(p0, p1)), static_cast<double>(count));
  if (!(lo <= hi)) return;
  for (auto k = static_cast<std::int64_t>(lo); k <= static_cast<std::int64_t>(hi); ++k) {
    const double t = (static_cast<double>(k) - p0) / (p1 - p0);
    if (0 < t && t < 1) fractions.push_back(t);
  }
}

}  // namespace

void sample_street_raster(Raster& raster, double lon0, double lat0, double lon1, double lat1, double v0, double v1,
                          double budget, std::vector<double>& fractions) {
  const RasterFrame& f = raster.frame;
  fractions.assign({0.0, 1.0});
  add_crossings((lon0 - f.west) / (f.east - f.west) * f.width, (lon1 - f.west) / (f.east - f.west) * f.width, f.width,
                fractions);
  add_crossings((f.north - lat0) / (f.north - f.south) * f.height, (f.north - lat1) / (f.north - f.south) * f.height,
                f.height, fractions);
  // Removing equal fractions makes a corner crossing, on a column and a row line at once, sample
  // only once.
  std::sort(fractions.begin(), fractions.end(), street::total_order_less);
  fractions.erase(std::unique(fractions.begin(), fractions.end(),
                              [](double a, double b) { return street::total_order_key(a) == street::total_order_key(b); }),
                  fractions.end());
  const double limit = budget + 1e-9;
  auto value = [&](double t) { return v0 + (v1 - v0) * t; };
  for (const double t : fractions) {
    const double v = value(t);
    if (v <= limit) raster.lower_at(lon0 + (lon1 - lon0) * t, lat0 + (lat1 - lat0) * t, v);
  }
  for (std::size_t i = 1; i < fractions.size(); ++i) {
    const double t1 = fractions[i - 1], t2 = fractions[i];
    // A piece lies inside one cell, so its midpoint paints that cell with the smaller end value,
    // the value where the segment enters it.
    const double v = std::min(value(t1), value(t2));
    const double mid = (t1 + t2) / 2;
    if (v <= limit) raster.lower_at(lon0 + (lon1 - lon0) * mid, lat0 + (lat1 - lat0) * mid, v);
  }
}

}  // namespace kesu::surface
