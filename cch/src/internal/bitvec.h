// A fixed-length bit vector of 64-bit words.
#pragma once

#include <cstdint>
#include <vector>

namespace kesu::cch::internal {

// Bit i lives in word i / 64 at position i % 64, and indices are not checked. size_ keeps the
// exact length because the last word may be partly used: 70 bits take 2 words.
class BitVec {
 public:
  BitVec() = default;
  explicit BitVec(std::size_t size) : size_(size), words_((size + 63) / 64, 0) {}

  std::size_t size() const { return size_; }
  bool test(std::size_t i) const { return (words_[i >> 6] >> (i & 63)) & 1u; }
  void set(std::size_t i) { words_[i >> 6] |= std::uint64_t{1} << (i & 63); }
  void reset(std::size_t i) { words_[i >> 6] &= ~(std::uint64_t{1} << (i & 63)); }
  std::size_t heap_bytes() const { return words_.capacity() * sizeof(std::uint64_t); }

 private:
  std::size_t size_ = 0;
  std::vector<std::uint64_t> words_;
};

}  // namespace kesu::cch::internal
