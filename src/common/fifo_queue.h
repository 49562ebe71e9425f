// A first-in-first-out queue in one ring buffer, whose allocated capacity can be read (the
// memory reports count capacities, which std::deque does not expose).
#pragma once

#include <cstddef>
#include <vector>

namespace kesu {

template <class T>
class FifoQueue {
 public:
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return slots_.size(); }

  const T& front() const { return slots_[head_]; }
  const T& operator[](std::size_t i) const { return slots_[(head_ + i) % slots_.size()]; }

  void push_back(const T& value) {
    if (size_ == slots_.size()) grow(slots_.empty() ? 8 : 2 * slots_.size());
    slots_[(head_ + size_) % slots_.size()] = value;
    ++size_;
  }
  void pop_front() {
    head_ = (head_ + 1) % slots_.size();
    --size_;
  }
  // Empties the queue and keeps its storage.
  void clear() {
    head_ = 0;
    size_ = 0;
  }
  // Gives back the storage beyond the current length.
  void shrink_to_fit() { grow(size_); }

 private:
  void grow(std::size_t capacity) {
    std::vector<T> slots;
    slots.reserve(capacity);
    for (std::size_t i = 0; i < size_; ++i) slots.push_back((*this)[i]);
    slots.resize(capacity);
    slots_.swap(slots);
    head_ = 0;
  }

  std::vector<T> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace kesu
