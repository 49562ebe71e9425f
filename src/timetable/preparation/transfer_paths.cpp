// Transfer path compilation: one Dijkstra search per eligible source stop over two states
// per stop, "reached over pathway edges only" (s) and "reached with exactly one other edge"
// (n + s). Labels and predecessors are allocated once per call and reset through the list of
// states each search touched, so a search costs what it reaches, not 2n.
#include "timetable/preparation/transfer_paths.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <queue>
#include <utility>
#include <vector>

#include "timetable/preparation/preparation.h"
#include "timetable/preparation/stop_pairs.h"

namespace kesu::timetable {
namespace {

constexpr std::uint64_t kUnreached = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kSecondsLimit = 1ull << 32;  // sums from here on are dropped

constexpr const char* kInvalidArrays = "Invalid transfer path arrays";
constexpr const char* kCapacity = "Transfer witness exceeds index capacity";
constexpr const char* kTooManySteps = "Transfer path searches take more than 134217728 steps";
static_assert(kTransferSearchStepLimit == 134217728);

bool valid(const TransferPathInput& in) {
  const std::uint64_t n = in.eligible.size();
  const std::uint64_t edges = in.from.size();
  if (n >= (1ull << 31) || edges >= (1ull << 32) || in.to.size() != edges || in.seconds.size() != edges ||
      in.pathway.size() != edges || in.forbiddenFrom.size() != in.forbiddenTo.size()) {
    return false;
  }
  auto stop = [n](std::uint32_t s) { return s < n; };
  auto flag = [](std::uint8_t f) { return f <= 1; };
  return std::all_of(in.from.begin(), in.from.end(), stop) && std::all_of(in.to.begin(), in.to.end(), stop) &&
         std::all_of(in.forbiddenFrom.begin(), in.forbiddenFrom.end(), stop) &&
         std::all_of(in.forbiddenTo.begin(), in.forbiddenTo.end(), stop) &&
         std::all_of(in.eligible.begin(), in.eligible.end(), flag) &&
         std::all_of(in.pathway.begin(), in.pathway.end(), flag);
}

struct Predecessor {
  std::uint32_t state;
  std::uint32_t edge;
};

Result<TransferPathsResult> compile(const TransferPathInput& in) {
  if (!valid(in)) return CallError::generic(kInvalidArrays);
  const std::uint32_t n = std::uint32_t(in.eligible.size());
  const StopPairSet forbidden(in.forbiddenFrom.span(), in.forbiddenTo.span());

  // Edge positions grouped by tail stop, ascending within a stop; forbidden pairs left out.
  std::vector<std::uint32_t> first(std::size_t(n) + 1, 0);
  std::vector<std::uint32_t> edgesOut;
  {
    std::vector<std::uint8_t> kept(in.from.size());
    for (std::size_t k = 0; k < in.from.size(); ++k) {
      kept[k] = !forbidden.contains(in.from[k], in.to[k]);
      if (kept[k]) ++first[std::size_t(in.from[k]) + 1];
    }
    for (std::size_t s = 0; s < n; ++s) first[s + 1] += first[s];
    edgesOut.resize(first[n]);
    std::vector<std::uint32_t> next(first.begin(), first.end() - 1);
    for (std::size_t k = 0; k < in.from.size(); ++k) {
      if (kept[k]) edgesOut[next[in.from[k]]++] = std::uint32_t(k);
    }
  }

  TransferPathsResult out;
  out.pathOffsets.push_back(0);
  std::vector<std::uint64_t> label(2 * std::size_t(n), kUnreached);
  std::vector<Predecessor> predecessor(2 * std::size_t(n));
  std::vector<std::uint32_t> touched;
  std::vector<std::uint32_t> targets;
  std::vector<std::uint32_t> walk;
  using Entry = std::pair<std::uint64_t, std::uint32_t>;  // (seconds, state): ties by state
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> queue;
  std::uint64_t steps = 0;  // states settled and edges looked at, over every search

  for (std::uint32_t origin = 0; origin < n; ++origin) {
    if (!in.eligible[origin]) continue;
    label[origin] = 0;
    touched.push_back(origin);
    queue.push({0, origin});
    while (!queue.empty()) {
      const auto [seconds, state] = queue.top();
      queue.pop();
      if (seconds != label[state]) continue;
      const bool pathwayOnly = state < n;
      const std::uint32_t stop = pathwayOnly ? state : state - n;
      steps += 1 + (first[stop + 1] - first[stop]);
      if (steps > kTransferSearchStepLimit) return CallError::generic(kTooManySteps);
      for (std::uint32_t e = first[stop]; e < first[stop + 1]; ++e) {
        const std::uint32_t edge = edgesOut[e];
        const bool pathway = in.pathway[edge] != 0;
        if (!pathwayOnly && !pathway) continue;  // a second non-pathway edge
        const std::uint32_t next = (pathwayOnly && pathway) ? in.to[edge] : n + in.to[edge];
        const std::uint64_t sum = seconds + in.seconds[edge];
        if (sum >= kSecondsLimit || sum >= label[next]) continue;
        if (label[next] == kUnreached) touched.push_back(next);
        label[next] = sum;
        predecessor[next] = {state, edge};
        queue.push({sum, next});
      }
    }

    // Only eligible stops end a walk, so only they are sorted.
    targets.clear();
    for (std::uint32_t state : touched) {
      const std::uint32_t stop = state < n ? state : state - n;
      if (in.eligible[stop]) targets.push_back(stop);
    }
    std::sort(targets.begin(), targets.end());
    targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
    for (std::uint32_t target : targets) {
      if (target == origin || forbidden.contains(origin, target)) continue;
      // On equal seconds the walk over pathway edges only wins.
      const std::uint32_t chosen = label[n + target] < label[target] ? n + target : target;
      walk.clear();
      for (std::uint32_t state = chosen; state != origin; state = predecessor[state].state) {
        walk.push_back(predecessor[state].edge);
      }
      if (walk.size() < 2) continue;
      if (out.pathEdges.size() + walk.size() > kTransferWitnessEdgeLimit) return CallError::generic(kCapacity);
      out.from.push_back(origin);
      out.to.push_back(target);
      out.seconds.push_back(std::uint32_t(label[chosen]));
      out.pathEdges.insert(out.pathEdges.end(), walk.rbegin(), walk.rend());
      out.pathOffsets.push_back(std::uint32_t(out.pathEdges.size()));
    }

    for (std::uint32_t state : touched) label[state] = kUnreached;
    touched.clear();
  }
  return out;
}

}  // namespace

Result<TransferPathsResult> compile_transfer_paths(TransferPathInput input) {
  return guard_preparation_memory("Transfer paths", [&] { return compile(input); });
}

}  // namespace kesu::timetable
