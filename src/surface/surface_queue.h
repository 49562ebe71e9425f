// The priority queue of the walking label searches. Entries order by key, then walk (both by the
// IEEE total order), then node, seed and label index; label indices are unique, so the order is
// strict and the pop sequence never depends on heap internals. The plain binary heap over that
// order serves the timed-connector search; the surface search keys are durations that never
// fall below the last minimum, so its queue is a radix heap over the keys' bit patterns, with
// the binary heap for entries whose key equals the last minimum, and a permanent fallback to
// the binary heap alone once a key breaks that monotony.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "street/geometry.h"

namespace kesu::surface {

struct SurfaceQueueEntry {
  std::uint64_t label = 0;  // the label's position in its search's label list
  double key = 0;
  double walk = 0;
  std::uint32_t node = 0;
  std::uint32_t seed = 0;
};

inline bool surface_entry_less(const SurfaceQueueEntry& a, const SurfaceQueueEntry& b) {
  const std::int64_t ka = street::total_order_key(a.key), kb = street::total_order_key(b.key);
  if (ka != kb) return ka < kb;
  const std::int64_t wa = street::total_order_key(a.walk), wb = street::total_order_key(b.walk);
  if (wa != wb) return wa < wb;
  if (a.node != b.node) return a.node < b.node;
  if (a.seed != b.seed) return a.seed < b.seed;
  return a.label < b.label;
}

// A binary min-heap in a growable array, smallest entry by surface_entry_less on top.
void push_surface_label(std::vector<SurfaceQueueEntry>& heap, const SurfaceQueueEntry& entry);
std::optional<SurfaceQueueEntry> pop_surface_tie_heap(std::vector<SurfaceQueueEntry>& heap);

class SurfaceQueue {
 public:
  void push(const SurfaceQueueEntry& entry);
  std::optional<SurfaceQueueEntry> pop();

  bool in_fallback() const { return fallback_; }
  // Entries waiting in radix bucket b, and in the tie (or fallback) heap; for tests.
  std::size_t bucket_size(int b) const { return buckets_[static_cast<std::size_t>(b)].size(); }
  std::size_t tie_size() const { return ties_.size(); }

 private:
  static std::uint64_t radix_key(double key);
  void place(const SurfaceQueueEntry& entry, std::uint64_t bits);
  void switch_to_fallback();

  std::array<std::vector<SurfaceQueueEntry>, 64> buckets_;
  std::uint64_t occupied_ = 0;  // bit b set while bucket b holds entries
  std::vector<SurfaceQueueEntry> ties_;  // the tie heap; the whole queue once in fallback
  std::vector<SurfaceQueueEntry> spill_;  // the emptied bucket while it is redistributed
  std::uint64_t last_ = 0;
  bool fallback_ = false;
};

}  // namespace kesu::surface
