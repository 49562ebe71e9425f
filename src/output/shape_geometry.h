// One transit shape as an indexed polyline: its points, the cumulative length along it, a
// bounding-volume tree over the points' unit vectors for nearest-point queries within 1 km, and
// a cache of those queries' answers. The tree is stored in pre-order (an inner node's left child
// follows it), so a search walks one flat array; boxes bound chord lengths on the unit sphere,
// which only grow with great-circle distance, so a box farther than the current bound can hold
// no better point.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/call_error.h"
#include "common/native_footprint.h"
#include "output/nearest_cache.h"
#include "output/polyline.h"

namespace kesu::output {

struct ShapePoint {
  double lon;
  double lat;
};

struct ShapePointTreeNode {
  double minX, minY, minZ;
  double maxX, maxY, maxZ;
  std::uint32_t start;  // first point covered
  std::uint32_t end;    // one past the last point covered
  std::uint32_t right;  // right child, or 0 for a leaf
};

// An answer of the nearest-point search: at most 16 candidates, by distance, then by index.
struct ShapeCandidates {
  static constexpr std::size_t kMax = 16;
  std::array<ShapeCandidate, kMax> items;
  std::size_t size = 0;
  std::span<const ShapeCandidate> view() const { return {items.data(), size}; }
};

class ShapeGeometry {
 public:
  // Fails when the shape has 2^32 points or more.
  static Result<ShapeGeometry> build(std::vector<ShapePoint> points);

  std::size_t point_count() const { return points_.size(); }
  std::span<const ShapePoint> points() const { return points_; }
  std::span<const double> cumulative_km() const { return cumulativeKm_; }
  std::span<const ShapePointTreeNode> tree() const { return tree_; }
  const std::optional<std::vector<std::uint32_t>>& distinct_point_indices() const { return distinctPointIndices_; }
  const NearestPointCache& nearest_cache() const { return nearestCache_; }

  // The (at most 16) shape points within 1 km of a coordinate, nearest first; answers are
  // cached by the coordinate's exact bits.
  ShapeCandidates nearest_points(double lon, double lat);
  // The same within a budget of work: every tree node the search enters and every point it
  // reads takes one from `budget`. None (and nothing cached) when the budget runs out first; a
  // cached answer costs nothing.
  std::optional<ShapeCandidates> nearest_points(double lon, double lat, std::uint64_t& budget);

  // The memory estimate the host reads as `estimatedBytes`.
  double estimated_bytes() const;

 private:
  ShapeGeometry() = default;
  std::uint32_t build_tree(std::uint32_t start, std::uint32_t end);

  std::vector<ShapePoint> points_;
  std::vector<double> cumulativeKm_;
  std::vector<ShapePointTreeNode> tree_;
  std::optional<std::vector<std::uint32_t>> distinctPointIndices_;  // absent when no point repeats its predecessor
  NearestPointCache nearestCache_;
};

// What the engine is told the geometry holds: its memory estimate.
NativeFootprint native_footprint(const ShapeGeometry& geometry);

// Longitude, latitude pairs from flat values; an odd count or a value that is not finite fails.
Result<std::vector<ShapePoint>> coordinate_pairs_from_flat(std::span<const double> values);

// The constructor's body: pairs from flat values, then the geometry.
Result<ShapeGeometry> new_shape_geometry(std::span<const double> values);

// The piece of the shape from point `first` to point `end`, joined to exact start and finish
// coordinates when they are given and differ from the shape's own points.
Result<PolylineResult> clip_shape_polyline(const ShapeGeometry& geometry, std::uint32_t first, std::uint32_t end,
                                           std::optional<std::span<const double>> start,
                                           std::optional<std::span<const double>> finish);

}  // namespace kesu::output
