// Building a shape geometry (cumulative lengths, the point tree), the nearest-point search
// with its cache, the memory estimate and leg clipping.
#include "output/shape_geometry.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kesu::output {
namespace {

constexpr double kDegreesToRadians = 0.017453292519943295;
// The squared chord on the unit sphere of an arc of 1 km: (2 sin(1 / 12742.0176))^2.
constexpr double kOneKmChordSquared = 2.4636759793835275e-8;
// A little wider than the latitude span of 1 km, in degrees.
constexpr double kOneKmLatitudeDegrees = 0.00899320363824538;
// A range of 16 points or fewer is a leaf; a range of 17 splits into halves of 8 and 9.
constexpr std::uint32_t kLeafSplit = 17;  // ranges this long or longer are split

struct UnitVector {
  double x, y, z;
};

// A point on the unit sphere. The straight-line distance between two of these is the chord that
// the tree's boxes bound.
UnitVector unit_vector(double lon, double lat) {
  const double phi = lat * kDegreesToRadians;
  const double lambda = lon * kDegreesToRadians;
  const double cosPhi = std::cos(phi);
  return {cosPhi * std::cos(lambda), cosPhi * std::sin(lambda), std::sin(phi)};
}

// On each axis this is zero inside the box and otherwise the gap to the nearer face, so the result
// is the squared distance from q to the box: a lower bound on the chord² to any point inside it.
double box_distance_squared(const ShapePointTreeNode& node, const UnitVector& q) {
  const double dx = std::max(node.minX - q.x, 0.0) + std::max(q.x - node.maxX, 0.0);
  const double dy = std::max(node.minY - q.y, 0.0) + std::max(q.y - node.maxY, 0.0);
  const double dz = std::max(node.minZ - q.z, 0.0) + std::max(q.z - node.maxZ, 0.0);
  return dx * dx + dy * dy + dz * dz;
}

// Follows build_tree's split exactly, so the reserve equals the final node count; for example, 40
// points give 1 + 2 × (1 + 2) = 7 nodes.
std::size_t tree_node_count(std::uint64_t length) {
  return length >= kLeafSplit ? 1 + tree_node_count(length / 2) + tree_node_count(length - length / 2) : 1;
}

// One nearest-point search: the list and its bound tighten as leaves are read. Each node
// entered and each point read takes one from the budget; a search that would go past it stops
// unfinished.
class NearestSearch {
 public:
  NearestSearch(std::span<const ShapePoint> points, std::span<const ShapePointTreeNode> tree, double lon, double lat,
                ShapeCandidates& list, std::uint64_t& budget)
      : points_(points), tree_(tree), lat_(lat), from_(lon, lat), q_(unit_vector(lon, lat)), list_(list),
        lambda_(degrees_to_radians(lon)), phi_(degrees_to_radians(lat)), budget_(budget) {
    // Points that pass the latitude filter lie within this many degrees of the query's
    // latitude; away from the poles the product of the two cosines is then at least cosProduct_.
    const double reach = std::fabs(lat) + kOneKmLatitudeDegrees;
    if (reach < 89) cosProduct_ = std::cos(phi_) * std::cos(degrees_to_radians(reach));
    // The cheap reject test starts at 1 km, the same reach as bound_'s initial chord.
    set_reject(1);
  }

  // Recurses into the nearer child and continues the loop with the farther one, so the bound
  // tightened by the near side can prune the far side. The budget is charged for each node before
  // its box is tested.
  void visit(std::uint32_t a) {
    for (;;) {
      if (budget_ == 0) {
        unfinished_ = true;
        return;
      }
      --budget_;
      const ShapePointTreeNode& node = tree_[a];
      // The 1e-15 slack keeps rounding in the unit vectors from pruning a box whose points lie
      // exactly at the bound.
      if (box_distance_squared(node, q_) > bound_ + 1e-15) return;
      // A right index of 0 marks a leaf: the root sits at 0 and is never anyone's right child.
      if (node.right == 0) {
        // A leaf is read whole or not at all, so its full point count must fit in what is left of
        // the budget.
        if (node.end - node.start > budget_) {
          unfinished_ = true;
          return;
        }
        budget_ -= node.end - node.start;
        read_leaf(node);
        return;
      }
      // Pre-order layout: the left child is stored right after its parent.
      const std::uint32_t left = a + 1;
      const std::uint32_t right = node.right;
      if (box_distance_squared(tree_[right], q_) < box_distance_squared(tree_[left], q_)) {
        visit(right);
        a = left;
      } else {
        visit(left);
        a = right;
      }
      // Once a deeper call runs out of budget, the far side is not searched.
      if (unfinished_) return;
    }
  }

