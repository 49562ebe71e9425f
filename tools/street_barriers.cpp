// Barriers: the lines of the barrier ways, their segments at grade, the crossings of the
// walkable ways, and the check of a straight walk against them.
#include "street_barriers.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>
#include <span>
#include <stdexcept>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "globe_cells.h"

namespace kesu::tools {
namespace {

// The most cells the segments at grade and the lines may be filed under (2 km of a line is 60
// to 180 cells; real extracts file at most a few hundred thousand), and the most the walkable
// ways' edges may look at beyond this many an edge, cells and the lines' segments filed there
// alike (real extracts' look at a few hundred thousand cells and fewer segments than they have
// edges): an extract past them is refused, not read for as long as its segments are long or
// many in one place.
constexpr double kMostFiledCells = 1 << 24;
constexpr double kLookedAnEdge = 16;

double cross(PlanePoint o, PlanePoint a, PlanePoint b) { return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x); }

// Whether c, on the line through a and b, lies within their box.
bool within(PlanePoint a, PlanePoint b, PlanePoint c) {
  return std::min(a.x, b.x) <= c.x && c.x <= std::max(a.x, b.x) && std::min(a.y, b.y) <= c.y && c.y <= std::max(a.y, b.y);
}

// Where segments pq and rs meet, as the fraction of pq and, for a touch, which end touches
// (0 p, 1 q, 2 r, 3 s; -1 for a crossing of their insides); none when they do not.
std::optional<std::pair<double, int>> meet(PlanePoint p, PlanePoint q, PlanePoint r, PlanePoint s) {
  const double d1 = cross(p, q, r), d2 = cross(p, q, s), d3 = cross(r, s, p), d4 = cross(r, s, q);
  if (((d1 > 0 && d2 < 0) || (d1 < 0 && d2 > 0)) && ((d3 > 0 && d4 < 0) || (d3 < 0 && d4 > 0))) {
    return std::pair<double, int>(d3 / (d3 - d4), -1);
  }
  if (d1 == 0 && within(p, q, r)) return std::pair<double, int>(0, 2);
  if (d2 == 0 && within(p, q, s)) return std::pair<double, int>(0, 3);
  if (d3 == 0 && within(r, s, p)) return std::pair<double, int>(0, 0);
  if (d4 == 0 && within(r, s, q)) return std::pair<double, int>(1, 1);
  return std::nullopt;
}

// The metres from c to segment ab.
double distance_to_segment(PlanePoint a, PlanePoint b, PlanePoint c) {
  const double dx = b.x - a.x, dy = b.y - a.y, length = dx * dx + dy * dy;
  const double t = length > 0 ? std::clamp(((c.x - a.x) * dx + (c.y - a.y) * dy) / length, 0.0, 1.0) : 0;
  return std::hypot(a.x + t * dx - c.x, a.y + t * dy - c.y);
}

double to_1e7(double degrees) { return std::round(degrees * 1e7) / 1e7; }

struct Segment {
  double lon_a, lat_a, lon_b, lat_b;
  std::uint32_t line;
  bool area;  // of a water area's line
};

// Where a walkable way and a line touch (a node they share, an end of one on the other): the
// directions from there along the line's segments and along the walkable way's edges, in the
// plane about the point.
struct Spoke {
  std::uint32_t line;
  double lon, lat;
  bool along_line;
  double angle;
  auto operator<=>(const Spoke&) const = default;
};

// The most ends of ways of one kind and line tags at one node that are paired into lines (a
// junction of tracks or of roads has 3 or 4); more are ways drawn on one spot, one line, and
// pairing them would cost the square of their number.
constexpr std::size_t kMostEndsPaired = 8;

// A walkway that meets a road in a cutting or on an embankment this close to one of its own
// ends ends on the road: a walker reaches it there and walks along it (a walkway to the nearest
// point of a street on an embankment, open to walkers, ends on the street's own segment, which
// the line's segment is to within the floating-point error of the point along it, far under
// this). One that starts a metre beside the road, at the end of a path that stops short of it,
// and goes on across it crosses the road.
constexpr double kOnTheRoadMetres = 0.1;

// Points where a walk meets a water area's outline this close are one (a walk through a vertex
// meets the two segments there).
constexpr double kOutlinePointMetres = 0.01;

// Within this many radians of a direction along the line, a walkable way runs along it.
constexpr double kAlongRadians = 1e-9;

// The angle between directions a and b, in radians from 0 to pi.
double angle_between(double a, double b) { return std::abs(std::remainder(a - b, 2 * std::numbers::pi)); }

// Whether the walkable ways that touch a line at one point cross it there (`spokes`, that
// point's): where the line passes the point, they leave it into two of the sectors its
// directions part the plane into (a level crossing, a ford); where the line ends there, they
// pass the point (a street past a ramp's end). A way that ends on the line or runs along it and
// back to its side crosses nothing, nor does one that runs along it to its end and on (a road on
// an embankment open to walkers, going on onto its bridge): it is the road itself.
bool touch_crosses(std::span<const Spoke> spokes) {
  std::vector<double> line, walk;
  for (const Spoke& s : spokes) (s.along_line ? line : walk).push_back(s.angle);
  const auto distinct = [](std::vector<double>& angles) {
    std::sort(angles.begin(), angles.end());
    angles.erase(std::unique(angles.begin(), angles.end(), [](double a, double b) { return b - a < kAlongRadians; }), angles.end());
  };
  distinct(line), distinct(walk);
  const auto along = [&](double w) {
    return std::any_of(line.begin(), line.end(), [&](double b) { return angle_between(w, b) < kAlongRadians; });
  };
  if (line.size() < 2) return std::count_if(walk.begin(), walk.end(), [&](double w) { return !along(w); }) >= 2;
  std::optional<std::size_t> first_sector;
  for (const double w : walk) {
    if (along(w)) continue;  // along the line
    // The sector between the line's directions below and above it, the one below the first and
    // above the last being one.
    const std::size_t sector = static_cast<std::size_t>(std::lower_bound(line.begin(), line.end(), w) - line.begin()) % line.size();
    if (first_sector && *first_sector != sector) return true;
    first_sector = sector;
  }
  return false;
}

}  // namespace

