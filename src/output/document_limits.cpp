// The check of a value that a document repeats.
#include "output/document_limits.h"

#include <string>

#include "json/writer.h"

namespace kesu::output {

void check_repeated_value(const json::Value& value, std::string_view what) {
  if (json::write_json(value).size() > kMaxRepeatedValueBytes) {
    throw DocumentLimitError(std::string(what) + " must be at most " + std::to_string(kMaxRepeatedValueBytes) + " bytes");
  }
}

}  // namespace kesu::output
