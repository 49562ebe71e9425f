// The label search of a street surface: from its seeds, walking time spreads over the directed
// edges of a graph, each vertex keeping a Pareto set of labels on (duration, walk), and every
// edge reached within the budgets records the span of it that was walked, with the duration
// linear along the span. The search is written once for any graph that answers vertex
// coordinates, edge targets and lengths and enumerates out-edges (the street layer alone, or
// the street joined with a terminal overlay); dominated labels and spans are switched off or
// unlinked in place, and per-vertex and per-edge heads are paged so that a search touches
// memory only where it walks. A search spends its budget (surface/search_budget.h) on labels
// and on comparisons, a new label with each of its vertex and a new span with each of its edge.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "kesu/cch/paged.h"
#include "street/snapping.h"
#include "surface/search_budget.h"
#include "surface/surface_queue.h"

namespace kesu::surface {

inline constexpr std::uint32_t kNoLink = 0xFFFFFFFF;
inline constexpr double kDurationTolerance = 1e-9;
inline constexpr double kWalkTolerance = 1e-6;

inline void add_saturating(std::uint32_t& counter, std::uint32_t amount = 1) {
  counter = amount > 0xFFFFFFFFu - counter ? 0xFFFFFFFFu : counter + amount;
}

struct SurfaceLabel {
  double duration = 0;  // minutes
  double walk = 0;      // metres
  std::uint32_t node = 0;
  std::uint32_t seed = 0;
  std::uint32_t next = kNoLink;  // the next (older) label of the same vertex
  bool live = true;
};

// A walked span of one edge; also an envelope segment.
struct SurfaceEdgeSegment {
  std::uint64_t edge = 0;
  double start_fraction = 0;
  double end_fraction = 0;
  double start_duration = 0;
  double end_duration = 0;
  double walk = 0;  // metres walked at end_fraction
  std::uint32_t from_node = 0;  // the edge's tail
  std::uint32_t seed = 0;
};

// The span's duration extended linearly to fraction 0. Spans of one edge share one slope, so
// this orders them at every fraction.
inline double zero_fraction_duration(const SurfaceEdgeSegment& x) {
  return x.start_duration -
         x.start_fraction * (x.end_duration - x.start_duration) / (x.end_fraction - x.start_fraction);
}

// The span's duration at `fraction`, linear between its ends.
inline double duration_at(const SurfaceEdgeSegment& x, double fraction) {
  return x.start_duration +
         (fraction - x.start_fraction) * (x.end_duration - x.start_duration) / (x.end_fraction - x.start_fraction);
}

struct SurfaceLimits {
  double minutes_per_metre = 0;
  double maximum_walk_m = 0;
  double maximum_duration_minutes = 0;
  bool independent_terminal_walk = false;
  std::span<const double> starts;  // each seed's prepared start duration
  SearchBudget budget{};
};

// Per edge the list of its surviving spans, newest first.
class SurfaceSpanTable {
 public:
  explicit SurfaceSpanTable(std::uint64_t edge_count) : heads_(edge_count, kNoLink) {}

  std::uint32_t head(std::uint64_t edge) const { return heads_.get_unchecked(edge); }
  const SurfaceEdgeSegment& span(std::uint32_t slot) const { return store_[slot].span; }
  std::uint32_t next(std::uint32_t slot) const { return store_[slot].next; }
  // Edges in the order each received its first span.
  const std::vector<std::uint64_t>& touched_edges() const { return touched_; }

  // Keeps `n` unless a span of its edge covering it is at least as good; unlinks the spans it
  // covers and beats. True when kept. Adds the spans it looked at to `comparisons`.
  bool insert(const SurfaceEdgeSegment& n, const SurfaceLimits& limits, std::uint64_t& comparisons);

