// Test helpers: formatPublicResult's input text in, the document out.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "json/json_text.h"
#include "output/presentation.h"

namespace kesu::documents {

using json::Value;

// The document for an input text (a failure is reported and gives null).
inline Value document(std::string_view input) {
  auto formatted = output::format_public_result(input);
  EXPECT_TRUE(formatted.ok()) << input << ": " << (formatted.ok() ? "" : formatted.error().message);
  return formatted.ok() ? json_text::read(*formatted) : Value();
}

// The compact text of one member of the document.
inline std::string member(std::string_view input, std::string_view key) { return json_text::text(document(input)[key]); }

inline std::string failure(std::string_view input) {
  auto formatted = output::format_public_result(input);
  return formatted.ok() ? "(no failure)" : formatted.error().message;
}

}  // namespace kesu::documents
