/*
 * Implements the surface queue as a radix heap over key bit patterns: a pushed entry whose bits
 * equal the last minimum joins the tie heap, any other goes to the bucket of the highest bit where
 * it differs from that minimum. Pop refills an empty tie heap from the lowest occupied bucket,
 * whose least key becomes the new minimum. A key that is negative, not finite or below the minimum
 * moves every entry into the tie heap for good.
 */
#include "surface/surface_queue.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace kesu::surface {
namespace {

// std heap algorithms build a max-heap; this comparison puts the smallest entry on top.
bool heap_after(const SurfaceQueueEntry& a, const SurfaceQueueEntry& b) { return surface_entry_less(b, a); }

}  // namespace

void push_surface_label(std::vector<SurfaceQueueEntry>& heap, const SurfaceQueueEntry& entry) {
  heap.push_back(entry);
  std::push_heap(heap.begin(), heap.end(), heap_after);
}

std::optional<SurfaceQueueEntry> pop_surface_tie_heap(std::vector<SurfaceQueueEntry>& heap) {
  if (heap.empty()) return std::nullopt;
  std::pop_heap(heap.begin(), heap.end(), heap_after);
  const SurfaceQueueEntry top = heap.back();
  heap.pop_back();
  return top;
}

std::uint64_t SurfaceQueue::radix_key(double key) {
  return key == 0 ? 0 : std::bit_cast<std::uint64_t>(key);  // -0.0 reads as +0.0
}

void SurfaceQueue::place(const SurfaceQueueEntry& entry, std::uint64_t bits) {
  if (bits == last_) {
    push_surface_label(ties_, entry);
    return;
  }
  // With last_ 0b1000 and bits 0b1011 the xor is 0b0011, so bucket 1; every entry of bucket b
  // shares the bits above b with last_.
  const int bucket = 63 - std::countl_zero(bits ^ last_);
  buckets_[static_cast<std::size_t>(bucket)].push_back(entry);
  occupied_ |= std::uint64_t{1} << bucket;
}

void SurfaceQueue::switch_to_fallback() {
  for (std::size_t b = 0; b < buckets_.size(); ++b) {
    std::vector<SurfaceQueueEntry>& bucket = buckets_[b];
    for (const SurfaceQueueEntry& e : bucket) push_surface_label(ties_, e);
    bucket.clear();
  }
  occupied_ = 0;
  fallback_ = true;
}

void SurfaceQueue::push(const SurfaceQueueEntry& entry) {
  if (fallback_) {
    push_surface_label(ties_, entry);
    return;
  }
  const std::uint64_t bits = radix_key(entry.key);
  // Negative keys need their own test, as the sign bit makes their patterns larger than any
  // positive one.
  if (bits < last_ || !std::isfinite(entry.key) || entry.key < 0) {
    switch_to_fallback();
    push_surface_label(ties_, entry);
    return;
  }
  place(entry, bits);
}

std::optional<SurfaceQueueEntry> SurfaceQueue::pop() {
  if (!fallback_ && ties_.empty()) {
    if (occupied_ == 0) return std::nullopt;
    const int lowest = std::countr_zero(occupied_);
    spill_.swap(buckets_[static_cast<std::size_t>(lowest)]);  // the bucket keeps spill_'s storage
    occupied_ &= ~(std::uint64_t{1} << lowest);
    // Redistributing around the bucket's least key sends the entries with that key to the tie heap
    // and the rest to lower buckets.
    std::uint64_t least = radix_key(spill_.front().key);
    for (const SurfaceQueueEntry& e : spill_) least = std::min(least, radix_key(e.key));
    last_ = least;
    for (const SurfaceQueueEntry& e : spill_) place(e, radix_key(e.key));
    spill_.clear();
  }
  return pop_surface_tie_heap(ties_);
}

}  // namespace kesu::surface
