// A fixed-length set of small integers packed into 64-bit words, the membership test of
// every node and arc set of the dissection. Bits beyond the length are always clear.
#pragma once

#include <bit>
#include <cstdint>
#include <vector>

namespace kesu::cch::nd {

class BitSet {
 public:
  BitSet() = default;
  explicit BitSet(std::uint32_t size) { assign(size); }

  // Resizes to `size` bits, all clear; keeps the storage when it is large enough.
  void assign(std::uint32_t size) {
    size_ = size;
    words_.assign((static_cast<std::size_t>(size) + 63) / 64, 0);
  }

  std::uint32_t size() const { return size_; }
  bool test(std::uint32_t i) const { return (words_[i >> 6] >> (i & 63)) & 1U; }
  void set(std::uint32_t i) { words_[i >> 6] |= std::uint64_t{1} << (i & 63); }
  void reset(std::uint32_t i) { words_[i >> 6] &= ~(std::uint64_t{1} << (i & 63)); }

  std::uint32_t count() const {
    std::uint32_t total = 0;
    for (std::uint64_t w : words_) {
      total += static_cast<std::uint32_t>(std::popcount(w));
    }
    return total;
  }

  void complement() {
    for (std::uint64_t& w : words_) {
      w = ~w;
    }
    clear_tail();
  }

  // Calls f(i) for every set bit in ascending order.
  template <class F>
  void for_each(F&& f) const {
    for (std::size_t wi = 0; wi < words_.size(); ++wi) {
      std::uint64_t w = words_[wi];
      while (w != 0) {
        f(static_cast<std::uint32_t>(wi * 64 + static_cast<std::size_t>(std::countr_zero(w))));
        w &= w - 1;
      }
    }
  }

  const std::vector<std::uint64_t>& words() const { return words_; }

  friend bool operator==(const BitSet& a, const BitSet& b) { return a.size_ == b.size_ && a.words_ == b.words_; }

 private:
  void clear_tail() {
    if ((size_ & 63) != 0) {
      words_.back() &= (std::uint64_t{1} << (size_ & 63)) - 1;
    }
  }

  std::uint32_t size_ = 0;
  std::vector<std::uint64_t> words_;
};

}  // namespace kesu::cch::nd
