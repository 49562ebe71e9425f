// A brute-force reading of the snapping rules for the differential tests: every node of the
// snapshot passes the window, quick-reject and 160 m tests (no grid), every long two-way edge
// is tested against the query window (no cell map), and every two-way edge whose source is a
// candidate is projected, in candidate order, unless its target came earlier in that order.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "street/snapping.h"

namespace kesu::street::testing {

// The views are spans into the snapshot, so the snapshot must outlive the reference. snap uses
// position_ as scratch, restoring it before it returns, so one object serves many queries in turn
// but not at once.
class SnapReference {
 public:
  explicit SnapReference(const StreetSnapshot& s) : s_(s) {
    lats_ = *float64_array_view(s, "nodeLats");
    lons_ = *float64_array_view(s, "nodeLons");
    offsets_ = *uint32_array_view(s, "edgeOffsets");
    targets_ = *uint32_array_view(s, "edgeTargets");
    lengths_ = *float64_array_view(s, "edgeDistances");
    components_ = *component_by_node_view(s);
    flags_ = reciprocal_edge_flags(s);
    tails_.resize(targets_.size());
    // The edges are stored per source node: edge e from offsets_[u] up to offsets_[u + 1] leaves
    // u, and tails_ records that u for every e.
    for (std::uint32_t u = 0; u + 1 < offsets_.size(); ++u) {
      for (std::uint32_t e = offsets_[u]; e < offsets_[u + 1]; ++e) tails_[e] = u;
    }
    position_.assign(lats_.size(), kNone);
  }

