#include "kesu/cch/pool.h"

#include <atomic>
#include <thread>

namespace kesu::cch {
namespace {
std::atomic<std::size_t> g_max_threads{0};
}

void set_max_threads(std::size_t threads) { g_max_threads.store(threads, std::memory_order_relaxed); }

std::size_t max_threads() {
  std::size_t cap = g_max_threads.load(std::memory_order_relaxed);
  if (cap == 0) {
    cap = std::thread::hardware_concurrency();
  }
  return cap == 0 ? 1 : cap;
}

}  // namespace kesu::cch