  bool unfinished() const { return unfinished_; }

 private:
  void read_leaf(const ShapePointTreeNode& node) {
    auto& items = list_.items;
    for (std::uint32_t i = node.start; i < node.end; ++i) {
      const ShapePoint& p = points_[i];
      // The filters run from cheapest to dearest: the latitude band, then the reject bound, then
      // the exact distance, which must be finite and at most 1 km.
      if (std::fabs(p.lat - lat_) > kOneKmLatitudeDegrees) continue;
      if (surely_farther(p)) continue;
      const double d = from_.km_to(p.lon, p.lat);
      if (d > 1 || !std::isfinite(d)) continue;
      std::size_t place = list_.size;
      // Scans back from the end to find the insertion place. Equal distances are ordered by point
      // index, so a tie keeps the lower index first: with distances 0.2 and 0.5 listed, 0.3 goes
      // to place 1.
      while (place > 0 && (items[place - 1].distanceKm > d || (items[place - 1].distanceKm == d && items[place - 1].point > i))) {
        --place;
      }
      // With 16 listed and no better distance, the place is 16 and the point is dropped.
      if (place >= ShapeCandidates::kMax) continue;
      // When the list is full, last is 15, so the shift pushes the 16th entry off the end.
      const std::size_t last = std::min(list_.size, ShapeCandidates::kMax - 1);
      std::copy_backward(items.begin() + place, items.begin() + last, items.begin() + last + 1);
      items[place] = {i, d};
      list_.size = last + 1;
      // A full list shrinks both the box bound and the reject test to its 16th distance, using
      // chord = 2 sin(d / diameter).
      if (list_.size == ShapeCandidates::kMax) {
        const double chord = 2 * std::sin(items[ShapeCandidates::kMax - 1].distanceKm / 12742.0176);
        bound_ = chord * chord;
        set_reject(items[ShapeCandidates::kMax - 1].distanceKm);
      }
    }
  }

  // A cheap test that a point lies farther than `km` (1 km, or the 16th distance once 16 are
  // listed), strictly and with a wide margin, so that the exact distance would skip it too.
  // The haversine term a is at least sin²(Δφ/2) + cosProduct · sin²(Δλ/2), sin x is at least
  // x - x³/6 on [0, 1], and the distance is at least 12742.0176 · √a.
  void set_reject(double km) {
    // The relative and absolute margins keep rounding from rejecting a point that the exact
    // distance would keep.
    const double limit = (km * (1 + 1e-9) + 1e-9) / 12742.0176;
    rejectA_ = limit * limit;
  }
  bool surely_farther(const ShapePoint& p) const {
    const double y = std::fabs(degrees_to_radians(p.lat) - phi_) / 2;
    const double x = std::fabs(degrees_to_radians(p.lon) - lambda_) / 2;
    const double sinY = y * (1 - y * y / 6);
    // Past 1 radian the cubic bound is not used; 0 still bounds the square from below, leaving
    // only the latitude term to decide.
    const double sinX = x <= 1 ? x * (1 - x * x / 6) : 0;
    return sinY * sinY + cosProduct_ * (sinX * sinX) > rejectA_;
  }

  std::span<const ShapePoint> points_;
  std::span<const ShapePointTreeNode> tree_;
  double lat_;
  GreatCircleFrom from_;
  UnitVector q_;
  ShapeCandidates& list_;
  // Until 16 are listed, only boxes within a 1 km chord are entered.
  double bound_ = kOneKmChordSquared;
  double lambda_;
  double phi_;
  double cosProduct_ = 0;  // 0 near the poles: only the latitude term bounds the distance there
  double rejectA_ = 0;
  std::uint64_t& budget_;
  bool unfinished_ = false;
};

}  // namespace

Result<std::vector<ShapePoint>> coordinate_pairs_from_flat(std::span<const double> values) {
  const auto fail = [] { return CallError::generic("Shape coordinates must be finite longitude/latitude pairs."); };
  if (values.size() % 2 != 0) return fail();
  std::vector<ShapePoint> points;
  points.reserve(values.size() / 2);
  // Values are read as lon, lat, lon, lat; an empty input gives no points and no error.
  for (std::size_t i = 0; i < values.size(); i += 2) {
    const ShapePoint p{values[i], values[i + 1]};
    if (!std::isfinite(p.lon) || !std::isfinite(p.lat)) return fail();
    points.push_back(p);
  }
  return points;
}

Result<ShapeGeometry> new_shape_geometry(std::span<const double> values) {
  auto points = coordinate_pairs_from_flat(values);
  if (!points.ok()) return std::move(points).error();
  return ShapeGeometry::build(std::move(points).value());
}

