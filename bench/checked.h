// The value of a kernel Result, or its error message thrown: the benchmarks stop at the first
// failure and print it.
#pragma once

#include <stdexcept>
#include <utility>

#include "common/call_error.h"

namespace kesu::bench {

template <class T>
T checked(Result<T>&& result) {
  if (!result.ok()) throw std::runtime_error(result.error().message);
  return std::move(result).value();
}

inline void checked(Result<void>&& result) {
  if (!result.ok()) throw std::runtime_error(result.error().message);
}

}  // namespace kesu::bench
