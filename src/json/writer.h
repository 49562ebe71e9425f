// The canonical compact JSON writer. Its bytes are part of the public contract (query
// fingerprints are SHA-256 digests of them, fare cell texts are made of them), so every
// rule below is fixed:
//
// - No whitespace. Object members in ascending byte order of their keys (the value model
//   keeps them so); array elements in order.
// - null, true, false. Integers in plain decimal ("-12", "18446744073709551615").
// - Floats: the shortest digits that read back to the same double (std::to_chars), written
//   positionally when the decimal exponent e (the value is d.ddd x 10^e) is in -5..15, always
//   with a fraction ("30.0", "0.1", "0.00001", "-0.0", "9007199254740992.0"); otherwise as
//   d[.ddd]e[-]x with no '+' and no leading zeros in the exponent ("1e300", "1e-7",
//   "1.5e16", "1.8446744073709552e19"). A float never reads back as an integer. A value that
//   is not finite (never produced by the reader) is written as null.
// - Strings: '"' and '\' escaped as \" and \\, the bytes 0x08 0x0C 0x0A 0x0D 0x09 as \b \f \n
//   \r \t, every other byte below 0x20 as \u00xx with lower-case hex digits; every other byte
//   (DEL, '/', UTF-8 sequences) is copied unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "json/value.h"

namespace kesu::json {

// The compact text of a value.
std::string write_json(const Value& value);
// Appends the compact text of a value.
void append_json(std::string& out, const Value& value);

// The pieces of the writer, for texts that embed JSON values.
void append_json_string(std::string& out, std::string_view text);
// The bytes append_json_string writes for `text`, its quotes and escapes included: a text may be
// measured against a bound before it is written (a control byte takes six).
std::size_t json_string_bytes(std::string_view text);
void append_json_float(std::string& out, double value);
void append_json_integer(std::string& out, std::uint64_t value);
void append_json_integer(std::string& out, std::int64_t value);

}  // namespace kesu::json
