// The one-to-one query for every pair of a set of sources and a set of targets. CchQuery
// answers a pair with an upward search from each end, on the elimination paths of its ends;
// here each end's search runs once, over its whole path, and a pair joins its two ends'
// searches on the ranks their paths share. A pair gets what CchQuery gives it: the same
// distance, the same meeting rank and the same arc chain, since the pair query's pruning
// (see pair_routes.cpp) never changes a label its route reads. With ArcPathSums, the sums
// along a pair's route come from per-end sums along each search's predecessors: no chain is
// built, nothing is unpacked.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kesu/cch/metric/customize.h"
#include "kesu/cch/path_sums.h"
#include "kesu/cch/query.h"
#include "kesu/cch/structure.h"

namespace kesu::cch {

class PairRoutes {
 public:
  // Runs the searches of `query`, over its view (checked when the query was made) and with its
  // head depths; the query must outlive the object.
  explicit PairRoutes(const CchQuery& query) : query_(query) {}

  // The forward search of every source, or the backward search of every target; each side
  // is named by the positions in its list from then on, until that side runs again. Both
  // sides must run on the same metric. Throws CchError on a node out of range or a metric of
  // another arc count.
  void run_sources(const CchMetricView& metric, std::span<const std::uint32_t> sources);
  void run_targets(const CchMetricView& metric, std::span<const std::uint32_t> targets);

  struct Meeting {
    std::uint32_t distance = kUnreachable;  // what CchQuery::distance gives
    std::uint32_t depth = kInvalidId;       // of the meeting rank below its root; kInvalidId: no route
  };
  Meeting meet(std::size_t source, std::size_t target) const;

  // The sums of `sums` (built over the query's view and the metric of the runs) along the route
  // of a pair that has one, and in `nodes` its node count: what ArcPathSums::sum gives for
  // CchQuery::arc_path. Throws CchError where arc_path would, on a chain arc the view lacks.
  StepSums route_sums(const ArcPathSums& sums, std::size_t source, std::size_t target, const Meeting& meeting,
                      std::uint64_t& nodes);

  // Heap bytes of both sides' searches, by capacity.
  std::uint64_t memory_bytes() const;

 private:
  // Per depth of an end's path: the sums from the end up to it along the predecessors.
  struct Prefix {
    StepSums sums;
    std::uint64_t nodes = 0;  // nodes the arcs' expansions append
    bool missing = false;     // a predecessor step without its upward arc
  };
  // The searches of one side, end after end; an end's arrays run from its root down to it.
  struct Side {
    std::vector<std::size_t> first{0};    // per end, where its entries start; one more than ends
    std::vector<std::uint32_t> rank;
    std::vector<std::uint64_t> label;     // distance (high half), depth reached from (low half)
    std::vector<std::uint32_t> distance;  // the labels' distances, side by side for the pairs
    std::vector<Prefix> prefix;           // filled per end at its first route
    std::vector<std::uint8_t> summed;     // per end
  };

  void run(Side& side, std::span<const std::uint32_t> nodes, const CchMetricView& metric, bool forward);
  template <class Depth>
  void search(Side& side, std::span<const std::uint32_t> nodes, const std::uint32_t* weight, const Depth* head_depth);
  // Sums the prefixes of one end, at its first route.
  void sum_end(Side& side, std::size_t end, bool forward, const ArcPathSums& sums);

  const CchQuery& query_;
  Side sources_, targets_;
  const ArcPathSums* summed_with_ = nullptr;  // what the prefixes were summed from
};

}  // namespace kesu::cch
