// A read-only column of numbers that the kernel reads in place. The memory belongs to
// whoever made the column: a JavaScript typed array borrowed by the Node-API frame, or a
// native vector. Holding a Column keeps its source alive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace kesu {

// The failure of any call whose borrowed columns changed between being read and being used.
inline constexpr const char* kColumnsDetachedMessage = "Ondu timetable kernel arrays were detached or resized.";

// The owner of a column's memory. A borrowed typed array can be detached or resized by
// its host behind our back; `still_attached` tells whether the memory is still where and
// as long as it was when the column was made.
class ColumnSource {
 public:
  virtual ~ColumnSource() = default;
  virtual bool still_attached(const void* data, std::size_t length) const = 0;
  // Bytes of native memory the source owns (a borrowed typed array owns none: it is the
  // engine's).
  virtual std::uint64_t owned_bytes() const { return 0; }
};

template <class T>
class Column {
 public:
  Column() = default;
  Column(const T* data, std::size_t size, std::shared_ptr<ColumnSource> source)
      : data_(data), size_(size), source_(std::move(source)) {}

  // A column that owns a native copy of `values`.
  static Column owned(std::vector<T> values);

  const T* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const T& operator[](std::size_t i) const { return data_[i]; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  std::span<const T> span() const { return {data_, size_}; }

  bool still_attached() const { return !source_ || source_->still_attached(data_, size_); }
  // Native bytes behind the column: its copy when it owns one, else 0.
  std::uint64_t owned_bytes() const { return source_ ? source_->owned_bytes() : 0; }
  void release() { *this = Column(); }

 private:
  const T* data_ = nullptr;
  std::size_t size_ = 0;
  std::shared_ptr<ColumnSource> source_;
};

namespace detail {
template <class T>
class VectorSource final : public ColumnSource {
 public:
  explicit VectorSource(std::vector<T> values) : values_(std::move(values)) {}
  bool still_attached(const void*, std::size_t) const override { return true; }
  std::uint64_t owned_bytes() const override { return static_cast<std::uint64_t>(values_.capacity()) * sizeof(T); }
  const std::vector<T>& values() const { return values_; }

 private:
  std::vector<T> values_;
};
}  // namespace detail

template <class T>
Column<T> Column<T>::owned(std::vector<T> values) {
  auto source = std::make_shared<detail::VectorSource<T>>(std::move(values));
  const auto& stored = source->values();
  return Column(stored.data(), stored.size(), std::move(source));
}

}  // namespace kesu