Result<ShapeGeometry> ShapeGeometry::build(std::vector<ShapePoint> points) {
  const std::size_t n = points.size();
  // Point indices and range ends are stored as uint32, so the end value n itself must fit.
  if (std::uint64_t(n) > std::numeric_limits<std::uint32_t>::max()) {
    return CallError::generic("Shape point count exceeds the index domain.");
  }
  ShapeGeometry g;
  g.points_ = std::move(points);
  g.points_.shrink_to_fit();
  const auto& p = g.points_;

  // resize zero-fills, so entry 0 is 0 and entry i is the length along the shape from point 0 to
  // point i.
  g.cumulativeKm_.resize(n);
  for (std::size_t i = 1; i < n; ++i) {
    g.cumulativeKm_[i] = g.cumulativeKm_[i - 1] + great_circle_km(p[i - 1].lon, p[i - 1].lat, p[i].lon, p[i].lat);
  }

  // An empty shape has no tree, and its nearest-point searches find nothing.
  if (n > 0) {
    g.tree_.reserve(tree_node_count(n));
    g.build_tree(0, static_cast<std::uint32_t>(n));
  }

  // The index list is made only at the first repeat: it holds every earlier index, then each later
  // point that differs from its predecessor. For points A, B, B, C this gives 0, 1, 3.
  for (std::size_t i = 1; i < n; ++i) {
    const bool repeats = p[i].lon == p[i - 1].lon && p[i].lat == p[i - 1].lat;
    if (!g.distinctPointIndices_) {
      if (repeats) {
        auto& list = g.distinctPointIndices_.emplace(i);
        for (std::size_t k = 0; k < i; ++k) list[k] = static_cast<std::uint32_t>(k);
      }
    } else if (!repeats) {
      g.distinctPointIndices_->push_back(static_cast<std::uint32_t>(i));
    }
  }
  if (g.distinctPointIndices_) g.distinctPointIndices_->shrink_to_fit();
  return g;
}

std::uint32_t ShapeGeometry::build_tree(std::uint32_t start, std::uint32_t end) {
  // The slot is taken before the children are built, so the node keeps its pre-order index.
  const auto index = static_cast<std::uint32_t>(tree_.size());
  tree_.emplace_back();
  ShapePointTreeNode node{};
  if (end - start >= kLeafSplit) {
    const std::uint32_t mid = start + (end - start) / 2;
    const std::uint32_t leftIndex = build_tree(start, mid);
    node.right = build_tree(mid, end);
    // These references are taken only after both recursive calls, since appending to tree_ may
    // move its storage.
    const ShapePointTreeNode& left = tree_[leftIndex];
    const ShapePointTreeNode& right = tree_[node.right];
    node.minX = std::min(left.minX, right.minX);
    node.minY = std::min(left.minY, right.minY);
    node.minZ = std::min(left.minZ, right.minZ);
    node.maxX = std::max(left.maxX, right.maxX);
    node.maxY = std::max(left.maxY, right.maxY);
    node.maxZ = std::max(left.maxZ, right.maxZ);
  } else {
    constexpr double inf = std::numeric_limits<double>::infinity();
    // An empty box to start, so the first point sets every bound.
    node.minX = node.minY = node.minZ = inf;
    node.maxX = node.maxY = node.maxZ = -inf;
    for (std::uint32_t i = start; i < end; ++i) {
      const UnitVector v = unit_vector(points_[i].lon, points_[i].lat);
      // Written as comparisons so that a NaN never widens the box.
      if (v.x < node.minX) node.minX = v.x;
      if (v.y < node.minY) node.minY = v.y;
      if (v.z < node.minZ) node.minZ = v.z;
      if (v.x > node.maxX) node.maxX = v.x;
      if (v.y > node.maxY) node.maxY = v.y;
      if (v.z > node.maxZ) node.maxZ = v.z;
    }
  }
  node.start = start;
  node.end = end;
  tree_[index] = node;
  return index;
}

ShapeCandidates ShapeGeometry::nearest_points(double lon, double lat) {
  // With the largest budget the search always finishes, so the optional below is always filled.
  std::uint64_t unbounded = std::numeric_limits<std::uint64_t>::max();
  return *nearest_points(lon, lat, unbounded);
}

