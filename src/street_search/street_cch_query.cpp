// Street CCH queries over the elimination tree. Every upward arc of a CCH node leads to one of
// its elimination-tree ancestors, so a source's upward search space is its path to the root:
// relaxing the marked nodes in ascending order settles each one before it is expanded. The
// downward phase visits the targets' paths top-down (every node after its ancestors) and
// pulls each node's distance from its upward neighbours.
#include "street_search/street_cch_query.h"

#include <algorithm>
#include <limits>

#include "street_search/street_cch_buckets.h"
#include "street_search/street_cch_units.h"

namespace kesu::street_search {
namespace {

// 64 MiB, or 67108864 bytes; a workspace measuring more than this by query_workspace_bytes is
// rebuilt at the start of the next query.
constexpr std::uint64_t kMaxRetainedWorkspaceBytes = std::uint64_t{64} << 20;

// Labels hold distance + 1, so that a fresh page (zeros) reads as "no label". Read back, no
// label is 0xFFFFFFFF, above every distance; 0x7fffffff is reached but unusable.
std::uint32_t label_of(const cch::PagedArray& labels, std::uint32_t node) { return labels.get_unchecked(node) - 1u; }
// A distance of 0x7fffffff is stored as 0x80000000 and reads back unchanged. A never-set slot (0)
// reads back as 0xFFFFFFFF.
void set_label(cch::PagedArray& labels, std::uint32_t node, std::uint32_t distance) {
  labels.slot_unchecked(node) = distance + 1u;
}

// Marks `node` and its elimination-tree ancestors with `generation`, up to the first node
// already marked, appending each to `visited` when given; returns that first marked node
// (0xFFFFFFFF past the root).
std::uint32_t mark_path(cch::PagedArray& marks, std::span<const std::uint32_t> parent, std::uint32_t node,
                        std::uint32_t generation, std::vector<std::uint32_t>* visited) {
  // Stopping at the first node already marked means a path shared by several sources or targets is
  // walked and listed once per query. The caller learns where its new segment ends from the
  // returned node.
  while (node != cch::kInvalidId && marks.get_unchecked(node) != generation) {
    marks.slot_unchecked(node) = generation;
    if (visited) visited->push_back(node);
    node = parent[node];
  }
  return node;
}

// The label and source of a node in a bucket scan: a smaller distance wins, and at equal
// distance the smaller source street node.
void offer(StreetCchQueryWorkspace& w, std::uint32_t node, std::uint32_t distance, std::uint32_t source) {
  // For example, with label 100 and source 7, an offer of 100 from source 3 keeps the label and
  // takes source 3, while an offer of 90 from source 9 takes both.
  const std::uint32_t current = label_of(w.labels, node);
  if (distance < current) {
    set_label(w.labels, node, distance);
    w.sources.slot_unchecked(node) = source;
  } else if (distance == current && source < w.sources.get_unchecked(node)) {
    w.sources.slot_unchecked(node) = source;
  }
}

}  // namespace

std::uint32_t begin_street_cch_query(StreetCchQueryWorkspace& w, std::uint32_t node_count) {
  // A workspace is rebuilt for another node count or once it has grown past the byte cap;
  // otherwise its paged arrays are kept and only reset.
  if (w.labels.len() != node_count || query_workspace_bytes(w) > kMaxRetainedWorkspaceBytes) {
    w = StreetCchQueryWorkspace{};
    w.labels = cch::PagedArray(node_count, 0);
    w.sources = cch::PagedArray(node_count, 0);
    w.upward_marks = cch::PagedArray(node_count, 0);
    w.downward_marks = cch::PagedArray(node_count, 0);
  }
  w.labels.reset(0);
  w.sources.reset(0);
  w.upward_marks.reset(0);
  w.downward_marks.reset(0);
  // Marks of 0 never match a generation, because the counter restarts at 1. Wrapping past
  // 0xFFFFFFFF would otherwise reuse old generation numbers.
  if (w.generation == 0xFFFFFFFFu) {
    // Marks of 4294967295 queries ago would read as current again.
    w.upward_marks.clear();
    w.downward_marks.clear();
    std::fill(w.target_marks.begin(), w.target_marks.end(), 0u);
    w.generation = 1;
  } else {
    ++w.generation;
  }
  // Every per-query list starts empty, so the spans this query returns hold only its own output.
  for (std::vector<std::uint32_t>* list : {&w.upward_nodes, &w.target_cch_nodes, &w.target_stop_nodes,
                                           &w.downward_stack, &w.results, &w.touched_targets, &w.output_targets,
                                           &w.output_distances, &w.output_sources}) {
    list->clear();
  }
  return w.generation;
}

std::span<const std::uint32_t> query_street_cch_elim_tree(StreetCchQueryWorkspace& w, const cch::CchView& view,
                                                          std::span<const std::uint32_t> up_weights,
                                                          std::span<const std::uint32_t> down_weights,
                                                          std::span<const StreetCchSource> sources,
                                                          std::span<const std::uint32_t> targets) {
  const std::uint32_t generation = begin_street_cch_query(w, view.node_count());
  // Even with nothing to search, the result holds one entry per target, each unreached.
  if (sources.empty() || targets.empty()) {
    w.results.assign(targets.size(), kStreetUnreachedUnits);
    return w.results;
  }
  const auto rank = view.rank, parent = view.elimination_tree_parent;
  const auto first_out = view.up_first_out, head = view.up_head;

  for (const StreetCchSource& source : sources) {
    const std::uint32_t node = rank[source.node];
    // When several sources share one CCH node, the smallest clamped offset becomes that node's
    // starting label.
    const std::uint32_t offset = std::min(source.offset, kStreetUnreachedUnits);
    if (offset < label_of(w.labels, node)) set_label(w.labels, node, offset);
    mark_path(w.upward_marks, parent, node, generation, &w.upward_nodes);
  }
  // Each marked node is listed once. Ascending order makes every label final before the node's
  // upward arcs are relaxed.
  std::sort(w.upward_nodes.begin(), w.upward_nodes.end());
  for (const std::uint32_t node : w.upward_nodes) {
    const std::uint32_t distance = label_of(w.labels, node);
    // Ancestors that no source has reached yet are not expanded.
    if (distance >= kStreetUnreachedUnits) continue;
    for (std::uint32_t arc = first_out[node]; arc < first_out[node + 1]; ++arc) {
      // The capped sum keeps labels at or below the unreached mark. For example, 0x7ffffff0 plus
      // 0x20 becomes 0x7fffffff.
      const std::uint32_t candidate = capped_units_sum(distance, up_weights[arc]);
      if (candidate < label_of(w.labels, head[arc])) set_label(w.labels, head[arc], candidate);
    }
  }

  for (const std::uint32_t target : targets) {
    const std::uint32_t node = rank[target];
    w.target_cch_nodes.push_back(node);
    // The stop node is the first node that an earlier target already marked, or kInvalidId past
    // the root. The loop below pushes only the segment below it.
    w.target_stop_nodes.push_back(mark_path(w.downward_marks, parent, node, generation, nullptr));
  }
  // Each target's new path segment ends below a node of an earlier target's segment, so
  // pushing the targets in reverse order, lowest node first, pops every node after its
  // ancestors.
  for (std::size_t k = targets.size(); k-- > 0;) {
    for (std::uint32_t node = w.target_cch_nodes[k]; node != w.target_stop_nodes[k]; node = parent[node]) {
      w.downward_stack.push_back(node);
    }
  }
  // Each popped node pulls its distance from its upward neighbours. These are its ancestors, and
  // they have already been popped.
  while (!w.downward_stack.empty()) {
    const std::uint32_t node = w.downward_stack.back();
    w.downward_stack.pop_back();
    const std::uint32_t current = label_of(w.labels, node);
    // A node with no label yet (0xFFFFFFFF) starts from the unreached mark.
    std::uint32_t best = std::min(current, kStreetUnreachedUnits);
    for (std::uint32_t arc = first_out[node]; arc < first_out[node + 1]; ++arc) {
      const std::uint32_t above = label_of(w.labels, head[arc]);
      if (above < kStreetUnreachedUnits) best = std::min(best, capped_units_sum(above, down_weights[arc]));
    }
    if (best < current) set_label(w.labels, node, best);
  }

  for (const std::uint32_t target : targets) {
    // The min turns a node that was never labelled into 0x7fffffff.
    w.results.push_back(std::min(label_of(w.labels, rank[target]), kStreetUnreachedUnits));
  }
  return w.results;
}

StreetCchScanResult scan_street_cch_target_buckets(StreetCchQueryWorkspace& w, const cch::CchView& view,
                                                   std::span<const std::uint32_t> up_weights,
                                                   const StreetCchTargetBuckets& buckets,
                                                   std::span<const StreetCchSource> sources, std::uint32_t bound,
                                                   std::uint32_t target_count) {
  const std::uint32_t generation = begin_street_cch_query(w, view.node_count());
  // Empty sources or a zero target count give three empty spans.
  if (sources.empty() || target_count == 0) return {};
  // The per-target arrays are resized only when the target count changes. Values left by earlier
  // scans are ignored unless target_marks carries this generation.
  if (w.target_best_distances.size() != target_count) {
    w.target_best_distances.assign(target_count, kStreetUnreachedUnits);
    w.target_best_sources.assign(target_count, 0xFFFFFFFFu);
    w.target_marks.assign(target_count, 0);
  }
  const auto rank = view.rank, parent = view.elimination_tree_parent;
  const auto first_out = view.up_first_out, head = view.up_head;

  for (const StreetCchSource& source : sources) {
    // A source whose offset already exceeds the bound contributes nothing, and its path is not
    // marked.
    if (source.offset > bound) continue;
    const std::uint32_t node = rank[source.node];
    offer(w, node, std::min(source.offset, kStreetUnreachedUnits), source.node);
    mark_path(w.upward_marks, parent, node, generation, &w.upward_nodes);
  }
  std::sort(w.upward_nodes.begin(), w.upward_nodes.end());
  for (const std::uint32_t node : w.upward_nodes) {
    const std::uint32_t distance = label_of(w.labels, node);
    // Nodes beyond the bound are neither expanded nor used to read buckets.
    if (distance >= kStreetUnreachedUnits || distance > bound) continue;
    const std::uint32_t source = w.sources.get_unchecked(node);
    for (std::uint32_t arc = first_out[node]; arc < first_out[node + 1]; ++arc) {
      const std::uint32_t candidate = capped_units_sum(distance, up_weights[arc]);
      // Only offers within the bound are made, so every label a later node reads is at most
      // `bound`.
      if (candidate <= bound) offer(w, head[arc], candidate, source);
    }
    for (const BucketEntry& entry : street_cch_bucket(buckets, node)) {
      // Saturation makes an overflowing sum fail the bound test, so the sum never wraps to a small
      // value.
      const std::uint32_t candidate = saturating_units_sum(distance, entry.distance);
      if (candidate > bound) break;  // entries ascend by distance
      const std::uint32_t target = entry.target;
      // Entries naming targets outside this scan's count are skipped.
      if (target >= target_count) continue;
      // A target reached for the first time in this generation is always recorded. After that,
      // only a strictly smaller distance replaces the best one. At equal distance the source from
      // the earlier, lower CCH node is kept.
      if (w.target_marks[target] != generation) {
        w.target_marks[target] = generation;
        w.touched_targets.push_back(target);
      } else if (candidate >= w.target_best_distances[target]) {
        continue;
      }
      w.target_best_distances[target] = candidate;
      w.target_best_sources[target] = source;
    }
  }

  // The output is in first-reached order, not target order. Callers scatter it by target index.
  for (const std::uint32_t target : w.touched_targets) {
    w.output_targets.push_back(target);
    w.output_distances.push_back(w.target_best_distances[target]);
    w.output_sources.push_back(w.target_best_sources[target]);
  }
  return {w.output_targets, w.output_distances, w.output_sources};
}

std::vector<double> query_street_cch_targets(StreetCch& street_cch, std::span<const StreetCchSource> sources,
                                             const StreetCchTargetGroups& groups,
                                             const StreetCchTargetBuckets* buckets, StreetCchDirection direction,
                                             double limit_m) {
  // The limit is rounded to units the same way as distances, so 2.5 m becomes 25000.
  const std::uint32_t limit = street_distance_units(limit_m);
  const cch::CchView view = street_cch.structure->view();
  const cch::CchMetricView metric = street_cch.metric->view();
  const bool forward = direction == StreetCchDirection::Forward;
  // Reverse swaps the weights in the same way as the probe does and uses the reverse workspace.
  const auto up = forward ? metric.forward : metric.backward;
  const auto down = forward ? metric.backward : metric.forward;
  StreetCchQueryWorkspace& workspace = forward ? street_cch.forward : street_cch.reverse;
  const std::span<const std::uint32_t> targets = groups.target_nodes;

  std::vector<std::uint32_t> distance;
  if (buckets != nullptr) {
    const StreetCchScanResult scan = scan_street_cch_target_buckets(
        workspace, view, up, *buckets, sources, limit, static_cast<std::uint32_t>(targets.size()));
    distance.assign(targets.size(), kStreetUnreachedUnits);
    // Targets the scan never reached keep the unreached mark.
    for (std::size_t k = 0; k < scan.targets.size(); ++k) distance[scan.targets[k]] = scan.distances[k];
  } else {
    const auto found = query_street_cch_elim_tree(workspace, view, up, down, sources, targets);
    distance.assign(found.begin(), found.end());
  }

  // Groups without targets, or whose best distance is over the limit, stay at +infinity.
  std::vector<double> result(groups.group_count, std::numeric_limits<double>::infinity());
  for (std::uint32_t group = 0; group < groups.group_count; ++group) {
    std::uint32_t best = kStreetUnreachedUnits;
    for (std::uint32_t k = groups.group_offsets[group]; k < groups.group_offsets[group + 1]; ++k) {
      // Unreached targets are skipped before their offset is added. For example, 40000 units plus
      // an offset of 5000 gives 45000 units, which is 4.5 m.
      if (distance[k] != kStreetUnreachedUnits) best = std::min(best, saturating_units_sum(distance[k], groups.target_offsets[k]));
    }
    // The limit test happens in units after the offset is added. So a target inside the limit can
    // still leave its group at infinity.
    if (best <= limit) result[group] = street_distance_meters(best);
  }
  return result;
}

}  // namespace kesu::street_search
