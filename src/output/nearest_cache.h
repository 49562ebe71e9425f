// The answers of earlier nearest-point queries on one shape, keyed by the exact bits of the
// queried coordinate. At most 2048 coordinates are kept; the oldest goes first. The ring that
// remembers insertion order also holds the answers, so an entry never moves: the open-addressing
// table maps a key to its ring position, and an evicted position is reused by the newcomer.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kesu::output {

// A shape point near a query: its index and its great-circle distance in kilometres.
struct ShapeCandidate {
  std::size_t point;
  double distanceKm;
};

class NearestPointCache {
 public:
  static constexpr std::size_t kMaxCoordinates = 2048;

  struct Key {
    std::uint64_t lon;
    std::uint64_t lat;
    static Key of(double lon, double lat) { return {std::bit_cast<std::uint64_t>(lon), std::bit_cast<std::uint64_t>(lat)}; }
    bool operator==(const Key&) const = default;
  };

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }

  // The cached answer, or null.
  const std::vector<ShapeCandidate>* find(Key key) const;
  // Stores an answer for a key that is not cached, evicting the oldest key when full.
  void insert(Key key, std::span<const ShapeCandidate> answer);

  // What the memory estimate counts: the order ring's capacity, the table's capacity (entries
  // held plus free places before it must grow) and 16 bytes per cached candidate.
  std::size_t order_capacity() const { return ring_.capacity(); }
  std::size_t table_capacity() const;
  std::size_t candidate_bytes() const { return bytes_; }

 private:
  struct Entry {
    Key key;
    std::vector<ShapeCandidate> answer;
  };

  std::size_t home_of(Key key) const;
  std::size_t slot_of(Key key) const;  // the slot holding `key`, or the empty slot where it would go
  void erase_slot(std::size_t slot);
  void place(std::size_t position);
  void grow();

  std::vector<Entry> ring_;           // insertion order; once full, oldest at head_
  std::size_t head_ = 0;
  std::vector<std::uint32_t> slots_;  // ring position + 1, or 0 for an empty slot; a power of two long
  std::size_t size_ = 0;
  std::size_t bytes_ = 0;
};

}  // namespace kesu::output
