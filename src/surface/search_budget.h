// The bounds of a walking label search (a street surface's, a timed connector's), what a
// search has spent of them, and the refusal of a call whose search passed one.
//
// A label is kept unless another of its vertex beats it in both duration and walk, so seeds
// whose start minutes rise while their walks fall beat none of each other's labels: the labels
// grow with seeds x vertices, and their comparisons with seeds^2 x vertices. A search therefore
// keeps at most SearchBudget::labels labels and makes at most SearchBudget::comparisons
// comparisons, then stops and says which bound it passed.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/call_error.h"
#include "common/work_budget.h"

namespace kesu::surface {

// The most labels and comparisons one request may spend. Real cities stay far below: a surface
// over the whole of RNV's roads from each of its 2,057 stops keeps 147,000 labels, an hour and a
// half of independent walks from the stops a Porto Alegre ride reaches 469,000 labels and
// 7.2 million comparisons. At the bounds a request takes about 200 MB and a few seconds.
inline constexpr std::uint64_t kSearchLabelLimit = std::uint64_t{1} << 22;
inline constexpr std::uint64_t kSearchComparisonLimit = std::uint64_t{1} << 27;

struct SearchBudget {
  std::uint64_t labels = kSearchLabelLimit;
  std::uint64_t comparisons = kSearchComparisonLimit;
};

// Which bound of its budget a search passed.
enum class SearchOverrun : std::uint8_t { None, Labels, Comparisons };

// What a search has spent of its budget, and the first bound it passed: once it passed one, it
// accepts nothing more.
class SearchSpending {
 public:
  explicit SearchSpending(SearchBudget budget = {}) : budget_(budget) {}

  // The comparisons made so far; the search counts each one here.
  std::uint64_t& comparisons() { return comparisons_; }
  SearchOverrun overrun() const { return overrun_; }

  // True once a bound is passed (recording the comparisons' when they passed theirs first).
  bool passed() {
    if (overrun_ == SearchOverrun::None && comparisons_ > budget_.comparisons) overrun_ = SearchOverrun::Comparisons;
    return overrun_ != SearchOverrun::None;
  }
  // Records that the labels passed their bound, unless another bound was passed first.
  void pass_labels() {
    if (overrun_ == SearchOverrun::None) overrun_ = SearchOverrun::Labels;
  }

 private:
  SearchBudget budget_;
  std::uint64_t comparisons_ = 0;
  SearchOverrun overrun_ = SearchOverrun::None;
};

// The refusal of `call` ("Street surface", "Timed connectors") whose search passed `overrun`
// of `budget`, e.g. "Street surface: more than 4194304 labels."; none when it passed none.
inline std::optional<CallError> search_overrun_error(std::string_view call, SearchOverrun overrun,
                                                     const SearchBudget& budget) {
  switch (overrun) {
    case SearchOverrun::None: return std::nullopt;
    case SearchOverrun::Labels: return more_than_error(call, budget.labels, "labels");
    case SearchOverrun::Comparisons: return more_than_error(call, budget.comparisons, "label comparisons");
  }
  return std::nullopt;
}

}  // namespace kesu::surface
