// Seeds for hash tables whose keys come from outside (paths, coordinates): drawn once per
// process, so a crafted set of keys cannot be prepared in advance to collide.
#pragma once

#include <cstdint>

namespace kesu {

// A fresh random value per call (falls back to a fixed mix when no entropy source exists).
std::uint64_t random_hash_seed();

// Mixes a 64-bit value into a well-spread hash.
inline std::uint64_t mix_hash(std::uint64_t h, std::uint64_t value) {
  h ^= value + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  h *= 0xBF58476D1CE4E5B9ull;
  return h ^ (h >> 31);
}

}  // namespace kesu
