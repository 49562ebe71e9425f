// The checks of a value that a document repeats and of the legs and stops it formats.
#include "output/document_limits.h"

#include <algorithm>
#include <string>

#include "json/writer.h"

namespace kesu::output {

void check_repeated_value(const json::Value& value, std::string_view what) {
  if (json::write_json(value).size() > kMaxRepeatedValueBytes) {
    throw DocumentLimitError(std::string(what) + " must be at most " + std::to_string(kMaxRepeatedValueBytes) + " bytes");
  }
}

void check_expansion_cost(std::uint64_t cost, std::size_t input_bytes) {
  const std::uint64_t budget = std::max(kMinExpansionBudgetBytes, kExpansionBudgetPerInputByte * std::uint64_t(input_bytes));
  if (cost > budget) {
    throw DocumentLimitError("document legs and stops must be at most " + std::to_string(kMinExpansionBudgetBytes >> 20) +
                             " MiB or " + std::to_string(kExpansionBudgetPerInputByte) + " times the input");
  }
}

}  // namespace kesu::output