  // A null allowed set admits every component; a set restricts node candidates to 80 m and
  // requires both ends of a projected edge to be in the set.
  SnapResult snap(const ComponentSet* allowed, double lon, double lat) {
    constexpr double pi = 3.14159265358979323846, rad = pi / 180, R = 6371008.8;
    const double phi = lat * rad;
    // 0.16 km over the km per degree of longitude, that figure floored at 1 so the window stays
    // bounded near the poles. At latitude 49.4, cos is about 0.651, giving 72.5 km per degree and
    // a window of about 0.0022 degree.
    const double dlon = 0.16 / std::max(std::abs(std::cos(phi)) * 111.32, 1.0);
    const double dlat = 0.0014469947727313835;
    const double k = std::max(std::cos(std::min(std::abs(phi) + 2.511376220356186e-5, pi / 2)), 0.0);
    auto haversine = [&](std::uint32_t n) {
      const double dphi = (lats_[n] - lat) * rad;
      const double a = std::sin(dphi / 2), b = std::sin(((lons_[n] - lon) * rad) / 2);
      const double h = a * a + (std::cos(phi) * std::cos(lats_[n] * rad)) * (b * b);
      // atan2(sqrt h, sqrt(1 - h)) is the half central angle, and 12742017.6 is 2R for the R
      // above, so this yields metres.
      return std::atan2(std::sqrt(h), std::sqrt(1 - h)) * 12742017.6;
    };
    std::vector<SnapCandidate> candidates;
    for (std::uint32_t n = 0; n < lats_.size(); ++n) {
      if (lats_[n] < lat - dlat || lats_[n] > lat + dlat || lons_[n] < lon - dlon || lons_[n] > lon + dlon) continue;
      const double dphi = (lats_[n] - lat) * rad;
      double dl = std::abs(lons_[n] - lon) * rad;
      // The longitude gap is taken the short way round, so points either side of the antimeridian
      // are not pushed apart.
      if (dl > pi) dl = 2 * pi - dl;
      // 25600 is 160 squared: a flat estimate in square metres throws out nodes clearly beyond 160
      // m before the haversine is computed.
      if ((dphi * dphi + (k * dl) * (k * dl)) * (R * R) > 25600) continue;
      const double d = haversine(n);
      if (d <= 160) candidates.push_back({d, n});
    }
    std::stable_sort(candidates.begin(), candidates.end(), snap_order_less);
    std::optional<SnapCandidate> chosen;
    // Without a set the first candidate in snap order wins; with one, the first within 80 m whose
    // component is allowed.
    for (const SnapCandidate& c : candidates) {
      if (!allowed) {
        chosen = c;
        break;
      }
      if (c.distance <= 80 && allowed->contains(components_[c.node])) {
        chosen = c;
        break;
      }
    }
    // Long edges near the point.
    const SnapshotHeader& h = s_.header();
    auto cell = [&](double x, double origin) { return floor_to_i32((x - origin) / h.spatial_cell_degrees); };
    // The window is 80 m each way: metres per degree of longitude, floored at 1000.
    const double wlon = 80.0 / std::max(std::abs(std::cos(lat * rad)) * 111320, 1000.0);
    const double wlat = 0.0007234973863656917;
    const std::int32_t wr0 = cell(lat - wlat, h.spatial_min_lat), wr1 = cell(lat + wlat, h.spatial_min_lat);
    const std::int32_t wc0 = cell(lon - wlon, h.spatial_min_lon), wc1 = cell(lon + wlon, h.spatial_min_lon);
    for (std::uint32_t e = 0; e < targets_.size(); ++e) {
      const std::uint32_t u = tails_[e], v = targets_[e];
      if (u >= v || flags_[e] != 1) continue;
      // An edge counts as long when its latitude or longitude extent, at 111320 m per degree,
      // reaches 160 m.
      if (!(std::abs(lats_[u] - lats_[v]) * 111320 >= 160 || std::abs(lons_[u] - lons_[v]) * 111320 >= 160)) continue;
      const double lo_lon = std::min(lons_[u], lons_[v]), hi_lon = std::max(lons_[u], lons_[v]);
      const double lo_lat = std::min(lats_[u], lats_[v]), hi_lat = std::max(lats_[u], lats_[v]);
      const std::int32_t r0 = cell(lo_lat, h.spatial_min_lat), r1 = cell(hi_lat, h.spatial_min_lat);
      const std::int32_t c0 = cell(lo_lon, h.spatial_min_lon), c1 = cell(hi_lon, h.spatial_min_lon);
      // Cell indices are 32-bit, and the product of two spans may not fit 64 bits, so it is formed
      // in 128 bits.
      const __int128 cells = (static_cast<__int128>(r1) - r0 + 1) * (static_cast<__int128>(c1) - c0 + 1);
      // Boxes of at most 4096 cells are matched by cell ranges and larger ones by degrees, so both
      // endpoints of a near long edge join the candidates, at any distance.
      const bool near = cells <= 4096 ? (r0 <= wr1 && r1 >= wr0 && c0 <= wc1 && c1 >= wc0)
                                      : (lo_lat <= lat + wlat && hi_lat >= lat - wlat && lo_lon <= lon + wlon &&
                                         hi_lon >= lon - wlon);
      if (near) {
        candidates.push_back({haversine(u), u});
        candidates.push_back({haversine(v), v});
      }
    }
    std::stable_sort(candidates.begin(), candidates.end(), snap_order_less);
    std::vector<SnapCandidate> unique;
    for (const SnapCandidate& c : candidates) {
      // After the sort only the first entry of each run of one node is kept, so a node found both
      // ways appears once.
      if (unique.empty() || unique.back().node != c.node) unique.push_back(c);
    }
    // Projections onto every two-way edge leaving a candidate, in candidate order.
    for (std::size_t i = 0; i < unique.size(); ++i) position_[unique[i].node] = static_cast<std::uint32_t>(i);
    const double kx = std::cos(lat * rad) * 111.32, ky = 110.574;
    std::vector<std::pair<std::uint64_t, EdgeProjection>> found;
    for (std::uint32_t e = 0; e < targets_.size(); ++e) {
      const std::uint32_t u = tails_[e], v = targets_[e];
      // A pair of reciprocal edges is projected only from the endpoint ranked first; an edge whose
      // target ranked earlier is left to its reverse.
      if (position_[u] == kNone || flags_[e] == 0 || (position_[v] != kNone && position_[v] < position_[u])) continue;
      const double xu = kx * (lons_[u] - lon), yu = ky * (lats_[u] - lat);
      const double dx = kx * (lons_[v] - lon) - xu, dy = ky * (lats_[v] - lat) - yu;
      const double L = dx * dx + dy * dy;
      // A zero-length edge has no direction to project on.
      if (L <= 0) continue;
      // t is where the point's foot falls on the edge, 0 at u and 1 at v; feet outside the segment
      // are skipped.
      const double t = -(xu * dx + yu * dy) / L;
      if (!(0 <= t && t <= 1)) continue;
      const double d = std::sqrt((xu + t * dx) * (xu + t * dx) + (yu + t * dy) * (yu + t * dy)) * 1000;
      if (d > 80) continue;
      // The rank sits in the high 32 bits and the edge in the low ones, so sorting the keys orders
      // projections by candidate and then by edge.
      found.push_back({std::uint64_t{position_[u]} << 32 | e,
                       EdgeProjection{d + t * lengths_[e], u, d + (1 - t) * lengths_[e], v, d, e, t}});
    }
    for (const SnapCandidate& c : unique) position_[c.node] = kNone;
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::optional<EdgeProjection> best;
    for (const auto& [key, p] : found) {
      if (allowed && !(allowed->contains(components_[p.source]) && allowed->contains(components_[p.target]))) continue;
      auto rank = [](const EdgeProjection& x) {
        return std::make_tuple(total_order_key(x.distance), std::min(x.source, x.target), std::max(x.source, x.target));
      };
      // Strict comparison keeps the earliest projection on a tie, so the distance, then the edge's
      // endpoints, settle the choice.
      if (!best || rank(p) < rank(*best)) best = p;
    }
    SnapResult result;
    // A projection wins only when strictly nearer than the chosen node; its two endpoints become
    // the candidates at their costs along the edge.
    if (best && (!chosen || best->distance < chosen->distance)) {
      result.candidates = {{best->source_cost, best->source}, {best->target_cost, best->target}};
      result.projection = best;
    } else if (chosen) {
      result.candidates = {*chosen};
    }
    std::stable_sort(result.candidates.begin(), result.candidates.end(), snap_order_less);
    // An edge whose endpoints are the same node would list it twice; the second entry is dropped.
    if (result.candidates.size() == 2 && result.candidates[0].node == result.candidates[1].node) {
      result.candidates.pop_back();
    }
    return result;
  }

 private:
  static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
  const StreetSnapshot& s_;
  std::span<const double> lats_, lons_, lengths_;
  std::span<const std::uint32_t> offsets_, targets_;
  std::span<const std::int32_t> components_;
  std::span<const std::uint8_t> flags_;
  std::vector<std::uint32_t> tails_, position_;
};

// Equal in every field, bit for bit.
inline ::testing::AssertionResult same_snap(const SnapResult& got, const SnapResult& want) {
  if (got.candidates != want.candidates) return ::testing::AssertionFailure() << "candidates differ";
  if (got.projection.has_value() != want.projection.has_value()) {
    return ::testing::AssertionFailure() << "projection present differs";
  }
  if (got.projection) {
    const EdgeProjection &a = *got.projection, &b = *want.projection;
    if (a.source != b.source || a.target != b.target || a.edge != b.edge ||
        total_order_key(a.distance) != total_order_key(b.distance) ||
        total_order_key(a.fraction) != total_order_key(b.fraction) ||
        total_order_key(a.source_cost) != total_order_key(b.source_cost) ||
        total_order_key(a.target_cost) != total_order_key(b.target_cost)) {
      return ::testing::AssertionFailure() << "projection differs";
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace kesu::street::testing
