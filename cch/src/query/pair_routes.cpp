// Pair routes from per-end searches.
//
// Why a full search per end gives each pair what CchQuery gives it. The pair query runs the
// same depth-indexed searches (a label changes on a strictly smaller offer only), but on the
// ranks both paths share it first weighs each rank as a meeting (a strictly smaller total
// replaces the best) and then relaxes from it only while its label is below that best. Say
// the pair's distance D is first reached at the meeting rank m. Below m the best is still
// above D, so the offers it skips there exceed D; from m on the best is D, and the offers it
// skips reach only ranks above m. At m and below, then, every offer the full search makes
// beyond the pair query's exceeds D: each label of at most D there, with its predecessor, is
// the pair query's, and so are m's two predecessor chains. The full search's totals stay
// above D below m, reach D at m and fall below D nowhere, so the deepest shared rank of least
// total, which the full search meets at, is m. Without a route the pair query skips only
// unreached ranks, as the full search does.
#include "kesu/cch/pair_routes.h"

#include <algorithm>
#include <cstring>

#include "internal/capacity.h"
#include "internal/elimination_path.h"
#include "kesu/cch/error.h"

namespace kesu::cch {

using internal::kNoPathLabel;

template <class Depth>
void PairRoutes::search(Side& side, std::span<const std::uint32_t> nodes, const std::uint32_t* weight,
                        const Depth* head_depth) {
  const CchView& view = query_.view_;
  const std::uint32_t* parent = view.elimination_tree_parent.data();
  const std::uint32_t* up_first_out = view.up_first_out.data();
  side.first.assign(1, 0);
  side.rank.clear();
  side.label.clear();
  for (const std::uint32_t node : nodes) {
    const std::size_t base = side.rank.size();
    for (std::uint32_t x = view.rank[node]; x != kInvalidId; x = parent[x]) {
      side.rank.push_back(x);
    }
    std::reverse(side.rank.begin() + base, side.rank.end());
    side.label.resize(side.rank.size(), kNoPathLabel);
    const std::uint32_t length = static_cast<std::uint32_t>(side.rank.size() - base);
    const std::uint32_t* rank = side.rank.data() + base;
    std::uint64_t* label = side.label.data() + base;
    label[length - 1] = kInvalidId;  // distance 0
    for (std::uint32_t d = length; d-- > 0;) {
      const std::uint32_t r = rank[d];
      internal::relax_path(d, kUnreachable, up_first_out[r], up_first_out[r + 1], head_depth, weight, label);
    }
    side.first.push_back(side.rank.size());
  }
  side.distance.resize(side.label.size());
  std::transform(side.label.begin(), side.label.end(), side.distance.begin(),
                 [](std::uint64_t label) { return static_cast<std::uint32_t>(label >> 32); });
  side.prefix.clear();
  side.summed.assign(nodes.size(), 0);
}

void PairRoutes::run(Side& side, std::span<const std::uint32_t> nodes, const CchMetricView& metric, bool forward) {
  internal::check_metric(query_.view_, metric);
  for (const std::uint32_t v : nodes) internal::check_node(query_.view_, v);
  guarded([&] {
    const std::uint32_t* weight = forward ? metric.forward.data() : metric.backward.data();
    internal::with_head_depths(query_.head_depth8_, query_.head_depth16_, query_.head_depth32_,
                               [&](const auto* head_depth) { search(side, nodes, weight, head_depth); });
  });
}

void PairRoutes::run_sources(const CchMetricView& metric, std::span<const std::uint32_t> sources) {
  run(sources_, sources, metric, true);
}

void PairRoutes::run_targets(const CchMetricView& metric, std::span<const std::uint32_t> targets) {
  run(targets_, targets, metric, false);
}

PairRoutes::Meeting PairRoutes::meet(std::size_t source, std::size_t target) const {
  const std::size_t fs = sources_.first[source], ft = targets_.first[target];
  const std::uint32_t* rs = sources_.rank.data() + fs;
  const std::uint32_t* rt = targets_.rank.data() + ft;
  // The paths share their ranks from the root down to the ends' lowest common ancestor.
  std::size_t shared = 0, unshared = std::min(sources_.first[source + 1] - fs, targets_.first[target + 1] - ft);
  while (shared < unshared) {
    const std::size_t middle = (shared + unshared) / 2;
    if (rs[middle] == rt[middle]) {
      shared = middle + 1;
    } else {
      unshared = middle;
    }
  }
  // The least total over the shared ranks, four at a time (a label holds at most
  // kUnreachable, so a total never wraps); below kUnreachable, the deepest rank that has it.
  const std::uint32_t* ds = sources_.distance.data() + fs;
  const std::uint32_t* dt = targets_.distance.data() + ft;
  using Lanes = std::uint32_t __attribute__((vector_size(16)));
  Lanes least = {kUnreachable, kUnreachable, kUnreachable, kUnreachable};
  std::size_t d = 0;
  for (; d + 4 <= shared; d += 4) {
    Lanes a, b;
    std::memcpy(&a, ds + d, sizeof a);
    std::memcpy(&b, dt + d, sizeof b);
    const Lanes total = a + b;
    least = total < least ? total : least;
  }
  std::uint32_t best = std::min(std::min(least[0], least[1]), std::min(least[2], least[3]));
  for (; d < shared; ++d) {
    best = std::min(best, ds[d] + dt[d]);
  }
  if (best >= kUnreachable) {
    return Meeting{};
  }
  do {
    --d;
  } while (ds[d] + dt[d] != best);
  return Meeting{best, static_cast<std::uint32_t>(d)};
}

void PairRoutes::sum_end(Side& side, std::size_t end, bool forward, const ArcPathSums& sums) {
  const std::size_t base = side.first[end];
  side.prefix.resize(side.rank.size());
  const std::uint32_t length = static_cast<std::uint32_t>(side.first[end + 1] - base);
  const std::uint32_t* rank = side.rank.data() + base;
  const std::uint64_t* label = side.label.data() + base;
  Prefix* p = side.prefix.data() + base;
  p[length - 1] = Prefix{};
  for (std::uint32_t d = length - 1; d-- > 0;) {
    if (label[d] >> 32 >= kUnreachable) {
      continue;  // unreached: never on a route
    }
    const std::uint32_t from = static_cast<std::uint32_t>(label[d]);  // deeper than d
    const std::uint32_t arc = internal::find_up_arc(query_.view_, rank[from], rank[d]);
    if (arc == kInvalidId) {
      p[d] = Prefix{StepSums{}, 0, true};
      continue;
    }
    std::uint32_t appended = 0;
    const StepSums step = sums.arc({rank[from], rank[d], arc, forward}, appended);
    p[d] = Prefix{p[from].sums.plus(step), p[from].nodes + appended, p[from].missing};
  }
  side.summed[end] = 1;
}

StepSums PairRoutes::route_sums(const ArcPathSums& sums, std::size_t source, std::size_t target,
                                const Meeting& meeting, std::uint64_t& nodes) {
  require(meeting.depth != kInvalidId, "route sums of a pair without a route");
  require(sums.covers(query_.view_.cch_arc_count()), "path sums must come from the query's view");
  if (summed_with_ != &sums) {
    std::fill(sources_.summed.begin(), sources_.summed.end(), 0);
    std::fill(targets_.summed.begin(), targets_.summed.end(), 0);
    summed_with_ = &sums;
  }
  return guarded([&] {
    if (!sources_.summed[source]) sum_end(sources_, source, true, sums);
    if (!targets_.summed[target]) sum_end(targets_, target, false, sums);
    const Prefix& up = sources_.prefix[sources_.first[source] + meeting.depth];
    const Prefix& down = targets_.prefix[targets_.first[target] + meeting.depth];
    require(!up.missing, "forward up-arc on elim path");
    require(!down.missing, "backward up-arc on elim path");
    nodes = 1 + up.nodes + down.nodes;
    return up.sums.plus(down.sums);
  });
}

std::uint64_t PairRoutes::memory_bytes() const {
  std::uint64_t bytes = 0;
  for (const Side* side : {&sources_, &targets_}) {
    bytes += internal::capacity_bytes(side->first, side->rank, side->label, side->distance, side->prefix, side->summed);
  }
  return bytes;
}

}  // namespace kesu::cch
