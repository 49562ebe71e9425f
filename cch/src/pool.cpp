// The process-wide default pool: one oneTBB arena sized by the thread cap. Changing the cap
// builds a new arena; loops already running keep the arena they started on.
#include "kesu/cch/pool.h"

#include <atomic>
#include <mutex>
#include <thread>

namespace kesu::cch {
namespace {

std::atomic<std::size_t> g_max_threads{0};
std::mutex g_arena_mutex;
std::shared_ptr<tbb::task_arena> g_arena;
std::size_t g_arena_threads = 0;

}  // namespace

void set_max_threads(std::size_t threads) { g_max_threads.store(threads, std::memory_order_relaxed); }

std::size_t max_threads() {
  std::size_t cap = g_max_threads.load(std::memory_order_relaxed);
  if (cap == 0) {
    cap = std::thread::hardware_concurrency();
  }
  return cap == 0 ? 1 : cap;
}

namespace detail {

std::shared_ptr<tbb::task_arena> pool_arena() {
  const std::size_t threads = max_threads();
  if (threads <= 1) {
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(g_arena_mutex);
  if (!g_arena || g_arena_threads != threads) {
    auto arena = std::make_shared<tbb::task_arena>(static_cast<int>(threads));
    arena->initialize();
    g_arena = std::move(arena);
    g_arena_threads = threads;
  }
  return g_arena;
}

}  // namespace detail
}  // namespace kesu::cch
