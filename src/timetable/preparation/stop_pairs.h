// Ordered stop pairs as hash keys: the forbidden, declared and already-present pairs of the
// preparation functions. Lookups only; no output ever depends on the sets' iteration order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_set>

namespace kesu::timetable {

inline std::uint64_t pair_key(std::uint32_t from, std::uint32_t to) { return (std::uint64_t(from) << 32) | to; }

// std::hash<uint64_t> is the identity; mixing spreads pairs of small stop numbers.
struct PairHash {
  std::size_t operator()(std::uint64_t key) const {
    key ^= key >> 33;
    key *= 0xff51afd7ed558ccdULL;
    key ^= key >> 33;
    return std::size_t(key);
  }
};

class StopPairSet {
 public:
  StopPairSet() = default;
  // The pairs (from[i], to[i]); the two columns have equal length.
  StopPairSet(std::span<const std::uint32_t> from, std::span<const std::uint32_t> to) {
    pairs_.reserve(from.size());
    for (std::size_t i = 0; i < from.size(); ++i) insert(from[i], to[i]);
  }

  void insert(std::uint32_t from, std::uint32_t to) { pairs_.insert(pair_key(from, to)); }
  bool contains(std::uint32_t from, std::uint32_t to) const {
    return !pairs_.empty() && pairs_.count(pair_key(from, to)) != 0;
  }

 private:
  std::unordered_set<std::uint64_t, PairHash> pairs_;
};

}  // namespace kesu::timetable