StreetBarriers street_barriers(const BarrierWays& ways, const StreetGraphInput& walking) {
  const auto way_count = static_cast<std::uint32_t>(ways.kind.size());
  if (ways.at_grade.size() != way_count || ways.line_tags.size() != way_count || ways.first.size() != way_count + std::size_t{1}) {
    throw std::invalid_argument("barriers: one kind, at-grade flag and line tags a way");
  }
  std::vector<std::uint32_t> parent(way_count);
  std::iota(parent.begin(), parent.end(), 0u);
  const auto join = [&](std::uint32_t x, std::uint32_t y) {
    const std::uint32_t a = find_root(parent, x), b = find_root(parent, y);
    parent[std::max(a, b)] = std::min(a, b);
  };
  // The lines of water: the ways of water areas that share a node, and the ways of one
  // multipolygon.
  std::unordered_map<std::int64_t, std::uint32_t> water_of_node;
  for (std::uint32_t w = 0; w < way_count; ++w) {
    if (ways.kind[w] != BarrierKind::water) continue;
    for (std::uint32_t i = ways.first[w]; i < ways.first[w + 1]; ++i) {
      if (ways.node_id[i] < 0) continue;
      const auto [it, inserted] = water_of_node.emplace(ways.node_id[i], w);
      if (!inserted) join(it->second, w);
    }
  }
  for (const auto& [x, y] : ways.same_line) {
    if (x >= way_count || y >= way_count || ways.kind[x] != ways.kind[y]) continue;
    join(x, y);
  }
  // The other lines: a track, a road, a river, each the ways that continue one another end to
  // end with its kind and line tags. At a node where more such ends meet (a junction of two
  // lines of one kind and tags), the two most nearly straight on go on as one, then the next
  // two; past kMostEndsPaired ends at one node (ways drawn on one spot, no junction a line runs
  // through) they are all one line. A way that leaves a line at a node inside one of its ways
  // (a spur at its switch, a ramp) or with other tags (a siding, a link) is a line of its own,
  // so that a crossing of it lets nothing across the line beside it.
  struct End {
    BarrierKind kind;
    std::uint32_t tags;
    std::int64_t node;
    double angle;  // of the way's direction from the node, in the plane about it
    std::uint32_t way;
    auto operator<=>(const End&) const = default;
  };
  std::vector<End> ends;
  for (std::uint32_t w = 0; w < way_count; ++w) {
    if (ways.kind[w] == BarrierKind::water || ways.first[w] >= ways.first[w + 1]) continue;
    for (const bool last : {false, true}) {
      const std::int64_t end = last ? ways.first[w + 1] - std::int64_t{1} : ways.first[w];
      const std::int64_t step = last ? -1 : 1;
      if (ways.node_id[end] < 0) continue;
      // Its direction: toward the next node along the way at another point.
      for (std::int64_t i = end + step; i >= ways.first[w] && i < ways.first[w + 1] && ways.node_id[i] >= 0; i += step) {
        if (ways.lon[i] == ways.lon[end] && ways.lat[i] == ways.lat[end]) continue;
        const LocalPlane plane(ways.lon[end], ways.lat[end], ways.lat[end]);
        const PlanePoint d = plane(ways.lon[i], ways.lat[i]);
        ends.push_back({ways.kind[w], ways.line_tags[w], ways.node_id[end], std::atan2(d.y, d.x), w});
        break;
      }
    }
  }
  std::sort(ends.begin(), ends.end());
  std::vector<std::tuple<double, std::size_t, std::size_t>> pairs;  // how far from straight on, ends
  std::vector<std::uint8_t> paired;
  for (std::size_t i = 0, j = 0; i < ends.size(); i = j) {
    while (j < ends.size() && ends[j].kind == ends[i].kind && ends[j].tags == ends[i].tags && ends[j].node == ends[i].node) ++j;
    if (j - i == 2) {
      join(ends[i].way, ends[i + 1].way);
      continue;
    }
    if (j - i > kMostEndsPaired) {
      for (std::size_t x = i + 1; x < j; ++x) join(ends[i].way, ends[x].way);
      continue;
    }
    pairs.clear();
    for (std::size_t x = i; x < j; ++x) {
      for (std::size_t y = x + 1; y < j; ++y) {
        pairs.emplace_back(std::numbers::pi - angle_between(ends[x].angle, ends[y].angle), x, y);
      }
    }
    std::sort(pairs.begin(), pairs.end());
    paired.assign(j - i, 0);
    for (const auto& [off, x, y] : pairs) {
      if (paired[x - i] || paired[y - i]) continue;
      paired[x - i] = paired[y - i] = 1;
      join(ends[x].way, ends[y].way);
    }
  }
  // The segments of each way, between usable nodes at distinct points.
  const auto each_segment = [&](std::uint32_t w, auto&& visit) {
    for (std::uint32_t i = ways.first[w]; i + 1 < ways.first[w + 1]; ++i) {
      if (ways.node_id[i] < 0 || ways.node_id[i + 1] < 0) continue;
      if (ways.lon[i] == ways.lon[i + 1] && ways.lat[i] == ways.lat[i + 1]) continue;
      visit(ways.lon[i], ways.lat[i], ways.lon[i + 1], ways.lat[i + 1]);
    }
  };
  // A line is kept when a stretch of it runs at grade, numbered in the order of its first way.
  std::vector<std::uint8_t> at_grade(way_count, 0);
  for (std::uint32_t w = 0; w < way_count; ++w) {
    if (ways.at_grade[w]) each_segment(w, [&](double, double, double, double) { at_grade[find_root(parent, w)] = 1; });
  }
  StreetBarriers out;
  constexpr std::uint32_t kNone = 0xFFFFFFFF;
  std::vector<std::uint32_t> line_of_root(way_count, kNone);
  std::vector<Segment> all;  // of the lines kept, at grade or not
  double widest_lat = 0;
  for (std::uint32_t w = 0; w < way_count; ++w) {
    const std::uint32_t root = find_root(parent, w);
    if (!at_grade[root]) continue;
    if (line_of_root[root] == kNone) {
      line_of_root[root] = static_cast<std::uint32_t>(out.line_kind.size());
      out.line_kind.push_back(ways.kind[w]);
      ++out.lines_by_kind[static_cast<std::size_t>(ways.kind[w])];
    }
    const std::uint32_t line = line_of_root[root];
    each_segment(w, [&](double lon_a, double lat_a, double lon_b, double lat_b) {
      all.push_back({lon_a, lat_a, lon_b, lat_b, line, ways.kind[w] == BarrierKind::water});
      widest_lat = std::max({widest_lat, std::abs(lat_a), std::abs(lat_b)});
      if (!ways.at_grade[w]) return;
      out.segments.insert(out.segments.end(), {lon_a, lat_a, lon_b, lat_b});
      out.segment_line.push_back(line);
    });
  }

  // Where the walkable ways cross the lines: each edge against the lines' segments filed in
  // the cells about it, a crossing at one point of one line kept once. A water area is crossed
  // by the walkable ways on a bridge or in a tunnel alone (`raised`): a path that enters the
  // water's outline at grade, as a pier does, or runs inside it, crosses no water. An edge
  // that touches a line crosses it only as touch_crosses says, from the directions of every
  // edge and segment about the point.
  struct Walked {
    double lon_p, lat_p, lon_q, lat_q;
    bool raised;
  };
  std::vector<Walked> walked;
  walked.reserve(walking.edges.size() + ways.raised.size() / 4);
  for (const StreetGraphInput::Edge& e : walking.edges) {
    walked.push_back({walking.lon[e.from], walking.lat[e.from], walking.lon[e.to], walking.lat[e.to], false});
  }
  for (std::size_t i = 0; i + 3 < ways.raised.size(); i += 4) {
    walked.push_back({ways.raised[i], ways.raised[i + 1], ways.raised[i + 2], ways.raised[i + 3], true});
  }
  for (const Walked& e : walked) widest_lat = std::max({widest_lat, std::abs(e.lat_p), std::abs(e.lat_q)});
  const GlobeCells cells(widest_lat, kBarrierCellMetres);
  double filing = 0, looking = 0;
  for (const Segment& a : all) filing += cells.bound(a.lon_a, a.lat_a, a.lon_b, a.lat_b, 0);
  for (const Walked& e : walked) looking += cells.bound(e.lon_p, e.lat_p, e.lon_q, e.lat_q, 0);
  const double most_looked = kMostFiledCells + kLookedAnEdge * static_cast<double>(walked.size());
  if (filing > kMostFiledCells || looking > most_looked) {
    const bool barrier = filing > kMostFiledCells;
    throw std::invalid_argument("barriers: the " + std::string(barrier ? "barrier" : "walkable") + " ways' segments lie in more than " +
                                std::to_string(static_cast<std::uint64_t>(barrier ? kMostFiledCells : most_looked)) +
                                " cells of 100 m, more than an extract's may");
  }
  std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> filed;
  for (std::uint32_t k = 0; k < all.size(); ++k) {
    for (const std::uint64_t key : cells.about(all[k].lon_a, all[k].lat_a, all[k].lon_b, all[k].lat_b, 0)) filed[key].push_back(k);
  }
  // The lines' segments the edges look at, counted before they look at them: as many as the
  // edges and the segments filed about them multiplied.
  double segments_looked = 0;
  for (const Walked& e : walked) {
    if (all.empty()) break;
    for (const std::uint64_t key : cells.about(e.lon_p, e.lat_p, e.lon_q, e.lat_q, 0)) {
      const auto it = filed.find(key);
      if (it != filed.end()) segments_looked += static_cast<double>(it->second.size());
    }
  }
  if (segments_looked > most_looked) {
    throw std::invalid_argument("barriers: the walkable ways' segments look at more than " +
                                std::to_string(static_cast<std::uint64_t>(most_looked)) +
                                " segments of barrier ways in the cells of 100 m about them, more than an extract's may");
  }
  std::vector<std::tuple<std::uint32_t, double, double, std::uint8_t>> found;  // line, lon, lat, at grade
  std::vector<Spoke> spokes;
  std::vector<std::uint32_t> looked;
  for (const Walked& e : walked) {
    if (all.empty()) break;
    const LocalPlane plane(e.lon_p, e.lat_p, e.lat_p);
    const PlanePoint p = plane(e.lon_p, e.lat_p), q = plane(e.lon_q, e.lat_q);
    looked.clear();
    for (const std::uint64_t key : cells.about(e.lon_p, e.lat_p, e.lon_q, e.lat_q, 0)) {
      const auto it = filed.find(key);
      if (it != filed.end()) looked.insert(looked.end(), it->second.begin(), it->second.end());
    }
    std::sort(looked.begin(), looked.end());
    looked.erase(std::unique(looked.begin(), looked.end()), looked.end());
    for (const std::uint32_t k : looked) {
      const Segment& s = all[k];
      if (s.area != e.raised) continue;
      const auto met = meet(p, q, plane(s.lon_a, s.lat_a), plane(s.lon_b, s.lat_b));
      if (!met) continue;
      const auto [t, end] = *met;
      double lon = e.lon_p + t * east_of(e.lon_q, e.lon_p), lat = e.lat_p + t * (e.lat_q - e.lat_p);
      lon = wrapped_lon(lon);
      if (end == 1) lon = e.lon_q, lat = e.lat_q;
      if (end == 2) lon = s.lon_a, lat = s.lat_a;
      if (end == 3) lon = s.lon_b, lat = s.lat_b;
      if (end == -1 || e.raised) {  // over or under the line
        found.emplace_back(s.line, to_1e7(lon), to_1e7(lat), 0);
        continue;
      }
      // A touch: the directions from the point along the edge and along the segment, each end
      // of either that is not the point.
      const LocalPlane at(lon, lat, lat);
      const auto spoke = [&](double to_lon, double to_lat, bool along_line) {
        if (to_lon == lon && to_lat == lat) return;
        const PlanePoint d = at(to_lon, to_lat);
        spokes.push_back({s.line, lon, lat, along_line, std::atan2(d.y, d.x)});
      };
      spoke(e.lon_p, e.lat_p, false), spoke(e.lon_q, e.lat_q, false);
      spoke(s.lon_a, s.lat_a, true), spoke(s.lon_b, s.lat_b, true);
    }
  }
  std::sort(spokes.begin(), spokes.end());
  for (std::size_t i = 0, j = 0; i < spokes.size(); i = j) {
    while (j < spokes.size() && spokes[j].line == spokes[i].line && spokes[j].lon == spokes[i].lon && spokes[j].lat == spokes[i].lat) ++j;
    if (touch_crosses(std::span<const Spoke>(spokes).subspan(i, j - i))) {
      found.emplace_back(spokes[i].line, to_1e7(spokes[i].lon), to_1e7(spokes[i].lat), 1);
    }
  }
  // Each point of a line once, at grade where any way crosses it there at grade.
  std::sort(found.begin(), found.end());
  for (std::size_t i = 0; i < found.size(); ++i) {
    const auto& [line, lon, lat, at_grade] = found[i];
    if (i + 1 < found.size() && std::get<0>(found[i + 1]) == line && std::get<1>(found[i + 1]) == lon && std::get<2>(found[i + 1]) == lat) {
      continue;  // the last of the point's, the one at grade if any is
    }
    out.crossings.insert(out.crossings.end(), {lon, lat});
    out.crossing_line.push_back(line);
    out.crossing_at_grade.push_back(at_grade);
  }
  return out;
}

