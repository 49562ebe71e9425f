// The JSON reader: RFC 8259 text into the value model.
//
// - Numbers: an integer literal that fits 64 bits is an integer (Unsigned when
//   non-negative, Signed when negative; "-0" is the integer 0); a literal with a fraction or
//   an exponent, or an integer beyond 64 bits, is a Float. A literal whose value overflows a
//   double is an error.
// - Objects: members are kept in ascending byte order of their keys; of a key written
//   more than once the last value wins.
// - Strings must be valid UTF-8 and their \u escapes well-formed surrogate pairs.
// - Only whitespace may surround the value: a byte order mark before it, or a NUL anywhere,
//   is refused like any other stray character. Arrays and objects may nest at most
//   kMaxJsonDepth deep, so nothing that walks a value recursively can exhaust the stack.
//
// An error is a GenericFailure whose message names the line and column, as in
// "parse error at line 1, column 4: syntax error while parsing value - unexpected ']'; ...".
#pragma once

#include <cstddef>
#include <string_view>

#include "common/call_error.h"
#include "json/value.h"

namespace kesu::json {

inline constexpr std::size_t kMaxJsonDepth = 512;

Result<Value> read_json(std::string_view text);

}  // namespace kesu::json
