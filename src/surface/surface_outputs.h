// What a finished surface search becomes: the envelope (per edge, the earliest duration along
// each piece of it), the rasters painted from the envelope and the labelled vertices, the
// reached-edge counts and the node and edge evidence. Written once over any graph the search
// runs on, so the street-only surface and the one over a terminal overlay agree everywhere.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <vector>

#include "street/geometry.h"
#include "surface/street_surface.h"
#include "surface/surface_raster.h"
#include "surface/surface_search.h"

namespace kesu::surface {

using SurfaceClock = std::chrono::steady_clock;

// duration_cast truncates toward zero, so the result is a whole number of nanoseconds kept as a
// double for the result fields.
inline double elapsed_ns(SurfaceClock::time_point from, SurfaceClock::time_point to) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count());
}

// The search limits and the raster frame of a checked request.
SurfaceLimits surface_limits(const StreetSurfaceInput& r);
RasterFrame request_frame(const StreetSurfaceInput& r);

// Envelope order of a span inside one edge: start fraction (total order), then seed.
inline bool span_order_less(const SurfaceEdgeSegment& a, const SurfaceEdgeSegment& b) {
  // Comparing total-order keys instead of the doubles keeps the order strict even for -0.0 against
  // +0.0, so equal starts fall through to the seed and a sort has one fixed result.
  const std::int64_t fa = street::total_order_key(a.start_fraction), fb = street::total_order_key(b.start_fraction);
  return fa != fb ? fa < fb : a.seed < b.seed;
}

// The lower envelope of one edge's spans (in insertion order), appended to `out`.
void append_edge_envelope(std::vector<SurfaceEdgeSegment>& spans, double edge_length, const SurfaceLimits& limits,
                          std::vector<double>& breakpoints, std::vector<SurfaceEdgeSegment>& out);

// The envelope of every touched edge, ascending by edge id.
template <class Graph>
std::vector<SurfaceEdgeSegment> collect_reached_edge_segments(const SurfaceSearch<Graph>& search) {
  const SurfaceSpanTable& table = search.spans();
  std::vector<std::uint64_t> edges = table.touched_edges();
  // Touched edges arrive in first-span order; sorting makes the output ascending by edge id with
  // each edge's segments contiguous, which the run count in finish_street_surface relies on.
  std::sort(edges.begin(), edges.end());
  std::vector<SurfaceEdgeSegment> out;
  out.reserve(edges.size());
  std::vector<SurfaceEdgeSegment> spans;
  std::vector<double> breakpoints;
  for (const std::uint64_t edge : edges) {
    spans.clear();
    for (std::uint32_t s = table.head(edge); s != kNoLink; s = table.next(s)) spans.push_back(table.span(s));
    std::reverse(spans.begin(), spans.end());  // the list runs newest first
    // The two scratch vectors are reused across edges so they keep their capacity.
    append_edge_envelope(spans, search.graph().edge_length(edge), search.limits(), breakpoints, out);
  }
  return out;
}

struct SurfacePoint {
  double lon = 0, lat = 0;
};

// Straight-line interpolation in degrees: f = 0 gives a, f = 1 gives b, and f = 0.25 from (10, 50)
// to (14, 52) gives (11, 50.5).
inline SurfacePoint point_along(const SurfacePoint& a, const SurfacePoint& b, double f) {
  return {a.lon + (b.lon - a.lon) * f, a.lat + (b.lat - a.lat) * f};
}

template <class Graph>
SurfacePoint vertex_point(const Graph& g, std::uint32_t v) {
  return {g.lon(v), g.lat(v)};
}

// The two end points of a segment, between its tail and its edge's target.
template <class Graph>
std::pair<SurfacePoint, SurfacePoint> segment_points(const Graph& g, const SurfaceEdgeSegment& s) {
  // Fractions are placed on the straight chord from the tail vertex to the target vertex, not
  // along any street geometry.
  const SurfacePoint tail = vertex_point(g, s.from_node), head = vertex_point(g, g.edge_target(s.edge));
  return {point_along(tail, head, s.start_fraction), point_along(tail, head, s.end_fraction)};
}

