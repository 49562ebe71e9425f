// Heap bytes of a list by its capacity: what the library's memory figures count.
#pragma once

#include <cstdint>
#include <vector>

namespace kesu::cch::internal {

template <class T>
std::uint64_t capacity_bytes(const std::vector<T>& values) {
  return static_cast<std::uint64_t>(values.capacity()) * sizeof(T);
}

template <class T, class... Rest>
std::uint64_t capacity_bytes(const std::vector<T>& first, const Rest&... rest) {
  return capacity_bytes(first) + capacity_bytes(rest...);
}

}  // namespace kesu::cch::internal