std::string barriers_json(const StreetBarriers& barriers) {
  nlohmann::json kinds = nlohmann::json::array(), line_kinds = nlohmann::json::array();
  for (const char* name : kBarrierKindNames) kinds.push_back(name);
  for (const BarrierKind kind : barriers.line_kind) line_kinds.push_back(static_cast<int>(kind));
  const nlohmann::json doc = {
      {"kinds", kinds},
      {"lineKinds", line_kinds},
      {"segments", barriers.segments},
      {"segmentLines", barriers.segment_line},
      {"crossings", barriers.crossings},
      {"crossingLines", barriers.crossing_line},
      {"crossingsAtGrade", barriers.crossing_at_grade},
  };
  return doc.dump();
}

BarrierCheck::BarrierCheck(const StreetBarriers& barriers) : barriers_(barriers) {
  if (barriers.crossing_at_grade.size() != barriers.crossing_line.size()) {
    throw std::invalid_argument("barriers: one at-grade flag a crossing");
  }
  double widest_lat = 0;
  for (std::size_t i = 1; i < barriers.segments.size(); i += 2) widest_lat = std::max(widest_lat, std::abs(barriers.segments[i]));
  for (std::size_t i = 1; i < barriers.crossings.size(); i += 2) widest_lat = std::max(widest_lat, std::abs(barriers.crossings[i]));
  const GlobeCells cells(widest_lat, kBarrierCellMetres);
  widest_lat_ = widest_lat;
  double filing = 0;
  for (std::size_t k = 0; k < barriers.segment_line.size(); ++k) {
    const double* s = &barriers.segments[4 * k];
    filing += cells.bound(s[0], s[1], s[2], s[3], 0);
  }
  if (filing > kMostFiledCells) {
    throw std::invalid_argument("barriers: their segments at grade lie in more than " +
                                std::to_string(static_cast<std::uint64_t>(kMostFiledCells)) + " cells of 100 m");
  }
  for (std::uint32_t k = 0; k < barriers.segment_line.size(); ++k) {
    const double* s = &barriers.segments[4 * static_cast<std::size_t>(k)];
    for (const std::uint64_t key : cells.about(s[0], s[1], s[2], s[3], 0)) segment_cells_[key].push_back(k);
  }
  for (std::uint32_t k = 0; k < barriers.crossing_line.size(); ++k) {
    const double lon = barriers.crossings[2 * static_cast<std::size_t>(k)], lat = barriers.crossings[2 * static_cast<std::size_t>(k) + 1];
    crossing_cells_[cells.key(cells.row(lat), cells.column(lon))].push_back(k);
  }
}

