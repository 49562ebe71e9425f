// The pieces of a street surface on hand-made values: the edge step, span dominance, the
// per-edge envelope and raster sampling.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "surface/search_budget.h"
#include "surface/surface_outputs.h"
#include "surface/surface_raster.h"
#include "surface/surface_search.h"
#include "common/test_values.h"

namespace kesu::surface {
namespace {

using test::kInf;

// Edges 0 .. n-1, edge e from vertex e to vertex e + 1, with the given lengths.
struct PathGraph {
  std::vector<double> lengths;
  std::uint64_t vertex_count() const { return lengths.size() + 1; }
  std::uint64_t edge_count() const { return lengths.size(); }
  double edge_length(std::uint64_t e) const { return lengths[e]; }
  std::uint32_t edge_target(std::uint64_t e) const { return static_cast<std::uint32_t>(e + 1); }
  double lon(std::uint32_t v) const { return v * 0.001; }
  double lat(std::uint32_t) const { return 0; }
  template <class F>
  void for_each_out_edge(std::uint32_t v, F&& f) const {
    if (v < lengths.size()) f(std::uint64_t{v}, v + 1, true);
  }
};

SurfaceLimits limits(const std::vector<double>& starts, bool itw = false, double walk = 1000, double duration = 100) {
  return {0.01, walk, duration, itw, starts};
}

SurfaceEdgeSegment span(double f0, double f1, double d0, double length = 100, std::uint32_t seed = 0) {
  return {0, f0, f1, d0, d0 + 0.01 * length * (f1 - f0), length * f1, 0, seed};
}

TEST(SurfaceEdgeStep, StopsAtTheBudgetsAndNeverYieldsAnEmptySpan) {
  const std::vector<double> starts{0};
  PathGraph g{{100, 0, 1e300}};
  SurfaceSearch<PathGraph> search(g, limits(starts, false, 150));
  const auto whole = search.edge_step(0, 0, 0, 0, 0, 0);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->end_fraction, 1);
  EXPECT_DOUBLE_EQ(whole->end_duration, 1);
  const auto part = search.edge_step(0, 0, 1, 100, 0, 0);
  ASSERT_TRUE(part);
  EXPECT_DOUBLE_EQ(part->end_fraction, 0.5);
  EXPECT_FALSE(search.edge_step(0, 0, 1.5, 150, 0, 0)) << "nothing left to walk";
  EXPECT_FALSE(search.edge_step(0, 1, 0, 0, 0, 0)) << "already at the end";
  const auto zero = search.edge_step(1, 0, 1, 100, 1, 0);
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->end_fraction, 1);
  EXPECT_EQ(zero->end_duration, 1);
  // 0.5 + 50 / 1e300 rounds back to 0.5: a step that ends where it starts has no span.
  EXPECT_FALSE(search.edge_step(2, 0.5, 1, 100, 2, 0));
}

TEST(SurfaceSearchRun, LabelsFollowThePathWithinTheWalkingBudget) {
  const std::vector<double> starts{2};
  PathGraph g{{100, 0, 100, 100}};
  SurfaceSearch<PathGraph> search(g, limits(starts, false, 250));
  EXPECT_TRUE(search.offer_counted(0, 0, 2, 0));
  EXPECT_FALSE(search.offer_counted(0, 0, 2 + 1e-10, 1e-7)) << "equal within the tolerances";
  search.propagate();
  // Vertices 0 .. 3 labelled (the zero-length edge passes the same label on), vertex 4 not.
  ASSERT_EQ(search.labels().size(), 4u);
  EXPECT_EQ(search.labels()[3].node, 3u);
  EXPECT_DOUBLE_EQ(search.labels()[3].duration, 4);
  EXPECT_EQ(search.counters().settled_labels, 4u);
  EXPECT_EQ(search.counters().relaxed_edges, 4u);
  const auto segments = collect_reached_edge_segments(search);
  ASSERT_EQ(segments.size(), 4u);
  EXPECT_DOUBLE_EQ(segments[3].end_fraction, 0.5);
}

TEST(SurfaceSearchRun, ABetterLabelRetiresTheOldOneWhichIsThenNotSettled) {
  const std::vector<double> starts{0, 0};
  PathGraph g{{100}};
  SurfaceSearch<PathGraph> search(g, limits(starts));
  EXPECT_TRUE(search.offer(1, 0, 5, 500));
  EXPECT_TRUE(search.offer(1, 1, 1, 100));
  EXPECT_FALSE(search.labels()[0].live);
  search.propagate();
  EXPECT_EQ(search.counters().settled_labels, 1u);
}

