// Hash maps keyed by text that can be searched with a string_view, and keys made of several
// texts that cannot collide: each part is written with its length before it, so ("a\0b", "c")
// and ("a", "b\0c") stay two keys whatever bytes the parts hold.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kesu::fares {

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

// Appends one part of a composite key.
inline void append_key_part(std::string& key, std::string_view part) {
  const std::uint64_t length = part.size();
  key.append(reinterpret_cast<const char*>(&length), sizeof length);
  key.append(part);
}

inline std::string composite_key(std::initializer_list<std::string_view> parts) {
  std::string key;
  for (std::string_view part : parts) append_key_part(key, part);
  return key;
}

}  // namespace kesu::fares