// Everything after the label search: envelope, counts, rasters and evidence. `values` holds the
// raster made before seeding; `seeded` is when seeding ended, `start` when the request began.
// Fails when the search passed a bound of its budget, in seeding or in propagation.
template <class Graph>
Result<void> finish_street_surface(SurfaceSearch<Graph>& search, const StreetSurfaceInput& r, Raster values,
                                   SurfaceClock::time_point start, SurfaceClock::time_point seeded,
                                   StreetSurfaceResult& result) {
  const Graph& g = search.graph();
  const SurfaceLimits& limits = search.limits();
  const bool itw = r.independent_terminal_walk;
  auto start_of = [&](std::uint32_t seed) { return limits.starts[seed]; };

  // Propagation runs here; an overrun returns the error before any field of `result` is written.
  search.propagate();
  if (auto refused = search_overrun_error(kSurfaceCall, search.overrun(), limits.budget)) return *refused;
  const auto propagated = SurfaceClock::now();
  const std::vector<SurfaceEdgeSegment> segments = collect_reached_edge_segments(search);
  const auto enveloped = SurfaceClock::now();

  // Counts distinct edges by the start of each run of equal edge ids and sums walked metres: a
  // segment from 0.2 to 0.7 of a 100 m edge adds 50. With no segments the length stays -0.0.
  std::uint32_t edge_runs = 0;
  double length = -0.0;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i == 0 || segments[i].edge != segments[i - 1].edge) add_saturating(edge_runs);
    length += (segments[i].end_fraction - segments[i].start_fraction) * g.edge_length(segments[i].edge);
  }

  std::optional<Raster> full;
  // The full raster keeps the request's width and height but moves its bounds to the box around
  // the first seed coordinate pair, the end points of every reached segment and the vertex of
  // every live label.
  if (r.expand_bounds_to_reached_edges) {
    const double inf = std::numeric_limits<double>::infinity();
    SurfacePoint lo{inf, inf}, hi{-inf, -inf};
    auto extend = [&](const SurfacePoint& p) {
      lo = {std::fmin(lo.lon, p.lon), std::fmin(lo.lat, p.lat)};
      hi = {std::fmax(hi.lon, p.lon), std::fmax(hi.lat, p.lat)};
    };
    // With fewer than two seed coordinates the box starts at +Infinity and -Infinity, so the first
    // extended point alone sets it.
    if (r.seed_coordinates.size() >= 2) lo = hi = {r.seed_coordinates[0], r.seed_coordinates[1]};
    for (const SurfaceEdgeSegment& s : segments) {
      const auto [p0, p1] = segment_points(g, s);
      extend(p0);
      extend(p1);
    }
    for (const SurfaceLabel& label : search.labels()) {
      if (label.live) extend(vertex_point(g, label.node));
    }
    RasterFrame frame = values.frame;
    // When nothing extended the box, the bounds stay infinite and the full raster keeps the
    // request frame.
    if (std::isfinite(lo.lon) && std::isfinite(lo.lat) && std::isfinite(hi.lon) && std::isfinite(hi.lat)) {
      frame.west = lo.lon, frame.south = lo.lat, frame.east = hi.lon, frame.north = hi.lat;
      // A box of zero width or height is widened by 1e-7 on each side so column_of and row_of
      // never divide by zero.
      if (frame.west == frame.east) frame.west -= 1e-7, frame.east += 1e-7;
      if (frame.south == frame.north) frame.south -= 1e-7, frame.north += 1e-7;
    }
    full.emplace(frame);
  }

  std::vector<double> fractions;
  for (const SurfaceEdgeSegment& s : segments) {
    const auto [p0, p1] = segment_points(g, s);
    // Under the independent terminal walk a segment paints its seed's start duration at both ends,
    // a flat value, instead of its walking durations.
    const double v0 = itw ? start_of(s.seed) : s.start_duration, v1 = itw ? start_of(s.seed) : s.end_duration;
    sample_street_raster(values, p0.lon, p0.lat, p1.lon, p1.lat, v0, v1, r.maximum_duration_minutes, fractions);
    if (full) sample_street_raster(*full, p0.lon, p0.lat, p1.lon, p1.lat, v0, v1, r.maximum_duration_minutes, fractions);
  }

  struct NodeBest {
    double duration, walk;
  };
  std::unordered_map<std::uint32_t, NodeBest> node_best;
  for (const SurfaceLabel& label : search.labels()) {
    if (!label.live) continue;
    const SurfacePoint p = vertex_point(g, label.node);
    const double value = itw ? start_of(label.seed) : label.duration;
    // Only labels inside the request frame paint `values` or become node evidence, since cell_of
    // assumes a point inside; the full raster checks its own frame in lower_at.
    if (values.frame.contains(p.lon, p.lat)) {
      values.lower(values.frame.cell_of(p.lon, p.lat), value);
      if (r.include_nodes) {
        // Keeps per vertex the label with the least duration, then the least walk; node evidence
        // reports the walking duration even when the raster got the seed start.
        auto [it, fresh] = node_best.try_emplace(label.node, NodeBest{label.duration, label.walk});
        const NodeBest& b = it->second;
        if (!fresh && (label.duration < b.duration || (label.duration == b.duration && label.walk < b.walk))) {
          it->second = {label.duration, label.walk};
        }
      }
    }
    if (full) full->lower_at(p.lon, p.lat, value);
  }

  std::vector<StreetSurfaceNodeEvidence> nodes;
  nodes.reserve(node_best.size());
  for (const auto& [v, b] : node_best) nodes.push_back({g.lon(v), g.lat(v), b.duration, b.walk});
  // The map's iteration order is unspecified, so nodes are sorted by duration, walk, latitude and
  // longitude in total order to give a fixed output.
  std::sort(nodes.begin(), nodes.end(), [](const StreetSurfaceNodeEvidence& a, const StreetSurfaceNodeEvidence& b) {
    using street::total_order_key;
    auto key = [](const StreetSurfaceNodeEvidence& n) {
      return std::array{total_order_key(n.duration_minutes), total_order_key(n.walk_distance_m),
                        total_order_key(n.latitude), total_order_key(n.longitude)};
    };
    return key(a) < key(b);
  });
  // A limit of 0 keeps one node; any other is capped at kEvidenceCap. With 5 nodes and a limit of
  // 3 the flag is true and the first 3 in sort order remain.
  const std::size_t node_limit = r.node_evidence_limit == 0 ? 1 : std::min(r.node_evidence_limit, kEvidenceCap);
  result.node_evidence_truncated = nodes.size() > node_limit;
  if (nodes.size() > node_limit) nodes.resize(node_limit);
  result.node_evidence = std::move(nodes);

  if (r.include_edges) {
    // An edge limit of 0 selects the columnar form with every segment, so its truncation flag is
    // false; a nonzero limit gives rows for the first segments in edge id order, not the shortest
    // durations.
    const bool columns = r.edge_evidence_limit == 0;
    const std::size_t limit = columns ? segments.size() : std::min(r.edge_evidence_limit, kEvidenceCap);
    result.edge_evidence_truncated = segments.size() > limit;
    if (!columns) {
      const std::size_t count = std::min(limit, segments.size());
      result.edge_evidence.reserve(count);
      for (std::size_t i = 0; i < count; ++i) {
        const SurfaceEdgeSegment& s = segments[i];
        const auto [p0, p1] = segment_points(g, s);
        StreetSurfaceEdgeEvidence e{p0.lon, p0.lat, p1.lon, p1.lat, s.end_duration, s.start_duration, s.walk, {}};
        // Seed 0 carries no transit arrival; any other seed reports its prepared start duration.
        if (s.seed != 0) e.transit_arrival_minutes = start_of(s.seed);
        result.edge_evidence.push_back(e);
      }
    } else {
      StreetSurfaceEdgeColumns c;
      std::unordered_map<std::uint32_t, std::uint32_t> index_of;
      auto node_index = [&](std::uint32_t v) {
        // The new index is read before insertion, so vertices are numbered 0, 1, 2 in first-seen
        // order and vertex k's coordinates sit at nodes[2k] and nodes[2k + 1].
        auto [it, fresh] = index_of.try_emplace(v, static_cast<std::uint32_t>(index_of.size()));
        if (fresh) {
          c.nodes.push_back(g.lon(v));
          c.nodes.push_back(g.lat(v));
        }
        return it->second;
      };
      for (const SurfaceEdgeSegment& s : segments) {
        c.endpoints.push_back(node_index(s.from_node));
        c.endpoints.push_back(node_index(g.edge_target(s.edge)));
        c.ids.push_back(static_cast<std::uint32_t>(s.edge));
        c.durations.push_back(s.end_duration);
        c.start_durations.push_back(s.start_duration);
        c.start_fractions.push_back(s.start_fraction);
        c.end_fractions.push_back(s.end_fraction);
        c.walk_distances.push_back(s.walk);
        // -1.0 marks seed 0, matching the empty arrival of the row form.
        c.transit_arrivals.push_back(s.seed == 0 ? -1.0 : start_of(s.seed));
      }
      result.edge_columns = std::move(c);
    }
  }

  // reached_pixels counts only the request raster; the full raster's finite cells are not
  // reported.
  result.reached_pixels = values.finite_cells;
  const auto done = SurfaceClock::now();
  const SurfaceCounters& counters = search.counters();
  result.seed_ns = elapsed_ns(start, seeded);
  result.propagation_ns = elapsed_ns(seeded, propagated);
  result.envelope_ns = elapsed_ns(propagated, enveloped);
  result.query_ns = elapsed_ns(start, done);
  // raster_ns runs from the envelope to the end and so also covers the evidence work; query_ns
  // spans the whole call from the request start.
  result.raster_ns = elapsed_ns(enveloped, done);
  result.snapped_seeds = counters.snapped_seeds;
  result.settled_labels = counters.settled_labels;
  result.relaxed_edges = counters.relaxed_edges;
  result.retained_labels = counters.retained_labels;
  result.reached_edge_count = edge_runs;
  result.reached_edge_length_m = length;
  result.values = std::move(values.cells);
  if (full) {
    result.full_surface_bounds = std::vector<double>{full->frame.west, full->frame.south, full->frame.east, full->frame.north};
    result.full_surface_values = std::move(full->cells);
  }
  return {};
}

}  // namespace kesu::surface
