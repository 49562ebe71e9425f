// Structure build: ranks, the chordal supergraph by the elimination game (sorted-list
// merges into the parent), upward and downward CSR, and the input-arc mapping.
//
// The elimination is bounded as it goes (CchBuildLimits): the lists only grow, so the sum of
// their lengths and of their pairs is at every step a lower bound of the final arc and triangle
// counts, and the build stops as soon as either passes its limit. A merge that would add
// nothing to the parent's list is skipped, so the merges into a rank cost no more than its
// own triangles.
#include "kesu/cch/structure.h"

#include <algorithm>
#include <string>

#include "internal/arc_order.h"
#include "internal/capacity.h"
#include "internal/permutation.h"
#include "kesu/cch/error.h"

namespace kesu::cch {
namespace {

constexpr std::uint64_t kMax32 = 0xFFFFFFFFull;

void check_input_graph(const CchInputGraph& graph) {
  require(!graph.first_out.empty(), "graph first_out must hold node_count + 1 offsets");
  require(graph.first_out.size() - 1 <= kMax32, "node id fits u32");
  require(graph.first_out[0] == 0, "graph first_out must start at 0");
  for (std::size_t x = 1; x < graph.first_out.size(); ++x) {
    require(graph.first_out[x - 1] <= graph.first_out[x], "graph first_out must not decrease");
  }
  require(graph.first_out.back() <= graph.head.size(), "graph first_out reaches past head");
  const std::uint32_t n = graph.node_count();
  const std::uint32_t m = graph.first_out.back();
  for (std::uint32_t a = 0; a < m; ++a) {
    require(graph.head[a] < n, "graph head out of range");
  }
}

// Builds offsets of a CSR whose rows are given by `row` (already sorted by row).
std::vector<std::uint32_t> offsets_of_sorted(std::span<const std::uint32_t> row, std::uint32_t rows) {
  std::vector<std::uint32_t> first_out(static_cast<std::size_t>(rows) + 1, 0);
  for (std::uint32_t r : row) {
    ++first_out[static_cast<std::size_t>(r) + 1];
  }
  for (std::size_t r = 1; r < first_out.size(); ++r) {
    first_out[r] += first_out[r - 1];
  }
  return first_out;
}

// Moves each input arc's id into the primary slot of its upward arc or the extra list.
void build_extra(std::span<const std::uint32_t> owner, std::uint32_t arc_count,
                 std::vector<std::uint32_t>& primary, std::vector<std::uint32_t>& extra_first_out,
                 std::vector<std::uint32_t>& extra) {
  // owner holds (input arc, up arc) pairs flattened, in increasing input arc id.
  primary.assign(arc_count, kInvalidId);
  extra_first_out.assign(static_cast<std::size_t>(arc_count) + 1, 0);
  for (std::size_t i = 0; i < owner.size(); i += 2) {
    const std::uint32_t u = owner[i + 1];
    if (primary[u] == kInvalidId) {
      primary[u] = owner[i];
    } else {
      ++extra_first_out[static_cast<std::size_t>(u) + 1];
    }
  }
  for (std::size_t u = 1; u < extra_first_out.size(); ++u) {
    extra_first_out[u] += extra_first_out[u - 1];
  }
  extra.assign(extra_first_out.back(), 0);
  std::vector<std::uint32_t> next(extra_first_out.begin(), extra_first_out.end() - 1);
  for (std::size_t i = 0; i < owner.size(); i += 2) {
    const std::uint32_t u = owner[i + 1];
    if (primary[u] != owner[i]) {
      extra[next[u]++] = owner[i];
    }
  }
}

// Input-arc mapping of `graph` onto the upward arcs of `cch` (its rank and upward CSR): one
// binary search per input arc among the arcs of its lower end. False when an arc between two
// distinct nodes has no upward arc.
bool map_input_arcs(const CchInputGraph& graph, Cch& cch) {
  const std::uint32_t n = graph.node_count();
  const std::uint32_t input_m = graph.first_out.back();
  const std::uint32_t m = static_cast<std::uint32_t>(cch.up_head.size());
  cch.input_arc_to_up.assign(input_m, kInvalidId);
  std::vector<std::uint32_t> up_owner, down_owner;  // (input arc, up arc) pairs
  for (std::uint32_t x = 0; x < n; ++x) {
    for (std::uint32_t a = graph.first_out[x]; a < graph.first_out[x + 1]; ++a) {
      const std::uint32_t t = cch.rank[x], h = cch.rank[graph.head[a]];
      if (t == h) {
        continue;
      }
      const std::uint32_t l = std::min(t, h), u = std::max(t, h);
      const auto begin = cch.up_head.begin() + cch.up_first_out[l];
      const auto end = cch.up_head.begin() + cch.up_first_out[l + 1];
      const auto it = std::lower_bound(begin, end, u);
      if (it == end || *it != u) {
        return false;
      }
      const std::uint32_t up = static_cast<std::uint32_t>(it - cch.up_head.begin());
      cch.input_arc_to_up[a] = up;
      std::vector<std::uint32_t>& owner = t < h ? up_owner : down_owner;
      owner.push_back(a);
      owner.push_back(up);
    }
  }
  build_extra(up_owner, m, cch.forward_input_arc, cch.extra_forward_first_out, cch.extra_forward_input_arcs);
  build_extra(down_owner, m, cch.backward_input_arc, cch.extra_backward_first_out,
              cch.extra_backward_input_arcs);
  return true;
}

// The pairs of a list of `length` upper neighbours: the lower triangles of its rank.
std::uint64_t pairs_of(std::uint64_t length) { return length * (length - (length > 0 ? 1 : 0)) / 2; }

// Whether every element of `part` (ascending) is in `whole` (ascending), by searches that only
// move forward: what a merge of `part` into `whole` would leave unchanged.
bool contained(std::span<const std::uint32_t> part, std::span<const std::uint32_t> whole) {
  auto from = whole.begin();
  for (const std::uint32_t v : part) {
    from = std::lower_bound(from, whole.end(), v);
    if (from == whole.end() || *from != v) return false;
  }
  return true;
}

// Counts what the elimination's lists would become and refuses past the limits.
struct FillCount {
  CchBuildLimits limits;
  std::uint64_t arcs = 0;
  std::uint64_t triangles = 0;

