// The canonical compact JSON writer (byte rules in writer.h).
#include "json/writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

namespace kesu::json {

namespace {

// 0: copy the byte; otherwise the letter of its short escape, or 'u' for \u00xx.
constexpr std::array<char, 256> kEscape = [] {
  // The table starts value-initialized, so every byte not set below maps to 0 and is copied
  // unchanged. The short-escape entries are assigned after the control-range loop, so for those
  // five control bytes they overwrite its 'u'.
  std::array<char, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 'u';
  table['\b'] = 'b';
  table['\f'] = 'f';
  table['\n'] = 'n';
  table['\r'] = 'r';
  table['\t'] = 't';
  table['"'] = '"';
  table['\\'] = '\\';
  return table;
}();

// Recursive: arrays and objects call back here for each element, so only the stack limits nesting
// depth. Members are written in the order as_object yields them; nothing here sorts them.
void append_value(std::string& out, const Value& value) {
  using Kind = Value::Kind;
  switch (value.kind()) {
    case Kind::Null: out.append("null", 4); return;
    case Kind::Boolean:
      if (value.as_bool()) {
        out.append("true", 4);
      } else {
        out.append("false", 5);
      }
      return;
    case Kind::Unsigned: append_json_integer(out, value.as_unsigned()); return;
    case Kind::Signed: append_json_integer(out, value.as_signed()); return;
    case Kind::Float: append_json_float(out, value.as_float()); return;
    case Kind::String: append_json_string(out, value.as_string()); return;
    case Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const Value& element : value.as_array()) {
        // A comma goes before every element except the first, so an empty array writes "[]" and an
        // empty object writes "{}".
        if (!first) out.push_back(',');
        first = false;
        append_value(out, element);
      }
      out.push_back(']');
      return;
    }
    case Kind::Object: {
      out.push_back('{');
      bool first = true;
      for (const Member& m : value.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        append_json_string(out, m.key);
        out.push_back(':');
        append_value(out, m.value);
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  const char* run = text.data();
  const char* end = text.data() + text.size();
  for (const char* p = run; p != end; ++p) {
    // The cast to unsigned char keeps bytes 0x80..0xFF, such as UTF-8 sequences, from indexing the
    // table with a negative value where char is signed.
    const char escape = kEscape[static_cast<unsigned char>(*p)];
    if (escape == 0) continue;
    // Flushes the run of plain bytes since the last escape in one append, instead of copying byte
    // by byte.
    out.append(run, std::size_t(p - run));
    if (escape == 'u') {
      static constexpr char kHex[] = "0123456789abcdef";
      const auto byte = static_cast<unsigned char>(*p);
      const char unicode[6] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 15]};
      out.append(unicode, 6);
    } else {
      const char short_escape[2] = {'\\', escape};
      out.append(short_escape, 2);
    }
    run = p + 1;
  }
  // Copies the tail after the last escaped byte. For a text with no escapes this is the whole
  // text.
  out.append(run, std::size_t(end - run));
  out.push_back('"');
}

std::size_t json_string_bytes(std::string_view text) {
  std::size_t bytes = 2;
  for (const char c : text) {
    const char escape = kEscape[static_cast<unsigned char>(c)];
    bytes += escape == 0 ? 1 : escape == 'u' ? 6 : 2;
  }
  return bytes;
}

void append_json_integer(std::string& out, std::uint64_t value) {
  // 24 bytes fit the longest text of either overload: 20 digits for the uint64 maximum, or a sign
  // and 19 digits for the int64 minimum.
  char buffer[24];
  auto done = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, std::size_t(done.ptr - buffer));
}

void append_json_integer(std::string& out, std::int64_t value) {
  char buffer[24];
  auto done = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, std::size_t(done.ptr - buffer));
}

void append_json_float(std::string& out, double value) {
  // NaN and the infinities are written as null. This is the only way a float argument produces a
  // non-number.
  if (!std::isfinite(value)) {
    out.append("null", 4);
    return;
  }
  // Fast path: the plain shortest form is positional whenever that is not longer than the
  // scientific one, and the exponent is then at most 15 when the integer part has at most
  // 16 digits (it is never below -5: "0.00000d" is longer than "de-06").
  char plain[32];
  auto done = std::to_chars(plain, plain + sizeof plain, value);
  const char* end = done.ptr;
  // Only text that to_chars wrote positionally (no 'e') can be reused as it is.
  if (std::memchr(plain, 'e', std::size_t(end - plain)) == nullptr) {
    const char* dot = static_cast<const char*>(std::memchr(plain, '.', std::size_t(end - plain)));
    const char* integer_end = dot ? dot : end;
    // Integer digits are counted without the sign. For example, 1e16 prints as 17 digits, so it
    // falls through to the scientific path and becomes "1e16".
    if (integer_end - plain - (plain[0] == '-') <= 16) {
      out.append(plain, std::size_t(end - plain));
      // A whole value such as 30 prints as "30". ".0" is added so it cannot read back as an
      // integer.
      if (!dot) out.append(".0", 2);
      return;
    }
  }

  // Shortest round-trip digits in scientific form: [-]d[.ddd]e(+|-)xx.
  char sci[32];
  done = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  const char* p = sci;
  const bool negative = *p == '-';
  if (negative) ++p;
  char digits[20];
  int count = 0;
  // Gathers the significant digits with the '.' dropped. A double's shortest form has at most 17
  // digits, which fits digits[20].
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[count++] = *p;
  }
  int exponent = 0;
  // Skips a '+' because from_chars accepts a leading '-' but not '+'.
  std::from_chars(p[1] == '+' ? p + 2 : p + 1, done.ptr, exponent);

  char text[48];
  char* t = text;
  if (negative) *t++ = '-';
  // Uses the same exponent window as the fast path, so values that to_chars put in scientific form
  // can still be written positionally here.
  if (exponent >= -5 && exponent <= 15) {
    if (exponent >= 0) {
      // Integer part: the first exponent + 1 digits, padded with zeros.
      for (int i = 0; i <= exponent; ++i) *t++ = i < count ? digits[i] : '0';
      *t++ = '.';
      if (count > exponent + 1) {
        for (int i = exponent + 1; i < count; ++i) *t++ = digits[i];
      } else {
        *t++ = '0';
      }
    } else {
      *t++ = '0';
      *t++ = '.';
      // Example: exponent -5 with digits "1" writes "0.", then four zeros, then "1", giving
      // "0.00001".
      for (int i = 0; i < -exponent - 1; ++i) *t++ = '0';
      for (int i = 0; i < count; ++i) *t++ = digits[i];
    }
  } else {
    *t++ = digits[0];
    if (count > 1) {
      *t++ = '.';
      for (int i = 1; i < count; ++i) *t++ = digits[i];
    }
    *t++ = 'e';
    // to_chars writes the int exponent with no '+' and no leading zeros: 16 becomes "16", -7
    // becomes "-7".
    t = std::to_chars(t, text + sizeof text, exponent).ptr;
  }
  out.append(text, std::size_t(t - text));
}

void append_json(std::string& out, const Value& value) { append_value(out, value); }

std::string write_json(const Value& value) {
  std::string out;
  append_value(out, value);
  return out;
}

}  // namespace kesu::json
