// The lower envelope of one edge: between consecutive span ends the best span at the midpoint
// owns the piece, and pieces of one span that meet at equal duration are joined again.
#include <algorithm>
#include <tuple>

#include "surface/surface_outputs.h"

namespace kesu::surface {
namespace {

// Ranks the spans that cover one midpoint, compared in order by key, duration, walk and then seed,
// on total-order keys, so ties always resolve the same way.
struct Choice {
  std::int64_t key;
  std::int64_t duration;
  std::int64_t walk;
  std::uint32_t seed;
};

}  // namespace

// A single span is copied out as it stands. Otherwise the span ends, sorted and deduplicated in
// `breakpoints` (scratch space the caller reuses), cut the edge into pieces.
void append_edge_envelope(std::vector<SurfaceEdgeSegment>& spans, double edge_length, const SurfaceLimits& limits,
                          std::vector<double>& breakpoints, std::vector<SurfaceEdgeSegment>& out) {
  using street::total_order_key;
  std::stable_sort(spans.begin(), spans.end(), span_order_less);
  if (spans.size() == 1) {
    out.push_back(spans.front());
    return;
  }
  breakpoints.clear();
  for (const SurfaceEdgeSegment& s : spans) {
    breakpoints.push_back(s.start_fraction);
    breakpoints.push_back(s.end_fraction);
  }
  std::sort(breakpoints.begin(), breakpoints.end(), street::total_order_less);
  breakpoints.erase(std::unique(breakpoints.begin(), breakpoints.end(),
                                [](double a, double b) { return total_order_key(a) == total_order_key(b); }),
                    breakpoints.end());

  for (std::size_t i = 1; i < breakpoints.size(); ++i) {
    const double a = breakpoints[i - 1], b = breakpoints[i];
    // Skips pieces of zero width, and any NaN ends.
    if (!(b > a)) continue;
    // For example, between 0.2 and 0.6 only the spans covering 0.4 compete.
    const double w = (a + b) / 2;
    const SurfaceEdgeSegment* best = nullptr;
    Choice best_choice{};
    for (const SurfaceEdgeSegment& x : spans) {
      if (!(x.start_fraction <= w && w <= x.end_fraction)) continue;
      // With independent terminal walk the seed's start minutes rank the spans; otherwise the
      // span's duration at fraction zero does.
      const double key = limits.independent_terminal_walk ? limits.starts[x.seed] : zero_fraction_duration(x);
      const Choice c{total_order_key(key), total_order_key(duration_at(x, w)), total_order_key(x.walk), x.seed};
      const bool better = best == nullptr ||
                          std::tie(c.key, c.duration, c.walk, c.seed) <
                              std::tie(best_choice.key, best_choice.duration, best_choice.walk, best_choice.seed);
      if (better) {
        best = &x;
        best_choice = c;
      }
    }
    // A piece that no span covers emits nothing, leaving a gap.
    if (best == nullptr) continue;
    const SurfaceEdgeSegment& x = *best;
    const double at_a = duration_at(x, a), at_b = duration_at(x, b);
    // Walk at b is the span's walk at its end, less the metres still left. For example, 300 m at
    // end 1.0 on a 100 m edge gives 250 m at b = 0.5.
    const double walk = x.walk - (x.end_fraction - b) * edge_length;
    // The piece joins the previous output when it continues the same edge and seed from a, with
    // durations agreeing within kDurationTolerance.
    if (!out.empty()) {
      SurfaceEdgeSegment& last = out.back();
      if (last.edge == x.edge && last.seed == x.seed && last.end_fraction == a &&
          std::abs(last.end_duration - at_a) < kDurationTolerance) {
        last.end_fraction = b;
        last.end_duration = at_b;
        last.walk = walk;
        continue;
      }
    }
    out.push_back({x.edge, a, b, at_a, at_b, walk, x.from_node, x.seed});
  }
}

}  // namespace kesu::surface