  void grow(std::uint64_t from_length, std::uint64_t to_length) {
    arcs += to_length - from_length;
    triangles += pairs_of(to_length) - pairs_of(from_length);
    if (arcs > limits.arcs) {
      fail("contraction hierarchy would exceed its limit of " + std::to_string(limits.arcs) + " upward arcs");
    }
    if (triangles > limits.triangles) {
      fail("contraction hierarchy would exceed its limit of " + std::to_string(limits.triangles) +
           " lower triangles");
    }
  }
};

Cch build(const CchInputGraph& graph, std::span<const std::uint32_t> order, const CchBuildLimits& limits) {
  check_input_graph(graph);
  const std::uint32_t n = graph.node_count();
  if (order.size() != n) {
    fail("order length must equal graph node count (order " + std::to_string(order.size()) + ", graph " +
         std::to_string(n) + ")");
  }
  Cch cch;
  cch.rank = internal::invert_permutation(order);
  cch.order.assign(order.begin(), order.end());

  // Symmetric simple graph reduced to (lower, upper) rank pairs: every unordered pair of
  // distinct adjacent nodes once, whatever the parallel and antiparallel arcs.
  const std::uint32_t input_m = graph.first_out.back();
  std::vector<std::uint32_t> lo, hi;
  lo.reserve(input_m);
  hi.reserve(input_m);
  for (std::uint32_t x = 0; x < n; ++x) {
    for (std::uint32_t a = graph.first_out[x]; a < graph.first_out[x + 1]; ++a) {
      const std::uint32_t t = cch.rank[x], h = cch.rank[graph.head[a]];
      if (t != h) {
        lo.push_back(std::min(t, h));
        hi.push_back(std::max(t, h));
      }
    }
  }
  std::vector<std::vector<std::uint32_t>> upper(n);
  {
    const std::vector<std::uint32_t> sorted = internal::sort_arcs(n, lo, hi);
    std::uint32_t prev_lo = kInvalidId, prev_hi = kInvalidId;
    for (std::uint32_t i : sorted) {
      if (lo[i] != prev_lo || hi[i] != prev_hi) {
        upper[lo[i]].push_back(hi[i]);
        prev_lo = lo[i];
        prev_hi = hi[i];
      }
    }
  }
  std::vector<std::uint32_t>().swap(lo);
  std::vector<std::uint32_t>().swap(hi);
  FillCount fill{limits};
  for (const std::vector<std::uint32_t>& list : upper) {
    fill.grow(0, list.size());
  }

  // Elimination game in rank order. Each node's list is final when its turn comes; its arcs
  // are emitted in (tail, head) order straight into the upward CSR and the list is freed.
  cch.up_first_out.assign(static_cast<std::size_t>(n) + 1, 0);
  cch.elimination_tree_parent.assign(n, kInvalidId);
  std::vector<std::uint32_t> merged;
  for (std::uint32_t x = 0; x < n; ++x) {
    std::vector<std::uint32_t>& list = upper[x];
    if (!list.empty()) {
      const std::uint32_t p = list.front();
      cch.elimination_tree_parent[x] = p;
      std::vector<std::uint32_t>& plist = upper[p];
      const std::span<const std::uint32_t> rest(list.data() + 1, list.size() - 1);
      if (!contained(rest, plist)) {
        // Both lists are counted already, so the merge allocates no more than the limits allow.
        merged.clear();
        merged.reserve(plist.size() + rest.size());
        std::set_union(plist.begin(), plist.end(), rest.begin(), rest.end(), std::back_inserter(merged));
        fill.grow(plist.size(), merged.size());
        plist.swap(merged);
      }
      require(cch.up_head.size() + list.size() <= kMax32, "arc count fits u32");
      cch.up_head.insert(cch.up_head.end(), list.begin(), list.end());
    }
    cch.up_first_out[static_cast<std::size_t>(x) + 1] = static_cast<std::uint32_t>(cch.up_head.size());
    std::vector<std::uint32_t>().swap(list);
  }
  std::vector<std::vector<std::uint32_t>>().swap(upper);
  const std::uint32_t m = static_cast<std::uint32_t>(cch.up_head.size());

  cch.up_tail = internal::tails_of(cch.up_first_out);

  // Downward adjacency: a stable counting pass by head over arcs already in tail order
  // gives the (head, tail) order.
  cch.down_first_out = offsets_of_sorted(cch.up_head, n);
  cch.down_head.resize(m);
  cch.down_to_up.resize(m);
  {
    std::vector<std::uint32_t> next(cch.down_first_out.begin(), cch.down_first_out.end() - 1);
    for (std::uint32_t a = 0; a < m; ++a) {
      const std::uint32_t k = next[cch.up_head[a]]++;
      cch.down_head[k] = cch.up_tail[a];
      cch.down_to_up[k] = a;
    }
  }

  require(map_input_arcs(graph, cch), "input arc must correspond to an existing CCH up-arc");
  return cch;
}

}  // namespace

std::vector<std::uint32_t> arc_tails(std::span<const std::uint32_t> first_out) {
  return guarded([&] { return internal::tails_of(first_out); });
}

std::optional<Cch> customizable_cch_of(const CchView& view, const CchInputGraph& graph) {
  return guarded([&]() -> std::optional<Cch> {
    check_view(view);
    check_input_graph(graph);
    if (graph.node_count() != view.node_count()) {
      return std::nullopt;
    }
    Cch cch;
    cch.rank.assign(view.rank.begin(), view.rank.end());
    cch.order = internal::invert_permutation(view.rank);
    cch.elimination_tree_parent.assign(view.elimination_tree_parent.begin(), view.elimination_tree_parent.end());
    cch.up_first_out.assign(view.up_first_out.begin(), view.up_first_out.end());
    cch.up_head.assign(view.up_head.begin(), view.up_head.end());
    cch.up_tail = internal::tails_of(view.up_first_out);
    cch.down_first_out.assign(view.down_first_out.begin(), view.down_first_out.end());
    cch.down_head.assign(view.down_head.begin(), view.down_head.end());
    cch.down_to_up.assign(view.down_to_up.begin(), view.down_to_up.end());
    if (!map_input_arcs(graph, cch)) {
      return std::nullopt;
    }
    return cch;
  });
}

CchView view_of(const Cch& cch) {
  return CchView{cch.rank,           cch.elimination_tree_parent, cch.up_first_out, cch.up_head,
                 cch.down_first_out, cch.down_head,               cch.down_to_up};
}

CchBuildLimits build_limits_for(std::uint64_t input_arcs) {
  return CchBuildLimits{kArcsPerInputArc * input_arcs + kArcsBeyond,
                        kTrianglesPerInputArc * input_arcs + kTrianglesBeyond};
}

Cch build_cch(const CchInputGraph& graph, std::span<const std::uint32_t> order) {
  return build_cch(graph, order, build_limits_for(graph.first_out.empty() ? 0 : graph.first_out.back()));
}

Cch build_cch(const CchInputGraph& graph, std::span<const std::uint32_t> order, const CchBuildLimits& limits) {
  return guarded([&] { return build(graph, order, limits); });
}

void check_view(const CchView& view) {
  guarded([&] {
    const std::size_t n = view.rank.size();
    const std::size_t m = view.up_head.size();
    require(n < kMax32 && m <= kMax32, "malformed CchView: counts must fit u32");
    require(view.elimination_tree_parent.size() == n && view.up_first_out.size() == n + 1 &&
                view.down_first_out.size() == n + 1 && view.down_head.size() == m && view.down_to_up.size() == m,
            "malformed CchView: array lengths disagree");
    require(view.up_first_out[0] == 0 && view.up_first_out[n] == m && view.down_first_out[0] == 0 &&
                view.down_first_out[n] == m,
            "malformed CchView: offsets must run from 0 to cch_arc_count");
    std::vector<std::uint8_t> seen(n, 0);
    for (std::size_t x = 0; x < n; ++x) {
      const std::uint32_t r = view.rank[x];
      require(r < n && !seen[r], "malformed CchView: rank is not a permutation");
      seen[r] = 1;
      const std::uint32_t ub = view.up_first_out[x], ue = view.up_first_out[x + 1];
      const std::uint32_t db = view.down_first_out[x], de = view.down_first_out[x + 1];
      require(ub <= ue && ue <= m && db <= de && de <= m, "malformed CchView: offsets must not decrease");
      std::uint64_t prev = x;
      for (std::uint32_t a = ub; a < ue; ++a) {
        require(view.up_head[a] > prev && view.up_head[a] < n,
                "malformed CchView: up_head must rise above its tail and stay below node_count");
        prev = view.up_head[a];
      }
      const std::uint32_t parent = ub < ue ? view.up_head[ub] : kInvalidId;
      require(view.elimination_tree_parent[x] == parent,
              "malformed CchView: elimination_tree_parent must be the lowest upper neighbour");
      std::int64_t prev_down = -1;
      for (std::uint32_t k = db; k < de; ++k) {
        require(static_cast<std::int64_t>(view.down_head[k]) > prev_down && view.down_head[k] < x,
                "malformed CchView: down_head must rise and stay below its rank");
        prev_down = view.down_head[k];
        require(view.down_to_up[k] < m && view.up_head[view.down_to_up[k]] == x,
                "malformed CchView: down_to_up must name an arc into its rank");
      }
    }
  });
}

std::uint64_t memory_bytes(const Cch& c) {
  return internal::capacity_bytes(c.rank, c.order, c.elimination_tree_parent, c.up_first_out, c.up_head, c.up_tail,
                                  c.down_first_out, c.down_head, c.down_to_up, c.input_arc_to_up, c.forward_input_arc,
                                  c.backward_input_arc, c.extra_forward_first_out, c.extra_forward_input_arcs,
                                  c.extra_backward_first_out, c.extra_backward_input_arcs);
}

}  // namespace kesu::cch
