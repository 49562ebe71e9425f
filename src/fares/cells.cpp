// The blank rule and the texts of fare cells.
#include "fares/cells.h"

#include "json/writer.h"

namespace kesu::fares {

// Null, false, zero of any numeric kind and the empty string are blank. Arrays and objects are
// never blank, even when empty. So the number 0 is blank, but the string "0" is not.
bool is_blank(const json::Value& value) {
  switch (value.kind()) {
    case json::Value::Kind::Null: return true;
    case json::Value::Kind::Boolean: return !value.as_bool();
    case json::Value::Kind::Unsigned: return value.as_unsigned() == 0;
    case json::Value::Kind::Signed: return value.as_signed() == 0;
    case json::Value::Kind::Float: return value.as_float() == 0.0;
    case json::Value::Kind::String: return value.as_string().empty();
    case json::Value::Kind::Array:
    case json::Value::Kind::Object: return false;
  }
  return false;
}

// Strings are appended raw, without quotes. Other non-null values are appended as their JSON text,
// and null adds nothing.
void append_fare_value_text(std::string& out, const json::Value& value) {
  if (const auto text = value.string_if()) {
    out += *text;
  } else if (!value.is_null()) {
    json::append_json(out, value);
  }
}

std::string fare_value_text(const json::Value& value) {
  if (const auto text = value.string_if()) return std::string(*text);
  std::string out;
  append_fare_value_text(out, value);
  return out;
}

std::string cell_text(const json::Value& row, std::string_view column) {
  const json::Value& value = cell(row, column);
  return is_blank(value) ? std::string() : fare_value_text(value);
}

// The view points either into the value's own string or into scratch, so it stays valid only while
// both live and scratch is not reused.
std::string_view value_text_view(const json::Value& value, std::string& scratch) {
  if (const auto text = value.string_if()) return *text;
  scratch.clear();
  append_fare_value_text(scratch, value);
  return scratch;
}

std::string_view cell_text_view(const json::Value& row, std::string_view column, std::string& scratch) {
  const json::Value& value = cell(row, column);
  // A blank cell gives an empty view and leaves scratch untouched.
  if (is_blank(value)) return {};
  return value_text_view(value, scratch);
}

}  // namespace kesu::fares