TEST(SurfaceSearchRun, IndependentWalksKeepAnEarlierSeedAgainstAShorterWalk) {
  const std::vector<double> starts{10, 20};
  PathGraph g{{100}};
  SurfaceSearch<PathGraph> search(g, limits(starts, true));
  EXPECT_TRUE(search.offer(1, 0, 13, 300));
  EXPECT_TRUE(search.offer(1, 1, 21, 100));
  EXPECT_TRUE(search.labels()[0].live);
  EXPECT_FALSE(search.offer(1, 1, 21, 400)) << "later and longer";
}

TEST(SurfaceSpans, CoverageAndZDecideWhichSpansStay) {
  const std::vector<double> starts{0, 0};
  const SurfaceLimits l = limits(starts);
  SurfaceSpanTable table(1);
  auto count = [&] {
    int n = 0;
    for (std::uint32_t s = table.head(0); s != kNoLink; s = table.next(s)) ++n;
    return n;
  };
  std::uint64_t comparisons = 0;
  EXPECT_TRUE(table.insert(span(0, 0.6, 0), l, comparisons));
  // Starts later with the smaller z, but does not cover the first: both stay.
  EXPECT_TRUE(table.insert(span(0.4, 1, 0.3), l, comparisons));
  EXPECT_EQ(count(), 2);
  // Covered by the first and no better: rejected.
  EXPECT_FALSE(table.insert(span(0.1, 0.5, 0.1), l, comparisons));
  // Covers both and is earlier everywhere: the only one left.
  EXPECT_TRUE(table.insert(span(0, 1, -0.5), l, comparisons));
  EXPECT_EQ(count(), 1);
  EXPECT_EQ(table.touched_edges().size(), 1u);
  // Each span looked at counts, in the dominance walk and in the removal walk: 0, 1 + 1, 2, 2 + 2.
  EXPECT_EQ(comparisons, 8u);
}

TEST(SurfaceSearchRun, StopsAtTheFirstBoundItPasses) {
  const std::vector<double> starts{0, 0};
  PathGraph g{{100, 100, 100, 100}};
  // Five vertices in reach, three labels allowed: the fourth is refused and the search stops.
  SurfaceLimits few = limits(starts);
  few.budget.labels = 3;
  SurfaceSearch<PathGraph> labels(g, few);
  EXPECT_TRUE(labels.offer_counted(0, 0, 0, 0));
  labels.propagate();
  EXPECT_EQ(labels.overrun(), SearchOverrun::Labels);
  EXPECT_EQ(labels.labels().size(), 3u);
  EXPECT_FALSE(labels.offer(4, 0, 0, 0)) << "nothing is accepted once stopped";

  // Two seeds at vertex 0, the later one with the shorter walk: neither beats the other, so
  // each vertex keeps both, and each second label is compared with the first twice.
  SurfaceLimits compared = limits(starts);
  compared.budget.comparisons = 4;
  SurfaceSearch<PathGraph> pairs(g, compared);
  EXPECT_TRUE(pairs.offer_counted(0, 0, 0, 300));
  EXPECT_TRUE(pairs.offer_counted(0, 1, 1, 0));
  pairs.propagate();
  EXPECT_EQ(pairs.overrun(), SearchOverrun::Comparisons);
  EXPECT_LT(pairs.labels().size(), 10u);

  // The whole walk keeps 10 labels and makes 14 comparisons: 2 for the second label at each of
  // the 5 vertices, 1 for the second span of each of the 4 edges (covered by the first, which is
  // earlier). At exactly the bounds nothing is refused; one below, the search stops.
  for (const SearchBudget& budget : {SearchBudget{10, 14}, SearchBudget{9, 14}, SearchBudget{10, 13}}) {
    SurfaceLimits exact = limits(starts);
    exact.budget = budget;
    SurfaceSearch<PathGraph> whole(g, exact);
    whole.offer_counted(0, 0, 0, 300);
    whole.offer_counted(0, 1, 1, 0);
    whole.propagate();
    const SearchOverrun expected = budget.labels < 10      ? SearchOverrun::Labels
                                   : budget.comparisons < 14 ? SearchOverrun::Comparisons
                                                             : SearchOverrun::None;
    EXPECT_EQ(whole.overrun(), expected) << budget.labels << " labels, " << budget.comparisons << " comparisons";
    if (expected == SearchOverrun::None) {
      EXPECT_EQ(whole.labels().size(), 10u);
    }
  }
}

