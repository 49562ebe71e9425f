// What one public document may hold beyond what its input brings. A document repeats some
// values many times (the request's place labels in the first and last leg of every journey,
// the clock date on every journey, a timing's whole dotted path in every profile name), a
// sparse matrix is written as a whole grid, and every leg becomes a whole public leg whatever
// its engine form holds (a bare 0 too), so a few hundred kilobytes of input could ask for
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

// The legs and stops one document formats are costed before the first is formatted, at about
// what their public forms take whatever their engine forms hold: a leg, with the request's
// place labels that a journey's first and last leg are given (each counted at most at the
// bound on labels), and a stop (an intermediate stop of a transit leg, a stop of a reach).
// Together they may cost kMinExpansionBudgetBytes, or kExpansionBudgetPerInputByte times the
// input text when that is more: an engine leg that carries its own data brings hundreds of
// bytes of input, a bare 0 two.
inline constexpr std::uint64_t kLegCostBytes = 1024;
inline constexpr std::uint64_t kStopCostBytes = 128;
inline constexpr std::uint64_t kMinExpansionBudgetBytes = std::uint64_t(64) << 20;
inline constexpr std::uint64_t kExpansionBudgetPerInputByte = 16;

// A document that would break one of the bounds. The builders throw it; the text entry points
// report its message as the call's error.
class DocumentLimitError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws "{what} must be at most 1024 bytes" when the value's compact text is longer.
void check_repeated_value(const json::Value& value, std::string_view what);

// Throws "document legs and stops must be at most 64 MiB or 16 times the input" when the cost
// of the legs and stops a document formats is above its budget for an input text of
// `input_bytes`.
void check_expansion_cost(std::uint64_t cost, std::size_t input_bytes);

}  // namespace kesu::output
