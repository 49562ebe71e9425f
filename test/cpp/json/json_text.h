// Test helpers: JSON text in, canonical JSON text out.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "json/reader.h"
#include "json/writer.h"

namespace kesu::json_text {

using json::Value;

// The value of a text the test knows to be valid (a failure is reported, null returned).
inline Value read(std::string_view text) {
  auto value = json::read_json(text);
  EXPECT_TRUE(value.ok()) << text << ": " << (value.ok() ? "" : value.error().message);
  return value.ok() ? std::move(value).value() : Value();
}

inline std::string text(const Value& value) { return json::write_json(value); }

}  // namespace kesu::json_text
