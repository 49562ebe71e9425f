// Coordinate snapping: where a walk from a coordinate enters the street graph. The answer is
// either the nearest street node within 160 m (a node snap) or the foot of the point on a
// two-way street segment within 80 m, given as the segment's two end nodes with the walking
// cost to each (an edge snap); a strictly nearer segment beats the node. An optional set of
// street components restricts both. Nodes are found through the snapshot's spatial grid and
// its long-edge index; the caller lends a SnapScratch so that repeated snaps allocate nothing
// but the one- or two-entry answer.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/call_error.h"
#include "common/memory_estimate.h"
#include "common/work_budget.h"
#include "street/geometry.h"
#include "street/street_snapshot.h"

namespace kesu::street {

inline constexpr double kNodeSearchRadiusM = 160;
inline constexpr double kFilteredNodeRadiusM = 80;
inline constexpr double kProjectionRadiusM = 80;

// The spatial grid entries the snaps of one call may look at. A snap looks at every node the
// grid files in the cells its 160 m window covers, and each costs it a distance, a place in its
// sort and the projections of its edges; a snapshot may file any number of nodes there. Real
// extracts file at most 1,412 in a window (Monaco's footways; Terre Haute 383, RNV 823, Porto
// Alegre 701), 42 to 543 on average, so a call that snaps every stop of RNV twice looks at about
// 535,000. Past the limit the call's snap is refused, "<call>: more than 16777216 street grid
// entries looked at.", before it looks at them.
inline constexpr std::uint64_t kSnapGridEntryLimit = std::uint64_t{1} << 24;
inline constexpr std::string_view kSnapGridEntries = "street grid entries looked at";

struct SnapBudget {
  std::string_view call;  // names the call in the refusal
  WorkBudget grid_entries{kSnapGridEntryLimit};
};

// A street node and the walking cost from the coordinate to it, in metres.
struct SnapCandidate {
  double distance = 0;
  std::uint32_t node = 0;
  bool operator==(const SnapCandidate&) const = default;
};

// Snap order: distance by the IEEE total order, then node id.
inline bool snap_order_less(const SnapCandidate& a, const SnapCandidate& b) {
  const std::int64_t ka = total_order_key(a.distance), kb = total_order_key(b.distance);
  return ka != kb ? ka < kb : a.node < b.node;
}

// Sorts in snap order. Entries equal in both fields are indistinguishable, so any sort in
// this total order is the stable one.
void sort_snap_candidates(std::vector<SnapCandidate>& candidates);

// A point projected onto one directed two-way edge.
struct EdgeProjection {
  double source_cost = 0;  // distance + fraction x length
  std::uint32_t source = 0;
  double target_cost = 0;  // distance + (1 - fraction) x length
  std::uint32_t target = 0;
  double distance = 0;     // metres from the point to its foot (local plane)
  std::size_t edge = 0;    // forward edge position
  double fraction = 0;     // 0 at the source, 1 at the target
};

struct SnapResult {
  std::vector<SnapCandidate> candidates;      // none, one node, or both ends of the winning edge
  std::optional<EdgeProjection> projection;   // exactly for an edge snap
};

// The set of nodes whose out-edges a snap already projected onto: open addressing over a
// power-of-two table, hashed by one multiplication (node ids are already well spread).
class VisitedNodes {
 public:
  static std::uint64_t hash_u32_fibonacci(std::uint32_t node) { return std::uint64_t{node} * 0x9E3779B97F4A7C15ull; }

  // Empties the set and makes room for `expected` nodes without growing.
  void reset(std::size_t expected);
  bool contains(std::uint32_t node) const;
  void insert(std::uint32_t node);
  std::size_t slot_capacity() const { return slots_.capacity(); }

 private:
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFF;  // never a node id: node counts are below 2^32
  std::size_t slot_of(std::uint32_t node) const {
    return static_cast<std::size_t>(hash_u32_fibonacci(node) >> shift_);
  }
  std::vector<std::uint32_t> slots_;
  std::size_t size_ = 0;
  unsigned shift_ = 64;
};

// Caller-owned lists of one snap; their contents mean nothing between snaps.
struct SnapScratch {
  std::vector<SnapCandidate> candidates;
  std::vector<EdgeProjection> projections;
  VisitedNodes visited;
};

inline std::uint64_t snap_scratch_bytes(const SnapScratch& s) {
  return list_bytes(s.candidates) + list_bytes(s.projections) +
         static_cast<std::uint64_t>(s.visited.slot_capacity()) * (sizeof(std::uint32_t) + 1);
}

// A set of street component ids (values of componentByNode).
class ComponentSet {
 public:
  ComponentSet() = default;
  explicit ComponentSet(std::vector<std::int32_t> ids);
  bool contains(std::int32_t id) const { return std::binary_search(ids_.begin(), ids_.end(), id); }
  bool empty() const { return ids_.empty(); }
  const std::vector<std::int32_t>& ids() const { return ids_; }

 private:
  std::vector<std::int32_t> ids_;  // sorted, distinct
};

// Snaps (lon, lat). `flags` are the snapshot's reciprocal edge flags; `allowed` null means no
// component filter; `budget`, when given, is charged the grid entries the snap looks at.
// Errors: "Coordinate longitude and latitude must be finite.", the budget's refusal and the
// array views' errors (every snap needs componentByNode).
Result<SnapResult> snap_coordinate(const StreetSnapshot& snapshot, std::span<const std::uint8_t> flags,
                                   SnapScratch& scratch, const ComponentSet* allowed, double lon, double lat,
                                   SnapBudget* budget = nullptr);

// snap_coordinate without a filter on fresh scratch, the candidates alone.
Result<std::vector<SnapCandidate>> snap_point(const StreetSnapshot& snapshot, std::span<const std::uint8_t> flags,
                                              double lon, double lat, SnapBudget* budget = nullptr);

// Projects (lon, lat) onto the two-way out-edges of `candidates`, in list order, each two-way
// segment once (from whichever end comes first).
Result<void> project_onto_candidate_edges(const StreetSnapshot& snapshot, std::span<const std::uint8_t> flags,
                                          std::span<const SnapCandidate> candidates, VisitedNodes& visited,
                                          std::vector<EdgeProjection>& projections, double lon, double lat);

bool edge_in_allowed_components(const EdgeProjection& projection, const ComponentSet* allowed,
                                std::span<const std::int32_t> component_by_node);

// The nearest allowed projection; ties go to the smaller lower end node, then the smaller
// upper end node, then the earlier one.
std::optional<EdgeProjection> best_edge_projection(std::span<const EdgeProjection> projections,
                                                   const ComponentSet* allowed,
                                                   std::span<const std::int32_t> component_by_node);

}  // namespace kesu::street
