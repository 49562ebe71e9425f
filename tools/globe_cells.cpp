// Cells of the globe: the keys of the cells about a segment.
#include "globe_cells.h"

#include <algorithm>

namespace kesu::tools {
namespace {

using street::kRadiansPerDegree;
// A segment whose box spans more cells than this is filed along its length instead.
constexpr std::int64_t kBoxCells = 16;

}  // namespace

// Columns are floor(360 / widest), so each is at least as wide as a cell must be at widest_lat.
// The cosine is held above 1e-6, so at a pole there is one column rather than a division by zero.
// With cell_lat 0.5 and widest_lat 60, widest is 1: 360 columns of 1 degree.
GlobeCells::GlobeCells(double widest_lat, double cell_metres) {
  cell_lat = cell_metres / kMetresPerDegree;
  const double widest = std::min(cell_lat / std::max(std::cos(std::min(widest_lat, 90.0) * kRadiansPerDegree), 1e-6), 360.0);
  columns = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::floor(360 / widest)));
  cell_lon = 360.0 / static_cast<double>(columns);
}

GlobeCells::Walk GlobeCells::walk(double lon_a, double lat_a, double lon_b, double lat_b, double margin) const {
  Walk w{};
  // b's longitude is unwrapped beside a's. For a at 179 and b at -179, lon_to is 181, so the box
  // spans 2 degrees. column() can then pass the last column, and key() wraps it.
  w.lon_to = lon_a + east_of(lon_b, lon_a);
  w.lat_margin = margin / kMetresPerDegree;
  // The margin is widened by the cosine at the end nearer a pole, where degrees of longitude are
  // narrowest.
  w.lon_margin = std::min(w.lat_margin / std::max(std::cos(std::min(std::max(std::abs(lat_a), std::abs(lat_b)), 90.0) * kRadiansPerDegree), 1e-6), 360.0);
  w.r0 = row(std::min(lat_a, lat_b) - w.lat_margin), w.r1 = row(std::max(lat_a, lat_b) + w.lat_margin);
  w.c0 = column(std::min(lon_a, w.lon_to) - w.lon_margin), w.c1 = column(std::max(lon_a, w.lon_to) + w.lon_margin);
  w.box = (w.r1 - w.r0 + 1) * (w.c1 - w.c0 + 1) <= kBoxCells;
  const double spans = std::max(std::abs(lat_b - lat_a) / cell_lat, std::abs(w.lon_to - lon_a) / cell_lon);
  // ceil(2 * spans) + 1 intervals keep neighbouring points at most half a cell apart in both
  // directions.
  w.steps = static_cast<std::int64_t>(std::ceil(2 * spans)) + 1;
  w.reach_rows = 1 + static_cast<std::int64_t>(std::ceil(w.lat_margin / cell_lat));
  // More columns than the circle holds would only repeat cells once key() wraps them.
  w.reach_columns = std::min(columns, 1 + static_cast<std::int64_t>(std::ceil(w.lon_margin / cell_lon)));
  return w;
}

double GlobeCells::bound(double lon_a, double lat_a, double lon_b, double lat_b, double margin) const {
  const Walk w = walk(lon_a, lat_a, lon_b, lat_b, margin);
  // A box's count is exact. For a walk, every point's neighbourhood is counted before duplicates
  // are removed.
  return w.box ? static_cast<double>((w.r1 - w.r0 + 1) * (w.c1 - w.c0 + 1))
               : static_cast<double>(w.steps + 1) * static_cast<double>(2 * w.reach_rows + 1) * static_cast<double>(2 * w.reach_columns + 1);
}

std::vector<std::uint64_t> GlobeCells::about(double lon_a, double lat_a, double lon_b, double lat_b, double margin) const {
  const Walk w = walk(lon_a, lat_a, lon_b, lat_b, margin);
  const double lon_to = w.lon_to;
  const std::int64_t steps = w.steps, reach_rows = w.reach_rows, reach_columns = w.reach_columns;
  std::vector<std::uint64_t> keys;
  if (w.box) {
    for (std::int64_t r = w.r0; r <= w.r1; ++r) {
      for (std::int64_t c = w.c0; c <= w.c1; ++c) keys.push_back(key(r, c));
    }
  } else {
    for (std::int64_t k = 0; k <= steps; ++k) {
      const double f = static_cast<double>(k) / static_cast<double>(steps);
      const std::int64_t r = row(lat_a + f * (lat_b - lat_a)), c = column(lon_a + f * (lon_to - lon_a));
      for (std::int64_t dr = -reach_rows; dr <= reach_rows; ++dr) {
        for (std::int64_t dc = -reach_columns; dc <= reach_columns; ++dc) keys.push_back(key(r + dr, c + dc));
      }
    }
  }
  // Neighbourhoods of consecutive points overlap, and wrapped columns repeat, so the keys are
  // deduplicated.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

}  // namespace kesu::tools