std::optional<ShapeCandidates> ShapeGeometry::nearest_points(double lon, double lat, std::uint64_t& budget) {
  const auto key = NearestPointCache::Key::of(lon, lat);
  ShapeCandidates list;
  // An empty cache skips the lookup.
  if (!nearestCache_.empty()) {
    if (const auto* cached = nearestCache_.find(key)) {
      std::copy(cached->begin(), cached->end(), list.items.begin());
      list.size = cached->size();
      return list;
    }
  }
  if (!tree_.empty()) {
    NearestSearch search(points_, tree_, lon, lat, list, budget);
    search.visit(0);
    if (search.unfinished()) return std::nullopt;
  }
  // Every finished answer is cached, including an empty one from an empty tree.
  nearestCache_.insert(key, list.view());
  return list;
}

NativeFootprint native_footprint(const ShapeGeometry& geometry) {
  NativeFootprint footprint;
  footprint.own = static_cast<std::uint64_t>(geometry.estimated_bytes());
  return footprint;
}

double ShapeGeometry::estimated_bytes() const {
  const std::uint64_t distinct = distinctPointIndices_ ? distinctPointIndices_->capacity() : 0;
  // Capacities, not sizes, are counted, so reserved slack is included: 16 bytes per point and per
  // cache order slot, 8 per cumulative length, 64 per tree node and per cache table slot, 4 per
  // distinct index, plus the cache's candidate bytes.
  const std::uint64_t bytes = 16 * (std::uint64_t(points_.capacity()) + nearestCache_.order_capacity()) +
                              8 * std::uint64_t(cumulativeKm_.capacity()) +
                              64 * (std::uint64_t(tree_.capacity()) + nearestCache_.table_capacity()) + 4 * distinct +
                              nearestCache_.candidate_bytes();
  return static_cast<double>(bytes);
}

namespace {

Result<std::optional<ShapePoint>> read_shape_endpoint(std::optional<std::span<const double>> values) {
  // An absent endpoint is not an error; a present one must hold exactly two finite numbers.
  if (!values) return std::optional<ShapePoint>();
  if (values->size() != 2) return CallError::generic("Shape endpoint must contain two finite coordinates.");
  const ShapePoint p{(*values)[0], (*values)[1]};
  if (!std::isfinite(p.lon) || !std::isfinite(p.lat)) {
    return CallError::generic("Shape endpoint must contain two finite coordinates.");
  }
  return std::optional<ShapePoint>(p);
}

bool same_point(const ShapePoint& a, const ShapePoint& b) { return a.lon == b.lon && a.lat == b.lat; }

}  // namespace

Result<PolylineResult> clip_shape_polyline(const ShapeGeometry& geometry, std::uint32_t first, std::uint32_t end,
                                           std::optional<std::span<const double>> start,
                                           std::optional<std::span<const double>> finish) {
  auto from = read_shape_endpoint(start);
  if (!from.ok()) return std::move(from).error();
  auto to = read_shape_endpoint(finish);
  if (!to.ok()) return std::move(to).error();
  // Requires first ≤ end < point count; an empty shape fails for any bounds.
  if (end < first || end >= geometry.point_count()) return CallError::generic("Invalid shape clipping bounds.");

  const auto points = geometry.points();
  const auto cumulative = geometry.cumulative_km();
  // The length along the shape comes from the cumulative difference; any joined endpoint adds its
  // own great-circle span.
  double lengthKm = cumulative[end] - cumulative[first];
  PolylineResult line;
  auto& out = line.coordinates;
  // Two values per point: the end - first + 1 shape points, the two possible endpoints, and one
  // spare.
  out.reserve(2 * (std::size_t(end - first) + 3));
  const auto append = [&](const ShapePoint& p) {
    out.push_back(p.lon);
    out.push_back(p.lat);
  };

  // The start is joined only when it differs from the first shape point.
  if (from.value() && !same_point(*from.value(), points[first])) {
    append(*from.value());
    lengthKm += great_circle_km(from.value()->lon, from.value()->lat, points[first].lon, points[first].lat);
  }
  append(points[first]);
  ShapePoint last = points[first];
  for (std::size_t i = std::size_t(first) + 1; i <= end; ++i) {
    // Consecutive copies of the last emitted shape point are skipped; they add nothing to the
    // length, since a repeated point contributes zero to the cumulative sum.
    if (same_point(points[i], last)) continue;
    append(points[i]);
    last = points[i];
  }
  if (to.value() && !same_point(*to.value(), points[end])) {
    append(*to.value());
    lengthKm += great_circle_km(points[end].lon, points[end].lat, to.value()->lon, to.value()->lat);
  }
  // A single emitted point is doubled so that the polyline always has two points; for example,
  // first equal to end with no endpoints gives that point twice.
  if (out.size() == 2) append(points[first]);
  // Kilometres to metres.
  line.distanceM = lengthKm * 1000;
  return line;
}

}  // namespace kesu::output
