// Blocking-flow phases and minimum-cut extraction of the inertial flow cut.
#include "flow.h"

#include <utility>

namespace kesu::cch::nd {

namespace {

enum NodeState : std::uint8_t { kFree = 0, kQueued = 1, kVisited = 2, kTarget = 3 };

}  // namespace

void validate_flow_terminals(const FragmentGraph& g, FlowState& state) {
  const std::uint32_t n = g.node_count();
  if (state.is_source.size() != n) {
    contract_failure("is_source size mismatch");
  }
  if (state.is_target.size() != n) {
    contract_failure("is_target size mismatch");
  }
  bool any_source = false;
  bool any_target = false;
  bool overlap = false;
  const auto& sw = state.is_source.words();
  const auto& tw = state.is_target.words();
  for (std::size_t i = 0; i < sw.size(); ++i) {
    any_source = any_source || sw[i] != 0;
    any_target = any_target || tw[i] != 0;
    overlap = overlap || (sw[i] & tw[i]) != 0;
  }
  if (!any_source) {
    contract_failure("source set is empty");
  }
  if (!any_target) {
    contract_failure("target set is empty");
  }
  if (overlap) {
    contract_failure("a source node can not also be a target node");
  }
  state.sources.clear();
  state.is_source.for_each([&](std::uint32_t u) { state.sources.push_back(u); });
  state.targets.clear();
  state.is_target.for_each([&](std::uint32_t u) { state.targets.push_back(u); });
  state.initial_state.assign(n, kFree);
  for (const std::uint32_t u : state.sources) {
    state.initial_state[u] = kVisited;
  }
  for (const std::uint32_t u : state.targets) {
    state.initial_state[u] = kTarget;
  }
  state.boundary_sources.clear();
  for (const std::uint32_t u : state.sources) {
    for (std::uint32_t a = g.first_out[u]; a < g.first_out[u + 1]; ++a) {
      if (!state.is_source.test(g.head[a])) {
        state.boundary_sources.push_back(u);
        break;
      }
    }
  }
  state.flow.assign(g.arc_count());
  state.value = 0;
  state.finished = false;
}

void run_flow_phase(const FragmentGraph& g, FlowState& state, FlowScratch& s) {
  const std::uint32_t n = g.node_count();
  const std::uint32_t* first_out = g.first_out.data();
  const std::uint32_t* head = g.head.data();
  BitSet& flow = state.flow;
  s.node_state = state.initial_state;
  std::uint8_t* node_state = s.node_state.data();
  s.blocked.assign(g.arc_count());
  s.current_arc.resize(n);
  s.queue.assign(state.boundary_sources.begin(), state.boundary_sources.end());

  // Layering. Arcs that carry flow or lead back into the layers are blocked; arcs into
  // the next layer or into a target stay open. Targets are never expanded. The first
  // layer is every source, but a source whose arcs all lead to sources blocks them all
  // and starts no path, so only the sources at the boundary are walked.
  bool target_reachable = false;
  std::size_t layer_begin = 0;
  std::size_t layer_end = s.queue.size();
  while (layer_begin < layer_end) {
    for (std::size_t i = layer_begin; i < layer_end; ++i) {
      const std::uint32_t u = s.queue[i];
      node_state[u] = kVisited;
      s.current_arc[u] = first_out[u];
    }
    for (std::size_t i = layer_begin; i < layer_end; ++i) {
      const std::uint32_t u = s.queue[i];
      for (std::uint32_t a = first_out[u]; a < first_out[u + 1]; ++a) {
        const std::uint32_t h = head[a];
        const std::uint8_t st = node_state[h];
        if (st == kVisited || flow.test(a)) {
          s.blocked.set(a);
        } else if (st == kTarget) {
          target_reachable = true;
        } else if (st == kFree) {
          node_state[h] = kQueued;
          s.queue.push_back(h);
        }
      }
    }
    layer_begin = layer_end;
    layer_end = s.queue.size();
  }
  if (!target_reachable) {
    state.finished = true;
    return;
  }

  // Augmenting paths by depth-first search over open arcs. Blocked arcs stay blocked for
  // the rest of the phase, so each node's first open arc only moves forward.
  s.path_nodes.resize(static_cast<std::size_t>(n) + 1);
  s.path_arcs.resize(n);
  std::uint32_t found = 0;
  for (const std::uint32_t source : state.boundary_sources) {
    std::uint32_t depth = 0;
    s.path_nodes[0] = source;
    for (;;) {
      const std::uint32_t u = s.path_nodes[depth];
      std::uint32_t a = s.current_arc[u];
      const std::uint32_t end = first_out[u + 1];
      while (a < end && s.blocked.test(a)) {
        ++a;
      }
      s.current_arc[u] = a;
      if (a == end) {
        if (depth == 0) {
          break;
        }
        --depth;
        s.blocked.set(s.path_arcs[depth]);
        continue;
      }
      const std::uint32_t h = head[a];
      s.path_arcs[depth] = a;
      s.path_nodes[++depth] = h;
      if (node_state[h] == kTarget) {
        for (std::uint32_t i = 0; i < depth; ++i) {
          const std::uint32_t b = s.path_arcs[i];
          s.blocked.set(b);
          const std::uint32_t back = g.twin[b];
          if (flow.test(back)) {
            flow.reset(back);
          } else {
            flow.set(b);
          }
        }
        ++found;
        depth = 0;
      }
    }
  }
  if (found == 0) {
    // Cannot happen: a reachable target always has an open path from a source.
    state.finished = true;
    return;
  }
  state.value += found;
}

namespace {

// Grows a side from the nodes on `stack`. The source side follows arcs without flow; the
// target side follows arcs backwards, so an arc is usable when its twin carries no flow.
template <bool kBackward>
void grow_side(const FragmentGraph& g, const BitSet& flow, BitSet& side, std::uint32_t& count,
               std::vector<std::uint32_t>& stack, std::vector<std::uint32_t>& candidates) {
  while (!stack.empty()) {
    const std::uint32_t u = stack.back();
    stack.pop_back();
    ++count;
    for (std::uint32_t a = g.first_out[u]; a < g.first_out[u + 1]; ++a) {
      const std::uint32_t h = g.head[a];
      if (flow.test(kBackward ? g.twin[a] : a)) {
        candidates.push_back(h);
      } else if (!side.test(h)) {
        side.set(h);
        stack.push_back(h);
      }
    }
  }
}

}  // namespace

void grow_source_side(const FragmentGraph& g, const BitSet& flow, BitSet& side, std::uint32_t& count,
                      std::vector<std::uint32_t>& stack, std::vector<std::uint32_t>& candidates) {
  grow_side<false>(g, flow, side, count, stack, candidates);
}

void grow_target_side(const FragmentGraph& g, const BitSet& flow, BitSet& side, std::uint32_t& count,
                      std::vector<std::uint32_t>& stack, std::vector<std::uint32_t>& candidates) {
  grow_side<true>(g, flow, side, count, stack, candidates);
}

namespace {

// Takes the last candidate that belongs to neither side, or returns false.
bool take_candidate(std::vector<std::uint32_t>& candidates, const BitSet& s, const BitSet& t, std::uint32_t& out) {
  while (!candidates.empty()) {
    const std::uint32_t c = candidates.back();
    candidates.pop_back();
    if (!s.test(c) && !t.test(c)) {
      out = c;
      return true;
    }
  }
  return false;
}

}  // namespace

FlowCut extract_flow_cut(const FragmentGraph& g, const FlowState& state, FlowScratch& s) {
  if (!state.finished) {
    contract_failure("flow not finished");
  }
  BitSet& source_side = s.source_side;
  BitSet& target_side = s.target_side;
  source_side = state.is_source;
  target_side = state.is_target;
  std::uint32_t source_count = 0;
  std::uint32_t target_count = 0;
  s.source_candidates.clear();
  s.target_candidates.clear();

  s.stack.assign(state.sources.begin(), state.sources.end());
  grow_source_side(g, state.flow, source_side, source_count, s.stack, s.source_candidates);
  s.stack.assign(state.targets.begin(), state.targets.end());
  grow_target_side(g, state.flow, target_side, target_count, s.stack, s.target_candidates);

  // Grow the smaller side into the unclaimed middle across its saturated arcs until it
  // runs out of candidates; that side is the result.
  for (;;) {
    std::uint32_t c = 0;
    if (source_count <= target_count) {
      if (!take_candidate(s.source_candidates, source_side, target_side, c)) {
        return FlowCut{source_side, source_count, state.value};
      }
      source_side.set(c);
      s.stack.assign(1, c);
      grow_source_side(g, state.flow, source_side, source_count, s.stack, s.source_candidates);
    } else {
      if (!take_candidate(s.target_candidates, source_side, target_side, c)) {
        return FlowCut{target_side, target_count, state.value};
      }
      target_side.set(c);
      s.stack.assign(1, c);
      grow_target_side(g, state.flow, target_side, target_count, s.stack, s.target_candidates);
    }
  }
}

}  // namespace kesu::cch::nd
