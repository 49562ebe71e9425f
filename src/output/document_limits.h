// What one public document may hold beyond what its input brings. A document repeats some
// values many times (the request's place labels in the first and last leg of every journey,
// the clock date on every journey, a timing's whole dotted path in every profile name) and a
// sparse matrix is written as a whole grid, so a few hundred kilobytes of input could ask for
// gigabytes. These bounds are checked before the copies are made and refuse the call with
// their message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "json/value.h"

namespace kesu::output {

// Origins x destinations of a sparse matrix: as many cells as the kernels' own matrices hold.
inline constexpr std::uint64_t kMaxSparseMatrixCells = 100000;
// The compact text of a place label or a clock date that journeys repeat.
inline constexpr std::size_t kMaxRepeatedValueBytes = 1024;
// One name of the profile's timings ("timing.phase.scanUs").
inline constexpr std::size_t kMaxTimingNameBytes = 256;

// A document that would break one of the bounds. The builders throw it; the text entry points
// report its message as the call's error.
class DocumentLimitError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws "{what} must be at most 1024 bytes" when the value's compact text is longer.
void check_repeated_value(const json::Value& value, std::string_view what);

}  // namespace kesu::output
