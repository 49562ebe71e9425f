// Paged arrays: a value per index that reads as a fixed default until written, without
// clearing or allocating index-sized storage per query. Pages of 256 entries are attached
// on first write and filled with the current default; a reset detaches only the pages
// touched since the previous one and keeps up to 1 MiB of them for reuse.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "kesu/cch/error.h"

namespace kesu::cch {

template <class T>
class BasicPagedArray {
 public:
  static constexpr std::uint64_t kPageEntries = 256;
  static constexpr std::uint64_t kPageBytes = kPageEntries * sizeof(T);
  static constexpr std::size_t kMaxFreePages = (std::size_t{1} << 20) / kPageBytes;

  BasicPagedArray() = default;
  BasicPagedArray(std::uint64_t len, T default_value)
      : slots_(guarded([&] { return std::vector<std::unique_ptr<T[]>>((len + kPageEntries - 1) / kPageEntries); })),
        len_(len),
        default_(default_value) {}

  std::uint64_t len() const { return len_; }
  T default_value() const { return default_; }
  std::uint64_t pages_in_use() const { return pages_in_use_; }
  std::uint64_t free_pages() const { return free_.size(); }

  T get(std::uint64_t i) const {
    check_index(i);
    return get_unchecked(i);
  }
  T& slot(std::uint64_t i) {
    check_index(i);
    return slot_unchecked(i);
  }

  // For callers that validated their indices once.
  T get_unchecked(std::uint64_t i) const {
    const T* page = slots_[i >> 8].get();
    return page ? page[i & 255] : default_;
  }
  T& slot_unchecked(std::uint64_t i) {
    std::unique_ptr<T[]>& page = slots_[i >> 8];
    if (!page) [[unlikely]] {
      attach(page, i >> 8);
    }
    return page[i & 255];
  }

  void reset(T default_value) {
    // Reserve first, so that a failed allocation leaves the array as it was.
    free_.reserve(std::min<std::size_t>(kMaxFreePages, free_.size() + touched_.size()));
    for (std::uint64_t s : touched_) {
      std::unique_ptr<T[]> page = std::move(slots_[s]);
      if (free_.size() < kMaxFreePages) {
        free_.push_back(std::move(page));
      }
    }
    touched_.clear();
    default_ = default_value;
    pages_in_use_ = 0;
  }

  void clear() {
    for (std::uint64_t s : touched_) {
      slots_[s].reset();
    }
    std::vector<std::unique_ptr<T[]>>().swap(free_);
    std::vector<std::uint64_t>().swap(touched_);
    default_ = T{};
    pages_in_use_ = 0;
  }

  std::uint64_t retained_bytes() const {
    return 8 * (static_cast<std::uint64_t>(slots_.capacity()) + free_.capacity() + touched_.capacity()) +
           kPageBytes * (static_cast<std::uint64_t>(free_.size()) + pages_in_use_);
  }

 private:
  void check_index(std::uint64_t i) const {
    if (i >= len_) [[unlikely]] {
      fail("assertion failed: index < self.len");
    }
  }

  void attach(std::unique_ptr<T[]>& page, std::uint64_t s) {
    // Grow the touched list before taking a page, so that a failed allocation leaves the
    // array consistent.
    if (touched_.size() == touched_.capacity()) {
      touched_.reserve(std::max<std::size_t>(16, 2 * touched_.capacity()));
    }
    if (!free_.empty()) {
      page = std::move(free_.back());
      free_.pop_back();
    } else {
      page.reset(new T[kPageEntries]);
    }
    // Through a local copy: a byte page may alias default_, which would keep the fill scalar.
    const T value = default_;
    std::fill_n(page.get(), kPageEntries, value);
    touched_.push_back(s);
    ++pages_in_use_;
  }

  std::vector<std::unique_ptr<T[]>> slots_;
  std::vector<std::unique_ptr<T[]>> free_;
  std::vector<std::uint64_t> touched_;
  std::uint64_t len_ = 0;
  std::uint64_t pages_in_use_ = 0;
  T default_ = T{};
};

// 32-bit entries, at most 1024 free pages; the byte variant keeps at most 4096.
using PagedArray = BasicPagedArray<std::uint32_t>;
using PagedByteArray = BasicPagedArray<std::uint8_t>;

}  // namespace kesu::cch
