// The rasters of a street surface: width x height cells of minutes over a box, row 0 along its
// north edge, +Infinity where nothing was reached. A walked segment paints the cells it
// crosses, each at the value where the segment enters it: one sample at every grid-line
// crossing and one per piece between crossings, so the work follows the segment, never the
// raster. Every float is clamped before it becomes an index.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace kesu::surface {

struct RasterFrame {
  double west = 0, south = 0, east = 0, north = 0;
  std::uint32_t width = 0, height = 0;

  bool contains(double lon, double lat) const { return west <= lon && lon <= east && south <= lat && lat <= north; }
  // The cell of a point inside the frame (a point on the east or north edge falls in the last
  // column or the first row).
  std::uint64_t cell_of(double lon, double lat) const {
    return column_of(lon) + std::uint64_t{width} * row_of(lat);
  }
  std::uint64_t column_of(double lon) const { return clamp_index((lon - west) / (east - west) * width, width); }
  std::uint64_t row_of(double lat) const { return clamp_index((north - lat) / (north - south) * height, height); }

 private:
  static std::uint64_t clamp_index(double position, std::uint32_t count) {
    const double f = std::floor(position);
    if (!(f > 0)) return 0;
    return f >= count - 1.0 ? count - 1 : static_cast<std::uint64_t>(f);
  }
};

struct Raster {
  RasterFrame frame;
  std::vector<double> cells;
  std::uint32_t finite_cells = 0;  // cells lowered from +Infinity, so never counted twice

  explicit Raster(const RasterFrame& f)
      : frame(f), cells(std::uint64_t{f.width} * f.height, std::numeric_limits<double>::infinity()) {}

  // cell = min(cell, value), a minimum that ignores NaN.
  void lower(std::uint64_t cell, double value) {
    double& c = cells[cell];
    if (!(value < c)) return;
    if (c == std::numeric_limits<double>::infinity() && finite_cells != 0xFFFFFFFFu) ++finite_cells;
    c = value;
  }
  // Lowers the cell of (lon, lat) when the point lies inside the frame.
  void lower_at(double lon, double lat, double value) {
    if (frame.contains(lon, lat)) lower(frame.cell_of(lon, lat), value);
  }
};

// Paints the segment from (lon0, lat0) to (lon1, lat1), whose value runs linearly from v0 to
// v1, into `raster`: only samples at or under budget + 1e-9 paint.
void sample_street_raster(Raster& raster, double lon0, double lat0, double lon1, double lat1, double v0, double v1,
                          double budget, std::vector<double>& fractions);

}  // namespace kesu::surface