TEST(SearchBudgetRefusal, NamesTheCallAndTheBoundPassed) {
  const struct {
    std::string_view call;
    SearchOverrun overrun;
    SearchBudget budget;
    std::optional<std::string> message;
  } cases[] = {
      {"Street surface", SearchOverrun::Labels, {}, "Street surface: more than 4194304 labels."},
      {"Street surface", SearchOverrun::Comparisons, {}, "Street surface: more than 134217728 label comparisons."},
      {"Timed connectors", SearchOverrun::Labels, {}, "Timed connectors: more than 4194304 labels."},
      {"Timed connectors", SearchOverrun::Comparisons, {9, 14}, "Timed connectors: more than 14 label comparisons."},
      {"Street surface", SearchOverrun::None, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::optional<CallError> refused = search_overrun_error(c.call, c.overrun, c.budget);
    ASSERT_EQ(refused.has_value(), c.message.has_value()) << c.call;
    if (refused) {
      EXPECT_EQ(refused->status, Status::GenericFailure);
      EXPECT_EQ(refused->message, *c.message);
    }
  }
}

TEST(SurfaceEnvelope, OverlappingSpansSplitAtTheirEndsAndRejoin) {
  const std::vector<double> starts{0, 0};
  std::vector<double> breakpoints;
  std::vector<SurfaceEdgeSegment> out;
  // [0, 0.6] from 0 min and [0.4, 1] from 0.3 min (earlier where they overlap).
  std::vector<SurfaceEdgeSegment> spans{span(0, 0.6, 0), span(0.4, 1, 0.3, 100, 1)};
  append_edge_envelope(spans, 100, limits(starts), breakpoints, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].start_fraction, 0);
  EXPECT_EQ(out[0].end_fraction, 0.4);
  EXPECT_EQ(out[0].seed, 0u);
  EXPECT_DOUBLE_EQ(out[0].walk, 40);
  EXPECT_EQ(out[1].start_fraction, 0.4);
  EXPECT_EQ(out[1].end_fraction, 1);
  EXPECT_EQ(out[1].seed, 1u);
  EXPECT_DOUBLE_EQ(out[1].end_duration, 0.9);

  // Two seeds 2 and 3 minutes apart over the whole edge: the earlier, as one segment.
  out.clear();
  spans = {span(0, 1, 3, 100, 1), span(0, 1, 2, 100, 0)};
  append_edge_envelope(spans, 100, limits(starts), breakpoints, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].start_duration, 2);
}

TEST(SurfaceRaster, SegmentsPaintTheCellsTheyCrossWithTheEnteringValue) {
  std::vector<double> fractions;
  const RasterFrame frame{0, 0, 4, 2, 4, 2};  // cells of 1 x 1, row 0 at the north
  {
    Raster r(frame);
    sample_street_raster(r, 0.2, 1.5, 0.8, 1.5, 3, 5, 100, fractions);
    EXPECT_EQ(r.cells[0], 3);
    EXPECT_EQ(r.finite_cells, 1u);
  }
  {
    Raster r(frame);
    sample_street_raster(r, 0.5, 0.5, 1.5, 0.5, 0, 10, 100, fractions);  // crosses x = 1 at t = 0.5
    EXPECT_EQ(r.cells[4], 0);
    EXPECT_EQ(r.cells[5], 5);
  }
  {
    Raster r(frame);
    r.lower_at(4, 2, 7);  // the north-east corner: last column, first row
    EXPECT_EQ(r.cells[3], 7);
    r.lower_at(std::nextafter(4.0, 5.0), 1, 1);  // one ulp east of the box
    EXPECT_EQ(r.finite_cells, 1u);
  }
  {
    Raster r(frame);
    sample_street_raster(r, 0.5, 0.5, 3.5, 0.5, 0, 30, 15, fractions);  // 10 minutes per cell
    EXPECT_EQ(r.cells[4], 0);
    EXPECT_DOUBLE_EQ(r.cells[5], 5);
    EXPECT_EQ(r.cells[6], 15) << "entered at 15 minutes, exactly the budget";
    EXPECT_EQ(r.cells[7], kInf);
  }
  {
    // A box a millionth of a degree wide: grid positions far out of range are clamped, not cast.
    Raster r(RasterFrame{0, 0, 1e-300, 1e-300, 1024, 1024});
    sample_street_raster(r, -1e10, -1e10, 1e10, 1e10, 0, 1, 100, fractions);
    EXPECT_EQ(r.finite_cells, 1u);
  }
}

}  // namespace
}  // namespace kesu::surface
