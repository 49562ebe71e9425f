// How every fare reader reads a table cell.
//
// A cell is blank when its column is absent or its value is null, false, a number equal to
// zero or the empty string; anything else (true, a non-zero number, a non-empty string, any
// array or object) is filled. The text of a value is the string itself, "" for null, and the
// canonical compact JSON text of anything else ("true", "2.5", "100.0", "[1]"); the text of a
// cell is "" when it is blank and the text of its value otherwise. Indexes and comparisons
// work on these texts byte for byte.
#pragma once

#include <string>
#include <string_view>

#include "json/value.h"

namespace kesu::fares {

bool is_blank(const json::Value& value);
inline bool is_filled(const json::Value& value) { return !is_blank(value); }

// The value under `column`, or the shared null when the row has no such column (or is not
// an object).
inline const json::Value& cell(const json::Value& row, std::string_view column) { return row[column]; }
// True when the row has the column, whatever its value (null included).
inline bool has_column(const json::Value& row, std::string_view column) { return row.contains(column); }

std::string fare_value_text(const json::Value& value);
void append_fare_value_text(std::string& out, const json::Value& value);

// The cell text of a row's column.
std::string cell_text(const json::Value& row, std::string_view column);

// The text of a value without copying when it is a string: `scratch` holds the text of
// other values.
std::string_view value_text_view(const json::Value& value, std::string& scratch);
// The same for a cell text.
std::string_view cell_text_view(const json::Value& row, std::string_view column, std::string& scratch);

}  // namespace kesu::fares
