// Coordinate projections, terminal selection and the lazily advanced four-flow cut.
#include "inertial.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>

#include <oneapi/tbb/parallel_invoke.h>

namespace kesu::cch::nd {

namespace {

// Pieces with at least this many nodes run the three balance cuts concurrently; smaller pieces run
// them one after another, so a cut can be reused when two balances give the same terminal count.
constexpr std::uint32_t kParallelCutMinNodes = 4096;
// Percentages passed to terminal_count; their index order 0, 1, 2 is the index that
// choose_best_balance returns.
constexpr std::array<std::uint32_t, 3> kBalances{25, 33, 40};
constexpr std::uint32_t kFixedBalance = 33;

}  // namespace

// Example: n = 10 and balance 33 give a product of 330, so k = 3; n = 3 and balance 25 give 75,
// which is below 100, so k = 1. For n = 1, k = 1 exceeds n/2 = 0 and the call raises the error.
std::uint32_t terminal_count(std::uint32_t n, std::uint32_t balance) {
  const std::uint64_t product = std::min<std::uint64_t>(std::uint64_t{n} * balance, 0xFFFFFFFFULL);
  const auto k = static_cast<std::uint32_t>(product >= 100 ? product / 100 : 1);
  if (k > n / 2) {
    contract_failure("n must not exceed node_count/2");
  }
  return k;
}

namespace {

// Projections 0 to 3 follow the tie-break order; any number above 2 falls to the difference.
float projection_key(std::uint32_t projection, float lat, float lon) {
  switch (projection) {
    case 0: return lat;
    case 1: return lon;
    case 2: return lat + lon;
    default: return lat - lon;
  }
}

}  // namespace

// Coordinates are read by input id, but keys are written by local node.
void projection_keys(const FragmentGraph& g, Coordinates c, std::uint32_t projection, std::vector<float>& keys) {
  keys.resize(g.node_count());
  for (std::uint32_t u = 0; u < g.node_count(); ++u) {
    const std::uint32_t id = g.input_ids[u];
    keys[u] = projection_key(projection, c.latitude[id], c.longitude[id]);
  }
}

std::uint64_t keyed_node(float key, std::uint32_t node) {
  // Float order as unsigned integer order: negative keys have all bits flipped, others the
  // sign bit set; -0 counts as +0 and NaN above everything.
  std::uint32_t bits = std::bit_cast<std::uint32_t>(key == 0.0F ? 0.0F : key);
  bits = std::isnan(key) ? 0xFFFFFFFFU : (bits & 0x80000000U) != 0 ? ~bits : bits | 0x80000000U;
  // The node in the low half makes equal keys order by ascending node.
  return std::uint64_t{bits} << 32 | node;
}

// The second nth_element works only on [k, end), so the k smallest already placed in front stay
// there, and the k largest land in the last k slots. Requiring 2k ≤ size keeps the two blocks from
// overlapping. With distinct nodes the packed values are distinct, so the members of each block
// are fixed even though their order inside it is not.
void select_projection_extremes(std::span<std::uint64_t> keyed, std::uint32_t k) {
  if (2 * static_cast<std::size_t>(k) > keyed.size()) {
    contract_failure("n must not exceed node_count/2");
  }
  std::nth_element(keyed.begin(), keyed.begin() + k, keyed.end());
  std::nth_element(keyed.begin() + k, keyed.end() - k, keyed.end());
}

// Packs each entry with its key, selects on the packed values, then keeps only the low 32 bits to
// write the nodes back.
void select_projection_extremes(std::span<std::uint32_t> sequence, std::uint32_t k, std::span<const float> keys) {
  std::vector<std::uint64_t> keyed(sequence.size());
  for (std::size_t i = 0; i < sequence.size(); ++i) {
    keyed[i] = keyed_node(keys[sequence[i]], sequence[i]);
  }
  select_projection_extremes(keyed, k);
  for (std::size_t i = 0; i < sequence.size(); ++i) {
    sequence[i] = static_cast<std::uint32_t>(keyed[i]);
  }
}

FlowCut inertial_flow_cut(const FragmentGraph& g, std::uint32_t balance, Coordinates c, InertialWorkspace& w) {
  return flow_cut_with_terminals(g, terminal_count(g.node_count(), balance), c, w);
}

// Each projection rebuilds w.keyed over all local nodes and makes the k lowest keys sources and
// the k highest targets. Because 2k ≤ n, the two sets are disjoint. All four flows are set up
// before any is advanced.
FlowCut flow_cut_with_terminals(const FragmentGraph& g, std::uint32_t k, Coordinates c, InertialWorkspace& w) {
  const std::uint32_t n = g.node_count();
  for (std::uint32_t p = 0; p < kProjectionCount; ++p) {
    w.keyed.resize(n);
    for (std::uint32_t u = 0; u < n; ++u) {
      const std::uint32_t id = g.input_ids[u];
      w.keyed[u] = keyed_node(projection_key(p, c.latitude[id], c.longitude[id]), u);
    }
    select_projection_extremes(w.keyed, k);
    FlowState& flow = w.flows[p];
    flow.is_source.assign(n);
    flow.is_target.assign(n);
    for (std::uint32_t i = 0; i < k; ++i) {
      flow.is_source.set(static_cast<std::uint32_t>(w.keyed[i]));
      flow.is_target.set(static_cast<std::uint32_t>(w.keyed[n - k + i]));
    }
    validate_flow_terminals(g, flow);
  }
  // Always advance the flow with the least value (the first on ties); the first one that
  // is finished while no other has less gives the cut.
  for (;;) {
    std::uint32_t best = 0;
    for (std::uint32_t p = 1; p < kProjectionCount; ++p) {
      if (w.flows[p].value < w.flows[best].value) {
        best = p;
      }
    }
    // Example: with values {3, 2, 2, 5}, best is 1. If flow 1 is finished, its cut is returned
    // even if flow 2, with the same value, is not.
    if (w.flows[best].finished) {
      return extract_flow_cut(g, w.flows[best], w.scratch);
    }
    run_flow_phase(g, w.flows[best], w.scratch);
  }
}

// Builds a fresh workspace on every call instead of reusing a pooled one.
FlowCut inertial_flow_cut(const FragmentGraph& g, std::uint32_t balance, Coordinates c) {
  InertialWorkspace workspace;
  return inertial_flow_cut(g, balance, c, workspace);
}

// Example: flows over sides of 4/100, 3/60 and 6/150. below(0,2) compares 600 < 600, which is
// false, and below(1,2) compares 450 < 360, which is also false, so index 2 wins the tie with
// index 0. The 64-bit products keep two u32 factors from overflowing.
std::uint32_t choose_best_balance(const std::array<FlowCut, 3>& cuts) {
  // flow_a / side_a < flow_b / side_b, cross-multiplied.
  const auto below = [&](std::size_t a, std::size_t b) {
    return std::uint64_t{cuts[a].flow} * cuts[b].side_count < std::uint64_t{cuts[b].flow} * cuts[a].side_count;
  };
  if (below(0, 1) && below(0, 2)) {
    return 0;
  }
  return below(1, 2) ? 1 : 2;
}

BitSet cut_fragment_fixed_balance(const FragmentGraph& g, Coordinates c, WorkspacePool& pool) {
  FlowCut cut = inertial_flow_cut(g, kFixedBalance, c, pool.local());
  apply_complement_rule(cut, g.node_count());
  return separator_from_cut(g, cut.side);
}

// All three k are computed first so that equal terminal counts can be detected. Example: n = 5
// gives k = 1, 1, 2.
BitSet cut_fragment_best_balance(const FragmentGraph& g, Coordinates c, WorkspacePool& pool) {
  std::array<FlowCut, 3> cuts;
  std::array<std::uint32_t, 3> k{};
  for (std::size_t i = 0; i < 3; ++i) {
    k[i] = terminal_count(g.node_count(), kBalances[i]);
  }
  const auto run = [&](std::size_t i) { cuts[i] = flow_cut_with_terminals(g, k[i], c, pool.local()); };
  if (g.node_count() >= kParallelCutMinNodes) {
    tbb::parallel_invoke([&] { run(0); }, [&] { run(1); }, [&] { run(2); });
  } else {
    // Small pieces may get the same terminal count, and so the same cut, from two balances.
    run(0);
    // Balances increase, so k never decreases, and comparing neighbours is enough; equal k give
    // equal cuts, so the earlier cut is copied.
    k[1] == k[0] ? void(cuts[1] = cuts[0]) : run(1);
    k[2] == k[1] ? void(cuts[2] = cuts[1]) : run(2);
  }
  // The complement rule edits the chosen cut in place before it becomes a separator.
  FlowCut& chosen = cuts[choose_best_balance(cuts)];
  apply_complement_rule(chosen, g.node_count());
  return separator_from_cut(g, chosen.side);
}

}  // namespace kesu::cch::nd
