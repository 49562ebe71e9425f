#include "common/hash_seed.h"

#include <atomic>
#include <chrono>
#include <random>

namespace kesu {

std::uint64_t random_hash_seed() {
  try {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
  } catch (...) {
    // No entropy source: any seed keeps the tables correct, only less resistant to crafted keys.
    static std::atomic<std::uint64_t> counter{0};
    const auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    return mix_hash(now, counter.fetch_add(1));
  }
}

}  // namespace kesu
