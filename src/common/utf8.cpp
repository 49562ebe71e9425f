/*
 * Validates UTF-8 by walking lead bytes and checking each continuation byte against the range its
 * lead allows. Trimming decodes code point by code point from the start and depends on the text
 * being valid already, since decode_at checks neither bounds nor forms.
 */
#include "common/utf8.h"

#include <cstddef>
#include <cstdint>

namespace kesu {

std::string utf8_problem(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t need = 0;
    // Only the first continuation byte has a narrowed range: E0 needs A0..BF and F0 needs 90..BF,
    // so no overlong three- or four-byte form passes.
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
      // Lone continuation bytes 80..BF, the overlong leads C0 and C1, and F5..FF start no
      // sequence.
      return "invalid utf-8 sequence of 1 bytes from index " + std::to_string(i);
    }
    for (std::size_t k = 1; k <= need; ++k) {
      if (i + k >= n) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
      const unsigned char b = p[i + k];
      // k counts the bytes checked so far: for E2 41 the byte at k=1 is out of range, so the
      // message says 1 bytes from the lead's index.
      if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF)) {
        return "invalid utf-8 sequence of " + std::to_string(k) + " bytes from index " + std::to_string(i);
      }
    }
    i += need + 1;
  }
  return {};
}

namespace {

// The code point at `i` of valid UTF-8 text and its width in bytes.
std::uint32_t decode_at(std::string_view text, std::size_t i, std::size_t& width) {
  const auto b = static_cast<unsigned char>(text[i]);
  if (b < 0x80) {
    width = 1;
    return b;
  }
  width = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  // 0x7F >> width keeps the lead's payload bits: for width 3, 0x7F >> 3 = 0x0F, the low four bits
  // of an E0..EF lead.
  std::uint32_t cp = b & (0x7F >> width);
  for (std::size_t k = 1; k < width; ++k) cp = cp << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  return cp;
}

bool unicode_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

}  // namespace

std::string trim_white_space(std::string_view text) {
  std::size_t begin = text.size(), end = 0;
  for (std::size_t i = 0, width = 0; i < text.size(); i += width) {
    if (!unicode_white_space(decode_at(text, i, width))) {
      // begin is set at the first non-space character and end moves past each later one, so inner
      // spaces stay; all-space or empty text leaves begin at size and end at 0, giving an empty
      // string.
      if (begin == text.size()) begin = i;
      end = i + width;
    }
  }
  return begin >= end ? std::string() : std::string(text.substr(begin, end - begin));
}

}  // namespace kesu
