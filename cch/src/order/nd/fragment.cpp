// Fragment construction and splitting for nested dissection.
#include "fragment.h"

#include <algorithm>
#include <numeric>
#include <utility>

#include "internal/arc_order.h"
#include "kesu/cch/nested_dissection.h"

namespace kesu::cch::nd {

// Every contract check in this file stops here by throwing NestedDissectionError with the given
// text.
void contract_failure(const char* text) { throw NestedDissectionError(text); }

namespace {

// Marks unlabelled nodes and dropped arcs. As a node id it is also rejected, because the key
// range, largest id plus one, would wrap to 0.
constexpr std::uint32_t kNone = 0xFFFFFFFFU;

// first_out of `node_count` nodes from tails sorted ascending.
std::vector<std::uint32_t> offsets_from_sorted_tails(std::uint32_t node_count, std::span<const std::uint32_t> tail) {
  // Counting pass. Each tail adds one to the slot after it, and the prefix sum turns the counts
  // into offsets. For example, tails {0, 0, 2} with 3 nodes count [0, 2, 0, 1] and sum to [0, 2,
  // 2, 3]. Only the range is checked: tails that are not ascending still give counts that do not
  // match the arc order.
  std::vector<std::uint32_t> first_out(static_cast<std::size_t>(node_count) + 1, 0);
  for (std::uint32_t t : tail) {
    if (t >= node_count) {
      contract_failure("index out of range");
    }
    ++first_out[t + 1];
  }
  for (std::uint32_t u = 0; u < node_count; ++u) {
    first_out[u + 1] += first_out[u];
  }
  return first_out;
}

// Rewrites tail/head/twin into the order `perm` (twins renamed through its inverse).
void gather_arcs(std::span<const std::uint32_t> perm, std::vector<std::uint32_t>& tail,
                 std::vector<std::uint32_t>& head, std::vector<std::uint32_t>& twin) {
  // perm[i] is the old index of the arc that moves to position i. Its inverse maps old indices to
  // new ones, so each twin keeps naming the same reverse arc after the move.
  const std::size_t m = perm.size();
  std::vector<std::uint32_t> inverse(m);
  for (std::size_t i = 0; i < m; ++i) {
    inverse[perm[i]] = static_cast<std::uint32_t>(i);
  }
  std::vector<std::uint32_t> t(m), h(m), w(m);
  for (std::size_t i = 0; i < m; ++i) {
    const std::uint32_t a = perm[i];
    t[i] = tail[a];
    h[i] = head[a];
    w[i] = inverse[twin[a]];
  }
  tail = std::move(t);
  head = std::move(h);
  twin = std::move(w);
}

std::uint32_t key_range_of(std::span<const std::uint32_t> tail, std::span<const std::uint32_t> head) {
  // With no arcs the range is 0 and the largest element is never read.
  if (tail.empty()) {
    return 0;
  }
  const std::uint32_t largest = std::max(*std::max_element(tail.begin(), tail.end()),
                                         *std::max_element(head.begin(), head.end()));
  if (largest == kNone) {
    contract_failure("fits u32");
  }
  return largest + 1;
}

}  // namespace

FragmentGraph build_fragment_graph(std::uint32_t node_count, std::span<const std::uint32_t> tail,
                                   std::span<const std::uint32_t> head) {
  if (tail.size() != head.size()) {
    contract_failure("tail and head must have equal length");
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < tail.size(); ++i) {
    if (tail[i] >= node_count || head[i] >= node_count) {
      contract_failure("index out of range");
    }
    kept += tail[i] != head[i] ? 1 : 0;
  }
  // Each kept input arc becomes two arcs, so twice the count of non-loop arcs must fit in 32 bits.
  if (2 * kept > 0xFFFFFFFFULL) {
    contract_failure("fits u32");
  }
  const auto w = static_cast<std::uint32_t>(kept);
  FragmentGraph g;
  g.tail.resize(2 * static_cast<std::size_t>(w));
  g.head.resize(2 * static_cast<std::size_t>(w));
  g.twin.resize(2 * static_cast<std::size_t>(w));
  std::uint32_t i = 0;
  // Self-loops are dropped. Each other input arc becomes arc i and its reverse w + i, twinned to
  // each other. Parallel arcs and arcs given in both directions stay as separate pairs. For
  // example, (0,1), (1,1), (2,0) give arcs (0,1), (2,0), (1,0), (0,2) with twins 2, 3, 0, 1.
  for (std::size_t a = 0; a < tail.size(); ++a) {
    if (tail[a] == head[a]) {
      continue;
    }
    g.tail[i] = tail[a];
    g.head[i] = head[a];
    g.twin[i] = w + i;
    g.tail[w + i] = head[a];
    g.head[w + i] = tail[a];
    g.twin[w + i] = i;
    ++i;
  }
  // offsets_from_sorted_tails needs the tails ascending, and the order from sort_arcs is relied on
  // to give that. The twins are renamed along with the arcs.
  const std::vector<std::uint32_t> perm = internal::sort_arcs(key_range_of(g.tail, g.head), g.tail, g.head);
  gather_arcs(perm, g.tail, g.head, g.twin);
  g.first_out = offsets_from_sorted_tails(node_count, g.tail);
  g.input_ids.resize(node_count);
  std::iota(g.input_ids.begin(), g.input_ids.end(), 0U);
  return g;
}

ComponentSplit split_components(FragmentGraph&& g) {
  const std::uint32_t n = g.node_count();
  const std::uint32_t m = g.arc_count();
  ComponentSplit split;
  // With no nodes the search below finds no component, and the split comes back empty.
  if (n == 1) {
    split.singles.push_back(g.input_ids[0]);
    return split;
  }

  // Depth-first search with an explicit stack: a node is labelled when pushed and gets
  // its position when popped, so each component is a contiguous range of positions.
  std::vector<std::uint32_t> label(n, kNone);
  std::vector<std::uint32_t> position(n);
  std::vector<std::uint32_t> component_size;
  std::vector<std::uint32_t> stack;
  std::uint32_t next_position = 0;
  for (std::uint32_t root = 0; root < n; ++root) {
    if (label[root] != kNone) {
      continue;
    }
    const auto component = static_cast<std::uint32_t>(component_size.size());
    const std::uint32_t first_position = next_position;
    label[root] = component;
    stack.push_back(root);
    while (!stack.empty()) {
      const std::uint32_t u = stack.back();
      stack.pop_back();
      // A node gets its position only when popped. Every node pushed for this root is popped
      // before the next root starts, so each component fills one contiguous range. For example,
      // nodes 0 to 3 with only edge 0–2 get positions 0, 2, 1, 3 and component sizes [2, 1, 1].
      position[u] = next_position++;
      for (std::uint32_t a = g.first_out[u]; a < g.first_out[u + 1]; ++a) {
        const std::uint32_t h = g.head[a];
        if (label[h] == kNone) {
          label[h] = component;
          stack.push_back(h);
        }
      }
    }
    component_size.push_back(next_position - first_position);
  }

  std::vector<std::uint32_t> ids(n);
  for (std::uint32_t u = 0; u < n; ++u) {
    ids[position[u]] = g.input_ids[u];
  }
  for (std::uint32_t a = 0; a < m; ++a) {
    g.tail[a] = position[g.tail[a]];
    g.head[a] = position[g.head[a]];
  }
  // Re-sorting after the renaming makes each component's arcs one contiguous range of arc ids,
  // which the slicing below cuts out.
  const std::vector<std::uint32_t> perm = internal::sort_arcs(key_range_of(g.tail, g.head), g.tail, g.head);
  gather_arcs(perm, g.tail, g.head, g.twin);
  g.first_out = offsets_from_sorted_tails(n, g.tail);
  g.input_ids = std::move(ids);

  if (component_size.size() == 1) {
    split.pieces.push_back(std::move(g));
    return split;
  }
  std::uint32_t node_begin = 0;
  for (std::uint32_t size : component_size) {
    const std::uint32_t node_end = node_begin + size;
    // A one-node component has no arcs, since self-loops were dropped, so only its input id is
    // kept.
    if (size == 1) {
      split.singles.push_back(g.input_ids[node_begin]);
    } else {
      const std::uint32_t arc_begin = g.first_out[node_begin];
      const std::uint32_t arc_end = g.first_out[node_end];
      FragmentGraph piece;
      piece.input_ids.assign(g.input_ids.begin() + node_begin, g.input_ids.begin() + node_end);
      piece.first_out.resize(static_cast<std::size_t>(size) + 1);
      for (std::uint32_t u = 0; u <= size; ++u) {
        piece.first_out[u] = g.first_out[node_begin + u] - arc_begin;
      }
      const std::size_t arcs = arc_end - arc_begin;
      piece.tail.resize(arcs);
      piece.head.resize(arcs);
      piece.twin.resize(arcs);
      for (std::size_t i = 0; i < arcs; ++i) {
        piece.tail[i] = g.tail[arc_begin + i] - node_begin;
        piece.head[i] = g.head[arc_begin + i] - node_begin;
        // A twin joins the same two nodes, so it lies in the same component and its id stays
        // inside this piece's arc range.
        piece.twin[i] = g.twin[arc_begin + i] - arc_begin;
      }
      split.pieces.push_back(std::move(piece));
    }
    node_begin = node_end;
  }
  return split;
}

FragmentGraph remove_separator_arcs(FragmentGraph&& g, const BitSet& separator) {
  const std::uint32_t n = g.node_count();
  const std::uint32_t m = g.arc_count();
  if (separator.size() != n) {
    contract_failure("bit index out of bounds");
  }
  std::vector<std::uint32_t> new_number(m, kNone);
  std::uint32_t kept = 0;
  // An arc is dropped when either end is in the separator. Its twin has the same ends, so kept
  // twins always get a new number too. Separator nodes remain as isolated nodes.
  for (std::uint32_t a = 0; a < m; ++a) {
    if (!separator.test(g.tail[a]) && !separator.test(g.head[a])) {
      new_number[a] = kept++;
    }
  }
  // new_number[a] never exceeds a, so compacting forward overwrites only arcs already read, and
  // the tails stay in ascending order.
  for (std::uint32_t a = 0; a < m; ++a) {
    const std::uint32_t to = new_number[a];
    if (to != kNone) {
      g.tail[to] = g.tail[a];
      g.head[to] = g.head[a];
      g.twin[to] = new_number[g.twin[a]];
    }
  }
  g.tail.resize(kept);
  g.head.resize(kept);
  g.twin.resize(kept);
  g.first_out = offsets_from_sorted_tails(n, g.tail);
  return std::move(g);
}

BitSet separator_from_cut(const FragmentGraph& g, const BitSet& side) {
  const std::uint32_t n = g.node_count();
  if (side.size() != n) {
    contract_failure("bit index out of bounds");
  }
  // Separator nodes are always taken from the larger part. When side holds at most half the nodes,
  // they are the outside heads of arcs leaving side. Otherwise they are the side nodes reached
  // from outside.
  const bool small = side.count() <= n / 2;
  BitSet separator(n);
  for (std::uint32_t a = 0; a < g.arc_count(); ++a) {
    if (side.test(g.tail[a]) == small && side.test(g.head[a]) != small) {
      separator.set(g.head[a]);
    }
  }
  return separator;
}

void apply_complement_rule(FlowCut& cut, std::uint32_t n) {
  // A side of at least ceil(n/2) nodes is swapped for its complement. For example, n = 7 with
  // count 5 becomes count 2. At exactly half of an even n, such as 3 of 6, it swaps to the other
  // half of equal size.
  if (cut.side_count >= n - n / 2) {
    cut.side.complement();
    cut.side_count = n - cut.side_count;
  }
}

}  // namespace kesu::cch::nd
