/*
 * Inserts a span into its edge's list in two passes: the first rejects the new span when an
 * existing one covering its fraction range is at least as good, the second unlinks the spans the
 * new one covers and beats, freeing their slots. Every span looked at counts as one comparison.
 * The kept span takes a free or new slot and becomes the list head.
 */
#include "surface/surface_search.h"

#include <cmath>
#include <stdexcept>

namespace kesu::surface {

bool SurfaceSpanTable::insert(const SurfaceEdgeSegment& n, const SurfaceLimits& limits, std::uint64_t& comparisons) {
  const double zn = zero_fraction_duration(n);
  const bool itw = limits.independent_terminal_walk;
  const std::uint32_t first = heads_.get_unchecked(n.edge);
  for (std::uint32_t q = first; q != kNoLink; q = store_[q].next) {
    ++comparisons;
    const SurfaceEdgeSegment& old = store_[q].span;
    if (old.start_fraction > n.start_fraction || old.end_fraction < n.end_fraction) continue;
    const double zq = zero_fraction_duration(old);
    bool dominated;
    if (itw) {
      // Under the independent terminal walk an earlier seed start wins and equal starts fall to
      // the zero-fraction duration; otherwise only zero-fraction durations decide, and a tie keeps
      // the old span.
      const double sq = limits.starts[old.seed], sn = limits.starts[n.seed];
      dominated = sq < sn - kDurationTolerance || (std::abs(sq - sn) <= kDurationTolerance && zn + kDurationTolerance >= zq);
    } else {
      dominated = zq < zn - kDurationTolerance || std::abs(zq - zn) <= kDurationTolerance;
    }
    if (dominated) return false;
  }
  if (first != kNoLink) {
    std::uint32_t* link = &heads_.slot_unchecked(n.edge);
    while (*link != kNoLink) {
      ++comparisons;
      const std::uint32_t q = *link;
      const SurfaceEdgeSegment& old = store_[q].span;
      bool beaten = false;
      if (n.start_fraction <= old.start_fraction && n.end_fraction >= old.end_fraction) {
        const double zq = zero_fraction_duration(old);
        const double a = itw ? limits.starts[n.seed] : zn;
        const double b = itw ? limits.starts[old.seed] : zq;
        beaten = a < b - kDurationTolerance || (std::abs(a - b) <= kDurationTolerance && zn <= zq + kDurationTolerance);
      }
      if (beaten) {
        *link = store_[q].next;
        free_.push_back(q);
      } else {
        link = &store_[q].next;
      }
    }
  } else {
    // Spans are unlinked only while a new one is being added, so a list never empties once filled
    // and each edge enters touched_ once.
    touched_.push_back(n.edge);
  }
  std::uint32_t slot;
  if (!free_.empty()) {
    slot = free_.back();
    free_.pop_back();
  } else {
    // Capping the store keeps every slot index below kNoLink, which marks the end of a list.
    if (store_.size() >= kNoLink) throw std::length_error("Street surface span store exceeds u32.");
    slot = static_cast<std::uint32_t>(store_.size());
    store_.push_back({});
  }
  std::uint32_t& head = heads_.slot_unchecked(n.edge);
  store_[slot] = {n, head};
  head = slot;
  return true;
}

}  // namespace kesu::surface
