// The exact fallback of a drive route: a bi-criteria label-setting search on the resident
// graph. Labels leave the heap in order of time; a label that another label at its node
// matches or beats on both time and distance is dropped, so the first label at a target
// whose distance keeps the bound gives the fastest route within it. Edges that break the
// bound, or cannot beat the best route found so far, are not followed.
//
// The search lives in the kernel's workspace: per-node staircases and target marks count only
// under the current generation, so nothing per node is cleared between searches.
#include <algorithm>
#include <cmath>
#include <limits>

#include "drive/drive_kernel.h"

namespace kesu::drive {
namespace {

constexpr std::size_t kTrimAbove = 262144;
constexpr std::size_t kTrimTo = 65536;
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// std heap order: the entry to pop first (least time, then least label index) is the "largest".
bool pops_after(const DriveHeapEntry& a, const DriveHeapEntry& b) {
  return a.time > b.time || (a.time == b.time && a.label > b.label);
}

template <class T>
void trim(std::vector<T>& buffer) {
  if (buffer.capacity() > kTrimAbove) {
    std::vector<T>().swap(buffer);
    buffer.reserve(kTrimTo);
  } else {
    buffer.clear();
  }
}

void trim_drive_label_buffers(DriveLabelWorkspace& ws) {
  trim(ws.labels);
  trim(ws.heap);
}

std::uint32_t begin_drive_label_search(DriveKernel& kernel) {
  DriveLabelWorkspace& ws = kernel.workspace;
  if (ws.labelStamp.size() != kernel.nodeCount) {
    // Sized once per kernel, all arrays or none.
    const std::size_t n = kernel.nodeCount;
    std::vector<std::uint32_t> roots(n, kNoLabel), label_stamps(n, 0), target_stamps(n, 0);
    std::vector<double> distances(n, kInfinity), times(n, kInfinity);
    ws.liveRoot.swap(roots);
    ws.labelStamp.swap(label_stamps);
    ws.targetDistance.swap(distances);
    ws.targetTime.swap(times);
    ws.targetStamp.swap(target_stamps);
  }
  if (ws.generation == 0xFFFFFFFFu) {
    std::fill(ws.labelStamp.begin(), ws.labelStamp.end(), 0);
    std::fill(ws.targetStamp.begin(), ws.targetStamp.end(), 0);
    ws.generation = 1;
  } else {
    ++ws.generation;
  }
  trim_drive_label_buffers(ws);
  return ws.generation;
}

// ---- a node's staircase --------------------------------------------------------------------
//
// A treap ordered by time: a label's heap priority is a hash of its index, which keeps the
// expected depth logarithmic whatever order the times arrive in. Times and distances are sums
// of whole units, so the tolerance of the dominance rule never joins two distinct values: the
// live labels of a node have distinct times and, in that order, strictly falling distances.

// murmur3's finalizer: a bijection, so no two labels tie on priority.
std::uint32_t priority(std::uint32_t label) {
  label ^= label >> 16;
  label *= 0x85ebca6bu;
  label ^= label >> 13;
  label *= 0xc2b2ae35u;
  label ^= label >> 16;
  return label;
}

// Splits the treap at `x` into the labels for which `leading` holds, a prefix in time order,
// and the others.
template <class Leading>
void split(DriveLabel* labels, std::uint32_t x, Leading leading, std::uint32_t& low, std::uint32_t& high) {
  std::uint32_t* low_link = &low;
  std::uint32_t* high_link = &high;
  while (x != kNoLabel) {
    if (leading(labels[x])) {
      *low_link = x;
      low_link = &labels[x].right;
      x = labels[x].right;
    } else {
      *high_link = x;
      high_link = &labels[x].left;
      x = labels[x].left;
    }
  }
  *low_link = kNoLabel;
  *high_link = kNoLabel;
}

// Joins two treaps, every label of `low` earlier than every label of `high`.
std::uint32_t join(DriveLabel* labels, std::uint32_t low, std::uint32_t high) {
  std::uint32_t root = kNoLabel;
  std::uint32_t* link = &root;
  while (low != kNoLabel && high != kNoLabel) {
    if (priority(low) > priority(high)) {
      *link = low;
      link = &labels[low].right;
      low = labels[low].right;
    } else {
      *link = high;
      link = &labels[high].left;
      high = labels[high].left;
    }
  }
  *link = low != kNoLabel ? low : high;
  return root;
}

// Deactivates every label of a treap and returns how many there were. Right rotations take
// the treap apart as the walk goes, so it needs no stack.
std::uint32_t retire(DriveLabel* labels, std::uint32_t x) {
  std::uint32_t count = 0;
  while (x != kNoLabel) {
    const std::uint32_t y = labels[x].left;
    if (y != kNoLabel) {
      labels[x].left = labels[y].right;
      labels[y].right = x;
      x = y;
    } else {
      labels[x].left = kRetiredLabel;
      ++count;
      x = labels[x].right;
    }
  }
  return count;
}

// Places label i, whose time no label of the treap has, where its priority puts it.
std::uint32_t insert(DriveLabel* labels, std::uint32_t root, std::uint32_t i) {
  const std::uint32_t p = priority(i);
  const double t = labels[i].time;
  std::uint32_t* link = &root;
  while (*link != kNoLabel && priority(*link) > p) {
    link = labels[*link].time < t ? &labels[*link].right : &labels[*link].left;
  }
  split(labels, *link, [t](const DriveLabel& x) { return x.time < t; }, labels[i].left, labels[i].right);
  *link = i;
  return root;
}

enum class Push { Added, Dominated, BudgetExhausted };

Push push_drive_label(DriveLabelWorkspace& ws, std::uint32_t g, NodeId v, std::int32_t parent, double t, double d,
                      std::uint32_t& dominated) {
  const bool listed = ws.labelStamp[v] == g;
  std::uint32_t root = listed ? ws.liveRoot[v] : kNoLabel;
  DriveLabel* labels = ws.labels.data();
  // The latest live label no later than the new one is the shortest of those that could
  // match or beat it; the first it could retire is that one on a tie of times, else the next.
  std::uint32_t latest = kNoLabel, next = kNoLabel;
  for (std::uint32_t x = root; x != kNoLabel;) {
    if (labels[x].time <= t + kTolerance) {
      latest = x;
      x = labels[x].right;
    } else {
      next = x;
      x = labels[x].left;
    }
  }
  if (latest != kNoLabel && labels[latest].distance <= d + kTolerance) {
    dominated = saturating_increment(dominated);
    return Push::Dominated;
  }
  const std::uint32_t first = latest != kNoLabel && t <= labels[latest].time + kTolerance ? latest : next;
  if (first != kNoLabel && d <= labels[first].distance + kTolerance) {
    // The labels the new one matches or beats are a run from `first` on: later, and no shorter
    // until the staircase falls below its distance. Their parents stay readable for paths.
    std::uint32_t earlier, rest, run, later;
    split(labels, root, [t](const DriveLabel& x) { return !(t <= x.time + kTolerance); }, earlier, rest);
    split(labels, rest, [d](const DriveLabel& x) { return d <= x.distance + kTolerance; }, run, later);
    dominated = saturating_add(dominated, retire(labels, run));
    root = join(labels, earlier, later);
    ws.liveRoot[v] = root;
  }
  if (ws.labels.size() >= ws.labelBudget) {
    return Push::BudgetExhausted;
  }
  if (!listed) {
    ws.labelStamp[v] = g;
  }
  const auto index = static_cast<std::uint32_t>(ws.labels.size());
  ws.labels.push_back(DriveLabel{t, d, v, parent, kNoLabel, kNoLabel});
  ws.liveRoot[v] = insert(ws.labels.data(), root, index);
  ws.heap.push_back(DriveHeapEntry{t, index});
  std::push_heap(ws.heap.begin(), ws.heap.end(), pops_after);
  return Push::Added;
}

}  // namespace

LabelSearchOutcome run_drive_label_search(DriveKernel& kernel, std::span<const DriveCandidate> origins,
                                          std::span<const DriveCandidate> targets, double bound) {
  const std::uint32_t g = begin_drive_label_search(kernel);
  DriveLabelWorkspace& ws = kernel.workspace;
  LabelSearchOutcome out;

  for (const DriveCandidate& target : targets) {
    if (target.distance > bound) continue;
    const NodeId v = target.node;
    if (ws.targetStamp[v] == g) {
      const double stored = ws.targetTime[v];
      const bool better = target.time < stored - kTolerance ||
                          (std::abs(target.time - stored) <= kTolerance && target.distance < ws.targetDistance[v] - kTolerance);
      if (!better) continue;
    }
    ws.targetStamp[v] = g;
    ws.targetDistance[v] = target.distance;
    ws.targetTime[v] = target.time;
  }

  bool exhausted = false;
  for (const DriveCandidate& origin : origins) {
    if (origin.distance > bound) continue;
    if (push_drive_label(ws, g, origin.node, -1, origin.time, origin.distance, out.dominated) ==
        Push::BudgetExhausted) {
      exhausted = true;
      break;
    }
  }

  // The host may rewrite a borrowed array between calls: edge ranges are clamped to the edge
  // arrays and heads checked, so such a graph gives wrong answers but never a stray read.
  const std::uint32_t* offsets = kernel.edgeOffsets.data();
  const std::uint32_t* heads = kernel.edgeTargets.data();
  const std::uint32_t* distances = kernel.distanceUnits.data();
  const std::uint32_t* times = kernel.time_weights();
  const std::uint32_t m = kernel.edge_count();
  const std::uint64_t n = kernel.nodeCount;

  std::int32_t best = -1;
  double best_time = kInfinity, best_distance = kInfinity, best_target_snap = 0;
  while (!exhausted && !ws.heap.empty()) {
    std::pop_heap(ws.heap.begin(), ws.heap.end(), pops_after);
    const DriveHeapEntry entry = ws.heap.back();
    ws.heap.pop_back();
    const DriveLabel label = ws.labels[entry.label];
    if (!label.active()) continue;
    if (label.time > best_time + kTolerance) break;
    out.settled = saturating_increment(out.settled);
    const NodeId v = label.node;
    if (ws.targetStamp[v] == g) {
      const double z = label.distance + ws.targetDistance[v];
      if (z <= bound) {
        const double r = label.time + ws.targetTime[v];
        if (r < best_time - kTolerance || (z < best_distance && std::abs(r - best_time) <= kTolerance)) {
          best = static_cast<std::int32_t>(entry.label);
          best_time = r;
          best_distance = z;
          best_target_snap = ws.targetDistance[v];
        }
      }
    }
    const std::uint32_t end = std::min(offsets[v + 1], m);
    for (std::uint32_t e = std::min(offsets[v], end); e < end; ++e) {
      out.relaxed = saturating_increment(out.relaxed);
      const std::uint32_t w = times[e];
      const NodeId head = heads[e];
      if (w == kClosedUnits || head >= n) continue;
      const double nd = label.distance + distances[e];
      const double nt = label.time + w;
      if (nd > bound || nt > best_time + kTolerance) continue;
      if (push_drive_label(ws, g, head, static_cast<std::int32_t>(entry.label), nt, nd, out.dominated) ==
          Push::BudgetExhausted) {
        exhausted = true;
        break;
      }
    }
  }

  out.generated = static_cast<std::uint32_t>(std::min<std::size_t>(ws.labels.size(), 0xFFFFFFFFu));
  if (exhausted) {
    out.kind = LabelSearchOutcome::Kind::BudgetExceeded;
  } else if (best >= 0) {
    out.kind = LabelSearchOutcome::Kind::Route;
    std::int32_t origin = best;
    for (std::int32_t i = best; i != -1; i = ws.labels[i].parent) {
      out.nodes.push_back(ws.labels[i].node);
      origin = i;
    }
    std::reverse(out.nodes.begin(), out.nodes.end());
    out.time = best_time;
    out.distance = best_distance;
    out.originSnap = ws.labels[origin].distance;
    out.targetSnap = best_target_snap;
  }
  trim_drive_label_buffers(ws);
  return out;
}

}  // namespace kesu::drive