 private:
  struct Slot {
    SurfaceEdgeSegment span;
    std::uint32_t next = kNoLink;
  };
  cch::PagedArray heads_;
  std::vector<Slot> store_;
  std::vector<std::uint32_t> free_;
  std::vector<std::uint64_t> touched_;
};

struct SurfaceCounters {
  std::uint32_t snapped_seeds = 0;
  std::uint32_t settled_labels = 0;
  std::uint32_t relaxed_edges = 0;
  std::uint32_t retained_labels = 0;
};

// What a graph gives the search (see StreetLayer and SurfaceGraph):
//   std::uint64_t vertex_count() const, edge_count() const;
//   double edge_length(std::uint64_t e) const;  std::uint32_t edge_target(std::uint64_t e) const;
//   double lon(std::uint32_t v) const, lat(std::uint32_t v) const;
//   template <class F> void for_each_out_edge(std::uint32_t v, F&& f) const;
//     calls f(edge, target, offer) per out-edge in order; offer false: the target may not be
//     labelled from this edge (a boundary vertex reached over the overlay).
template <class Graph>
class SurfaceSearch {
 public:
  SurfaceSearch(const Graph& graph, const SurfaceLimits& limits)
      : graph_(graph),
        limits_(limits),
        label_heads_(graph.vertex_count(), kNoLink),
        spans_(graph.edge_count()),
        spending_(limits.budget) {}

  const Graph& graph() const { return graph_; }
  const SurfaceLimits& limits() const { return limits_; }
  const std::vector<SurfaceLabel>& labels() const { return labels_; }
  const SurfaceSpanTable& spans() const { return spans_; }
  SurfaceCounters& counters() { return counters_; }
  const SurfaceCounters& counters() const { return counters_; }
  // The bound the search passed, if any: it then accepts nothing more and stops.
  SearchOverrun overrun() const { return spending_.overrun(); }

  // The duration limit of seed s.
  double budget(std::uint32_t seed) const {
    if (!limits_.independent_terminal_walk) return limits_.maximum_duration_minutes;
    return std::min(limits_.starts[seed] + limits_.maximum_walk_m * limits_.minutes_per_metre,
                    limits_.maximum_duration_minutes);
  }

  // The span walked along edge e from fraction f with duration d and walk w, if any.
  std::optional<SurfaceEdgeSegment> edge_step(std::uint64_t e, double f, double d, double w, std::uint32_t from,
                                              std::uint32_t seed) const {
    if (f >= 1) return std::nullopt;
    const double m = limits_.minutes_per_metre;
    const double remaining = std::min(limits_.maximum_walk_m - w, (budget(seed) - d) / m);
    if (remaining <= kWalkTolerance) return std::nullopt;
    const double length = graph_.edge_length(e);
    const double end = length <= 0 ? 1.0 : std::min(f + remaining / length, 1.0);
    // On a very long edge the step can round to nothing; such a step has no span.
    if (!(end > f)) return std::nullopt;
    return SurfaceEdgeSegment{e, f, end, d, d + m * length * (end - f), w + length * (end - f), from, seed};
  }

  // Inserts a span; true when kept.
  bool insert_span(const SurfaceEdgeSegment& span) {
    if (spending_.passed()) return false;
    return spans_.insert(span, limits_, spending_.comparisons());
  }

