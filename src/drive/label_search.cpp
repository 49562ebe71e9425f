// The exact fallback of a drive route: a bi-criteria label-setting search on the resident
// graph. Labels leave the heap in order of time; a label that another label at its node
// matches or beats on both time and distance is dropped, so the first label at a target
// whose distance keeps the bound gives the fastest route within it. Edges that break the
// bound, or cannot beat the best route found so far, are not followed.
//
// The search lives in the kernel's workspace: per-node label blocks and target marks count
// only under the current generation, so nothing per node is cleared between searches.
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
  trim(ws.livePool);
}

std::uint32_t begin_drive_label_search(DriveKernel& kernel) {
  DriveLabelWorkspace& ws = kernel.workspace;
  if (ws.labelStamp.size() != kernel.nodeCount) {
    // Sized once per kernel, all arrays or none.
    const std::size_t n = kernel.nodeCount;
    std::vector<std::uint32_t> first(n, 0), count(n, 0), capacity(n, 0), label_stamps(n, 0), target_stamps(n, 0);
    std::vector<double> distances(n, kInfinity), times(n, kInfinity);
    ws.liveFirst.swap(first);
    ws.liveCount.swap(count);
    ws.liveCapacity.swap(capacity);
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

enum class Push { Added, Dominated, BudgetExhausted };

Push push_drive_label(DriveLabelWorkspace& ws, std::uint32_t g, NodeId v, std::int32_t parent, double t, double d,
                      std::uint32_t& dominated) {
  const bool listed = ws.labelStamp[v] == g;
  std::uint32_t count = listed ? ws.liveCount[v] : 0;
  std::uint32_t* live = ws.livePool.data() + (listed ? ws.liveFirst[v] : 0);
  for (std::uint32_t i = 0; i < count; ++i) {
    const DriveLabel& other = ws.labels[live[i]];
    if (other.time <= t + kTolerance && other.distance <= d + kTolerance) {
      dominated = saturating_increment(dominated);
      return Push::Dominated;
    }
  }
  // The new label retires those it matches or beats; they leave the node's block (which
  // holds only live labels), while their parents stay readable for path rebuilding.
  for (std::uint32_t i = 0; i < count;) {
    DriveLabel& other = ws.labels[live[i]];
    if (t <= other.time + kTolerance && d <= other.distance + kTolerance) {
      other.active = false;
      dominated = saturating_increment(dominated);
      live[i] = live[--count];
    } else {
      ++i;
    }
  }
  if (listed) {
    ws.liveCount[v] = count;
  }
  if (ws.labels.size() >= ws.labelBudget) {
    return Push::BudgetExhausted;
  }
  if (!listed) {
    ws.labelStamp[v] = g;
    ws.liveCapacity[v] = 0;
  }
  if (count == ws.liveCapacity[v]) {
    const std::uint32_t capacity = std::max<std::uint32_t>(4, 2 * count);
    const auto moved = static_cast<std::uint32_t>(ws.livePool.size());
    ws.livePool.resize(ws.livePool.size() + capacity);
    std::copy_n(ws.livePool.data() + ws.liveFirst[v], count, ws.livePool.data() + moved);
    ws.liveFirst[v] = moved;
    ws.liveCapacity[v] = capacity;
  }
  const auto index = static_cast<std::uint32_t>(ws.labels.size());
  ws.labels.push_back(DriveLabel{t, d, v, parent, true});
  ws.livePool[ws.liveFirst[v] + count] = index;
  ws.liveCount[v] = count + 1;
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
    if (!label.active) continue;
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
