// A bound on the work of one call, counted as the call spends it, and the refusal that names
// the bound a call passed: "<call>: more than <limit> <what>.", as in "Street surface: more
// than 4194304 labels.".
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "common/call_error.h"

namespace kesu {

inline std::string more_than_message(std::string_view call, std::uint64_t limit, std::string_view what) {
  std::string text(call);
  return text.append(": more than ").append(std::to_string(limit)).append(" ").append(what).append(".");
}

inline CallError more_than_error(std::string_view call, std::uint64_t limit, std::string_view what) {
  return CallError::generic(more_than_message(call, limit, what));
}

// What a call may spend of one kind of work and what it has spent (saturating).
struct WorkBudget {
  std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t spent = 0;

  // Counts `amount`; false once the spent work passes the limit.
  bool spend(std::uint64_t amount) {
    spent = amount > std::numeric_limits<std::uint64_t>::max() - spent ? std::numeric_limits<std::uint64_t>::max()
                                                                       : spent + amount;
    return spent <= limit;
  }
};

}  // namespace kesu