std::optional<BarrierKind> BarrierCheck::barred(double lon_a, double lat_a, double lon_b, double lat_b, CrossingsBeside beside) const {
  if (barriers_.segment_line.empty()) return std::nullopt;
  const bool walkway = beside == CrossingsBeside::at_grade;
  const GlobeCells cells(widest_lat_, kBarrierCellMetres);
  const LocalPlane plane(lon_a, lat_a, (lat_a + lat_b) / 2);
  const PlanePoint a = plane(lon_a, lat_a), b = plane(lon_b, lat_b);
  std::unordered_map<std::uint32_t, bool> crossed;  // line crossed at grade -> whether a way crosses it beside the walk
  // Where the walk meets a line, at distinct points: a water area's outline, which the walk
  // crosses where it meets it twice (in and out), not where it only leaves or enters it; for a
  // walkway every line's, each point of which a crossing at grade must lie beside.
  std::unordered_map<std::uint32_t, std::vector<PlanePoint>> met_at;
  for (const std::uint64_t key : cells.about(lon_a, lat_a, lon_b, lat_b, 0)) {
    const auto it = segment_cells_.find(key);
    if (it == segment_cells_.end()) continue;
    for (const std::uint32_t k : it->second) {
      const std::uint32_t line = barriers_.segment_line[k];
      if (!walkway && (crossed.contains(line) || barriers_.line_kind[line] == BarrierKind::earthwork)) continue;
      const double* s = &barriers_.segments[4 * static_cast<std::size_t>(k)];
      const PlanePoint r = plane(s[0], s[1]), q = plane(s[2], s[3]);
      const auto met = meet(a, b, r, q);
      if (!met) continue;
      const bool water = barriers_.line_kind[line] == BarrierKind::water;
      if (!water && !walkway) {
        crossed.emplace(line, false);
        continue;
      }
      const auto [t, end] = *met;
      const PlanePoint at = end == 0 ? a : end == 1 ? b : end == 2 ? r : end == 3 ? q : PlanePoint{a.x + t * (b.x - a.x), a.y + t * (b.y - a.y)};
      if (barriers_.line_kind[line] == BarrierKind::earthwork &&
          (std::hypot(at.x - a.x, at.y - a.y) < kOnTheRoadMetres || std::hypot(at.x - b.x, at.y - b.y) < kOnTheRoadMetres)) {
        continue;  // the walkway ends on the road, which it reaches there
      }
      std::vector<PlanePoint>& points = met_at[line];
      if (std::none_of(points.begin(), points.end(), [&](PlanePoint o) { return std::hypot(o.x - at.x, o.y - at.y) < kOutlinePointMetres; })) {
        points.push_back(at);
      }
      if (!water || points.size() >= 2) crossed.emplace(line, false);
    }
  }
  if (crossed.empty()) return std::nullopt;
  // The crossings of the lines crossed within reach of the walk: a walk across between stops is
  // let across a line by any; a walkway by those at grade, one beside each point where it meets
  // the line.
  std::unordered_map<std::uint32_t, std::vector<PlanePoint>> beside_walk;
  for (const std::uint64_t key : cells.about(lon_a, lat_a, lon_b, lat_b, kBarrierCrossingMetres)) {
    const auto it = crossing_cells_.find(key);
    if (it == crossing_cells_.end()) continue;
    for (const std::uint32_t k : it->second) {
      const auto line = crossed.find(barriers_.crossing_line[k]);
      if (line == crossed.end() || line->second) continue;
      if (walkway && !barriers_.crossing_at_grade[k]) continue;
      const PlanePoint c = plane(barriers_.crossings[2 * static_cast<std::size_t>(k)], barriers_.crossings[2 * static_cast<std::size_t>(k) + 1]);
      if (distance_to_segment(a, b, c) > kBarrierCrossingMetres) continue;
      if (walkway) {
        beside_walk[line->first].push_back(c);
      } else {
        line->second = true;
      }
    }
  }
  if (walkway) {
    for (auto& [line, bridged] : crossed) {
      const std::vector<PlanePoint>& near = beside_walk[line];
      bridged = std::all_of(met_at[line].begin(), met_at[line].end(), [&](PlanePoint p) {
        return std::any_of(near.begin(), near.end(), [&](PlanePoint c) { return std::hypot(c.x - p.x, c.y - p.y) <= kBarrierCrossingMetres; });
      });
    }
  }
  std::optional<BarrierKind> kind;
  for (const auto& [line, bridged] : crossed) {
    const BarrierKind k = barriers_.line_kind[line];
    if (!bridged && (!kind || k < *kind)) kind = k;
  }
  return kind;
}

}  // namespace kesu::tools
