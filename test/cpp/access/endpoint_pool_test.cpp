// The endpoint-access pool: every task runs once, nested fork-joins finish even when every
// worker waits inside one, failures come back after all tasks ended, and workers carry their
// names. And the endpoint cache budget read from its setting.
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "access/endpoint_cache.h"
#include "common/thread_name.h"
#include "common/worker_pool.h"
#include "kesu/cch/pool.h"

namespace kesu::access {
namespace {

// Zero or one available thread gives no workers, two to four give one worker each, and anything
// above four is capped at four.
TEST(EndpointPool, WorkerCountFollowsTheAvailableThreads) {
  const std::pair<std::size_t, std::size_t> cases[] = {{0, 0}, {1, 0}, {2, 2}, {3, 3}, {4, 4}, {8, 4}, {64, 4}};
  for (const auto& [available, workers] : cases) EXPECT_EQ(endpoint_access_worker_count(available), workers);
  EXPECT_GE(cch::available_parallelism(), 1u);
  // Linux keeps at most 15 bytes of a thread name, so the 22-byte name is cut to its first 15.
  EXPECT_EQ(endpoint_access_thread_name(3), "kesu-endpoint-access-3");
  EXPECT_EQ(thread_name_cut(endpoint_access_thread_name(3)), "kesu-endpoint-a");
  EXPECT_EQ(thread_name_cut("kesu-street-prefetch"), "kesu-street-pre");
  EXPECT_EQ(thread_name_cut("short"), "short");
  // Fifteen bytes would end inside the two-byte last character, so the cut backs off to fourteen
  // rather than leave half a UTF-8 sequence.
  EXPECT_EQ(thread_name_cut("abcdefghijklmn\xC3\xA9"), "abcdefghijklmn") << "no character is split";
}

// Collects each thread's name from its comm file under /proc/self/task; without /proc the list
// comes back empty.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return names;
  while (dirent* entry = ::readdir(dir)) {
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name)) names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

TEST(EndpointPool, RunsEveryTaskOnceAndNamesItsWorkers) {
  // Three workers; the test thread itself is not one of them, as on_worker_thread confirms.
  WorkerPool pool(3);
  EXPECT_EQ(pool.worker_count(), 3u);
  EXPECT_FALSE(pool.on_worker_thread());
  std::vector<std::atomic<int>> runs(100);
  std::vector<std::function<void()>> tasks;
  for (std::size_t i = 0; i < runs.size(); ++i) tasks.push_back([&, i] { ++runs[i]; });
  pool.run(tasks);
  for (const auto& r : runs) EXPECT_EQ(r.load(), 1);
  // An empty task list must return without blocking.
  pool.run({});
  const auto names = thread_names();
  // At least three, since other threads in the process may carry the same cut name.
  EXPECT_GE(std::count(names.begin(), names.end(), "kesu-endpoint-a"), 3);
}

TEST(EndpointPool, NestedForkJoinsFinishWhenEveryWorkerWaits) {
  WorkerPool pool(2);
  std::atomic<int> leaves{0};
  std::atomic<bool> on_worker{true};
  // Two outer tasks occupy both workers; each forks three inner tasks, which forks again.
  std::function<void(int)> fork = [&](int depth) {
    if (depth == 0) {
      ++leaves;
      return;
    }
    // Depth 3 runs on the test thread, so only the deeper levels are checked for running on a
    // worker.
    if (depth < 3) on_worker = on_worker && pool.on_worker_thread();
    // Depth 3 forks two tasks, and depths 2 and 1 fork three each: 2 * 3 * 3 = 18 leaves.
    std::vector<std::function<void()>> inner(depth == 3 ? 2 : 3, [&, depth] { fork(depth - 1); });
    pool.run(inner);
  };
  // With both workers busy in the outer tasks, this returns only if a run called from a worker
  // still makes progress while every worker waits.
  fork(3);
  EXPECT_EQ(leaves.load(), 2 * 3 * 3);
  EXPECT_TRUE(on_worker.load()) << "nested levels ran on workers";
}

TEST(EndpointPool, TheFirstFailureIsRethrownAfterAllTasksFinished) {
  WorkerPool pool(2);
  std::atomic<int> finished{0};
  std::vector<std::function<void()>> tasks;
  for (int i = 0; i < 6; ++i) {
    tasks.push_back([&, i] {
      ++finished;
      if (i % 2 == 1) throw std::runtime_error("task failed");
    });
  }
  // Three of the six tasks throw; run still lets all six finish before one failure is rethrown.
  EXPECT_THROW(pool.run(tasks), std::runtime_error);
  EXPECT_EQ(finished.load(), 6);
  // The process-wide pool, or the calling thread when there is none, gives the same outcome.
  int a = 0, b = 0;
  // fork_join here goes to the process-wide pool, or to this thread when the pool has no workers.
  fork_join([&] { a = 1; }, [&] { b = 2; });
  EXPECT_EQ(a + b, 3);
  EXPECT_THROW(fork_join([] {}, [] { throw std::logic_error("no"); }), std::logic_error);
}

TEST(EndpointCacheBudget, ReadsAPlainDecimalCappedAt256MiB) {
  // Only an optional single '+' followed by digits is read; a trailing space, '-', an exponent, an
  // empty or bare or doubled '+', a non-ASCII byte or an absent setting fall back to the default.
  // Values up to 2^64 - 1 that exceed the cap clamp to it, while one past that overflows and falls
  // back to the default. Leading zeros are accepted and 0 is kept.
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"+1048576", 1048576},
      {"1048576 ", kDefaultEndpointCacheBytes},
      {"-1", kDefaultEndpointCacheBytes},
      {"", kDefaultEndpointCacheBytes},
      {"+", kDefaultEndpointCacheBytes},
      {"1e6", kDefaultEndpointCacheBytes},
      {"999999999999", kMaxEndpointCacheBytes},
      {"000123", 123},
      {"++5", kDefaultEndpointCacheBytes},
      {"0", 0},
      {"18446744073709551615", kMaxEndpointCacheBytes},
      {"18446744073709551616", kDefaultEndpointCacheBytes},
      {"\xFF", kDefaultEndpointCacheBytes},
      {nullptr, kDefaultEndpointCacheBytes},
  };
  for (const auto& [setting, budget] : cases) {
    EXPECT_EQ(endpoint_cache_budget_from(setting), budget) << (setting ? setting : "(absent)");
  }
  // The process-wide budget must give the same value on every read.
  EXPECT_EQ(endpoint_cache_max_bytes(), endpoint_cache_max_bytes());
}

}  // namespace
}  // namespace kesu::access