  // Offers a label at vertex v; true when accepted (and queued).
  bool offer(std::uint32_t v, std::uint32_t seed, double d, double w) {
    if (w > limits_.maximum_walk_m + kWalkTolerance || d > limits_.maximum_duration_minutes + kDurationTolerance) {
      return false;
    }
    if (spending_.passed()) return false;
    std::uint64_t& comparisons = spending_.comparisons();
    const bool itw = limits_.independent_terminal_walk;
    const double start = limits_.starts[seed];
    for (std::uint32_t q = label_heads_.get_unchecked(v); q != kNoLink; q = labels_[q].next) {
      ++comparisons;
      const SurfaceLabel& old = labels_[q];
      const bool dominated = itw ? (w + kWalkTolerance >= old.walk && start + kDurationTolerance >= limits_.starts[old.seed])
                                 : (d + kDurationTolerance >= old.duration && w + kWalkTolerance >= old.walk);
      if (dominated) return false;
    }
    // Unlink every label the new one covers; their queue entries stay and are skipped.
    std::uint32_t* link = &label_heads_.slot_unchecked(v);
    while (*link != kNoLink) {
      ++comparisons;
      SurfaceLabel& old = labels_[*link];
      const bool covered = itw ? (start <= limits_.starts[old.seed] + kDurationTolerance && w <= old.walk + kWalkTolerance)
                               : (d <= old.duration + kDurationTolerance && w <= old.walk + kWalkTolerance);
      if (covered) {
        old.live = false;
        *link = old.next;
      } else {
        link = &old.next;
      }
    }
    if (labels_.size() >= limits_.budget.labels) {
      spending_.pass_labels();
      return false;
    }
    const auto index = static_cast<std::uint32_t>(labels_.size());
    std::uint32_t& head = label_heads_.slot_unchecked(v);
    labels_.push_back({d, w, v, seed, head, true});
    head = index;
    queue_.push({index, itw ? start : d, w, v, seed});
    return true;
  }

  // Offers and counts an accepted label; true when accepted.
  bool offer_counted(std::uint32_t v, std::uint32_t seed, double d, double w) {
    if (!offer(v, seed, d, w)) return false;
    add_saturating(counters_.retained_labels);
    return true;
  }

  // The spans of a seed projected onto a street edge from a to b at distance d: along the edge
  // from the foot, and back along the shortest edge from b to a. True when either is walked.
  bool seed_projection(const street::EdgeProjection& p, double d0, double w0, std::uint32_t seed) {
    const double d = d0 + p.distance * limits_.minutes_per_metre, w = w0 + p.distance;
    bool walked = false;
    if (auto span = edge_step(p.edge, p.fraction, d, w, p.source, seed)) {
      insert_span(*span);
      walked = true;
    }
    if (const auto back = graph_.shortest_edge_to(p.target, p.source)) {
      if (auto span = edge_step(*back, 1 - p.fraction, d, w, p.target, seed)) {
        insert_span(*span);
        walked = true;
      }
    }
    return walked;
  }

  // Offers every candidate of a seed in list order; true when any label was accepted.
  bool seed_candidates(std::span<const street::SnapCandidate> candidates, double d0, double w0, std::uint32_t seed) {
    bool accepted = false;
    for (const street::SnapCandidate& c : candidates) {
      if (offer_counted(c.node, seed, d0 + c.distance * limits_.minutes_per_metre, w0 + c.distance)) accepted = true;
    }
    return accepted;
  }

  // Steps from the tail of every out-edge of each settled label until the queue is empty.
  void propagate() {
    while (!spending_.passed()) {
      const auto entry = queue_.pop();
      if (!entry) break;
      const SurfaceLabel label = labels_[entry->label];
      if (!label.live) continue;
      add_saturating(counters_.settled_labels);
      graph_.for_each_out_edge(label.node, [&](std::uint64_t e, std::uint32_t target, bool offer_target) {
        add_saturating(counters_.relaxed_edges);
        const auto span = edge_step(e, 0, label.duration, label.walk, label.node, label.seed);
        if (!span) return;
        insert_span(*span);
        if (span->end_fraction == 1 && offer_target) {
          offer_counted(target, label.seed, span->end_duration, span->walk);
        }
      });
    }
  }

 private:
  const Graph& graph_;
  SurfaceLimits limits_;
  std::vector<SurfaceLabel> labels_;
  cch::PagedArray label_heads_;
  SurfaceQueue queue_;
  SurfaceSpanTable spans_;
  SurfaceCounters counters_;
  SearchSpending spending_;
};

}  // namespace kesu::surface
