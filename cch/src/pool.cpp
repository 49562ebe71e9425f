// The process-wide default pool: one oneTBB arena sized by the thread cap. Changing the cap
// builds a new arena; loops already running keep the arena they started on.
#include "kesu/cch/pool.h"

#include <oneapi/tbb/info.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "kesu/cch/cpu_quota.h"

namespace kesu::cch {
namespace {

std::atomic<std::size_t> g_max_threads{0};
std::mutex g_arena_mutex;
std::shared_ptr<tbb::task_arena> g_arena;
std::size_t g_arena_threads = 0;

}  // namespace

std::size_t available_parallelism() {
  // The machine's thread count (std::thread::hardware_concurrency) would ignore both the
  // affinity mask and the quota.
  static const std::size_t threads = [] {
    const std::size_t allowed = static_cast<std::size_t>(std::max(1, tbb::info::default_concurrency()));
    const std::optional<std::size_t> quota = cgroup_cpu_limit();
    return quota ? std::min(allowed, *quota) : allowed;
  }();
  return threads;
}

void set_max_threads(std::size_t threads) { g_max_threads.store(threads, std::memory_order_relaxed); }

std::size_t max_threads() {
  const std::size_t cap = g_max_threads.load(std::memory_order_relaxed);
  return cap == 0 ? available_parallelism() : cap;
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
