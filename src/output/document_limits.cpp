// The checks of a value that a document repeats and of the journeys it formats.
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

void check_journey_cost(std::uint64_t cost, std::size_t input_bytes) {
  const std::uint64_t budget = std::max(kMinJourneyBudgetBytes, kJourneyBudgetPerInputByte * std::uint64_t(input_bytes));
  if (cost > budget) {
    throw DocumentLimitError("document journeys must be at most " + std::to_string(kMinJourneyBudgetBytes >> 20) +
                             " MiB or " + std::to_string(kJourneyBudgetPerInputByte) + " times the input");
  }
}

}  // namespace kesu::output
