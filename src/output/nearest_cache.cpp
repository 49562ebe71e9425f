// The nearest-point cache: a ring of answers in insertion order and a linear-probing table
// from coordinate bits to ring positions.
#include "output/nearest_cache.h"

namespace kesu::output {

// Mixes both coordinate words into one 64-bit value and masks it to the table length, which works
// only because slots_ is always a power of two long.
std::size_t NearestPointCache::home_of(Key key) const {
  std::uint64_t h = key.lon * 0x9e3779b97f4a7c15ull ^ (key.lat + 0x632be59bd9b4e019ull);
  h ^= h >> 29;
  h *= 0xbf58476d1ce4e5b9ull;
  h ^= h >> 32;
  return static_cast<std::size_t>(h) & (slots_.size() - 1);
}

std::size_t NearestPointCache::slot_of(Key key) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t slot = home_of(key);; slot = (slot + 1) & mask) {
    const std::uint32_t entry = slots_[slot];
    // The probe ends at the key's own entry or at the first empty slot; one always exists, because
    // table_capacity stays below the slot count.
    if (entry == 0 || ring_[entry - 1].key == key) return slot;
  }
}

std::size_t NearestPointCache::table_capacity() const {
  const std::size_t buckets = slots_.size();
  // With 4 slots at most 3 are used; with 16, at most 14, so the table stays at most seven eighths
  // full.
  return buckets < 8 ? (buckets == 0 ? 0 : buckets - 1) : buckets / 8 * 7;
}

const std::vector<ShapeCandidate>* NearestPointCache::find(Key key) const {
  // Before the first insert slots_ is empty, so slot_of would have nothing to probe.
  if (size_ == 0) return nullptr;
  const std::uint32_t entry = slots_[slot_of(key)];
  return entry == 0 ? nullptr : &ring_[entry - 1].answer;
}

// Linear probing without tombstones: later entries of the probe run move back into the gap
// unless their home lies cyclically after it.
void NearestPointCache::erase_slot(std::size_t gap) {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t next = (gap + 1) & mask; slots_[next] != 0; next = (next + 1) & mask) {
    const std::size_t home = home_of(ring_[slots_[next] - 1].key);
    // The entry at next stays when its home lies cyclically in (gap, next]; from gap 2 to next 4,
    // home 3 stays, while home 1 moves into the gap.
    const bool stays = gap <= next ? (gap < home && home <= next) : (gap < home || home <= next);
    if (!stays) {
      slots_[gap] = slots_[next];
      gap = next;
    }
  }
  slots_[gap] = 0;
}

void NearestPointCache::place(std::size_t position) {
  slots_[slot_of(ring_[position].key)] = static_cast<std::uint32_t>(position + 1);
}

void NearestPointCache::grow() {
  slots_.assign(slots_.empty() ? 4 : slots_.size() * 2, 0);
  // Rehashes every ring position; grow is only reached while the ring is filling, so all of them
  // hold live entries.
  for (std::size_t position = 0; position < ring_.size(); ++position) place(position);
}

void NearestPointCache::insert(Key key, std::span<const ShapeCandidate> answer) {
  std::vector<ShapeCandidate> stored(answer.begin(), answer.end());  // exactly its length reserved
  std::size_t position;
  if (ring_.size() < kMaxCoordinates) {
    if (size_ + 1 > table_capacity()) grow();
    ring_.push_back({key, std::move(stored)});
    position = ring_.size() - 1;
  } else {
    // Evicts the oldest entry, removing its slot while its key is still in the ring, since
    // erase_slot reads homes through ring keys.
    position = head_;
    head_ = (head_ + 1) % kMaxCoordinates;
    Entry& oldest = ring_[position];
    erase_slot(slot_of(oldest.key));
    bytes_ -= 16 * oldest.answer.size();
    --size_;
    oldest = {key, std::move(stored)};
  }
  place(position);
  ++size_;
  bytes_ += 16 * answer.size();
}

}  // namespace kesu::output
