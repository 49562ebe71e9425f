// The geometry of the straight walks the tools make (the walks that barriers bar, an island's
// walkways to the streets): a local plane of metres east and north about a point, and cells of
// degrees that meet across the antimeridian, which file segments and points so that those within
// reach of a walk lie in the few cells about it.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "street/geometry.h"

namespace kesu::tools {

// Metres a degree of latitude, on the sphere great_circle_m measures on, to the last bit as
// tools/lib/footpaths.js has it (the radius times the radians of a degree).
inline constexpr double kMetresPerDegree = street::kEarthRadiusM * street::kRadiansPerDegree;

struct PlanePoint {
  double x = 0, y = 0;
};

// The longitude difference lon - from, the short way round the earth: in -180 to 180.
inline double east_of(double lon, double from) {
  const double d = lon - from;
  return d >= 180 ? d - 360 : d < -180 ? d + 360 : d;
}

// A longitude within a turn of -180 to 180 brought into it.
inline double wrapped_lon(double lon) { return lon > 180 ? lon - 360 : lon < -180 ? lon + 360 : lon; }

// A local plane: metres east and north of a point, the east scale that of a latitude.
struct LocalPlane {
  double lon0 = 0, lat0 = 0, kx = 0;
  LocalPlane(double lon, double lat, double scale_lat)
      : lon0(lon), lat0(lat), kx(std::cos(scale_lat * street::kRadiansPerDegree) * kMetresPerDegree) {}
  PlanePoint operator()(double lon, double lat) const { return {east_of(lon, lon0) * kx, (lat - lat0) * kMetresPerDegree}; }
};

// Cells `cell_metres` tall and wide enough at every latitude up to `widest_lat`, keyed by row and
// column, the columns dividing the circle of longitude (so that cells meet across the
// antimeridian).
struct GlobeCells {
  double cell_lat = 1, cell_lon = 360;
  std::int64_t columns = 1;

  GlobeCells(double widest_lat, double cell_metres);
  std::int64_t row(double lat) const { return static_cast<std::int64_t>(std::floor(lat / cell_lat)); }
  std::int64_t column(double lon) const { return static_cast<std::int64_t>(std::floor((lon + 180) / cell_lon)); }
  std::uint64_t key(std::int64_t row, std::int64_t column) const {
    const std::int64_t c = ((column % columns) + columns) % columns;
    return static_cast<std::uint64_t>(row) << 32 ^ (static_cast<std::uint64_t>(c) & 0xFFFFFFFFu);
  }
  std::uint64_t key_of(double lon, double lat) const { return key(row(lat), column(lon)); }

  // The most keys `about` gives for the segment.
  double bound(double lon_a, double lat_a, double lon_b, double lat_b, double margin) const;

  // The keys of the cells about the segment from a to b (b's longitude taken the short way
  // round), `margin` metres around it: those of its box, or for a long one those about points
  // along it at most half a cell apart, each with the cells around it that hold every point
  // within a cell and the margin of it. A point is a segment from it to itself.
  std::vector<std::uint64_t> about(double lon_a, double lat_a, double lon_b, double lat_b, double margin) const;

 private:
  // How `about` walks the segment: its box, or points along it with the cells around each.
  struct Walk {
    double lon_to, lat_margin, lon_margin;
    std::int64_t r0, r1, c0, c1;
    bool box;
    std::int64_t steps, reach_rows, reach_columns;
  };
  Walk walk(double lon_a, double lat_a, double lon_b, double lat_b, double margin) const;
};

}  // namespace kesu::tools
