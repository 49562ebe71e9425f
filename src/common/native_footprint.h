// What the native object behind a JavaScript instance holds in memory, so that the module
// frame can tell the engine (a host that drops kernels gets them collected only if the engine
// sees what they cost). Bytes that only this object holds are its own. Bytes it holds in
// common with other objects (a mapped file or a loaded graph that a registry shares between
// kernels) are listed per shared part, keyed by the part's address, so that each part counts
// once while any object holds it, however many do. Borrowed typed arrays are the engine's own
// memory and count nowhere.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kesu {

struct SharedBytes {
  const void* key = nullptr;
  std::uint64_t bytes = 0;
};

struct NativeFootprint {
  static constexpr std::size_t kMaxShared = 8;

  std::uint64_t own = 0;
  std::array<SharedBytes, kMaxShared> shared{};
  std::size_t shared_count = 0;

  // Lists a shared part once: a null key adds nothing, a key already listed keeps its first
  // figure. A part beyond the list's room counts as this object's own.
  void add_shared(const void* key, std::uint64_t bytes) {
    if (key == nullptr) return;
    for (std::size_t i = 0; i < shared_count; ++i) {
      if (shared[i].key == key) return;
    }
    if (shared_count == kMaxShared) {
      own += bytes;
      return;
    }
    shared[shared_count++] = {key, bytes};
  }

  std::span<const SharedBytes> shared_parts() const { return {shared.data(), shared_count}; }
};

}  // namespace kesu
