/*
 * Exercises the process-wide fork-join pool: many threads at once each drive a deep tree of nested
 * fork_join calls, run_side_by_side must stay within the workers plus the caller and name its
 * workers, and a throwing task's exception reaches the caller only after its sibling ran. A live
 * RunOnCallingThread keeps both halves, nested ones included, on the calling thread.
 */
#include "access/endpoint_access_pool.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <numeric>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kesu::access {
namespace {

// Sums [begin, end) by halving down to single elements: a deep tree of nested runs.
std::uint64_t nested_sum(std::uint64_t begin, std::uint64_t end) {
  // Every call gets at least one element, since middle lies strictly inside any range of two or
  // more; the leaves return their own index.
  if (end - begin == 1) return begin;
  const std::uint64_t middle = begin + (end - begin) / 2;
  std::uint64_t left = 0, right = 0;
  fork_join([&] { left = nested_sum(begin, middle); }, [&] { right = nested_sum(middle, end); });
  return left + right;
}

TEST(EndpointAccessPool, NestedRunsFinishFromManyCallers) {
  // Several threads at once, each running a tree of 4095 nested fork-joins.
  std::vector<std::thread> callers;
  std::atomic<int> correct = 0;
  for (int c = 0; c < 6; ++c) {
    callers.emplace_back([&] {
      // 0 + 1 + ... + 4095 = 8386560, and six callers of five rounds each make the 30 checked
      // below.
      for (int round = 0; round < 5; ++round) correct += nested_sum(0, 4096) == 4096ull * 4095 / 2;
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(correct, 30);
}

TEST(EndpointAccessPool, ThreadsAreFewAndNamed) {
  const std::size_t workers = endpoint_access_workers();
  EXPECT_LE(workers, 4u);
  // hardware_concurrency may return 0 when it cannot tell, which also counts as no workers.
  EXPECT_EQ(workers == 0, std::thread::hardware_concurrency() <= 1);

  std::mutex mutex;
  std::set<std::string> names;
  std::set<std::thread::id> threads;
  std::vector<PoolTask> tasks;
  std::vector<std::function<void()>> bodies(64, [&] {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::lock_guard lock(mutex);
    names.insert(name);
    threads.insert(std::this_thread::get_id());
  });
  for (auto& body : bodies) tasks.push_back(task_of(body));
  run_side_by_side(tasks);
  // The caller runs tasks too, so its own name is dropped before every remaining name must be the
  // cut worker name.
  names.erase([] {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return std::string(name);
  }());
  EXPECT_LE(threads.size(), workers + 1);
  for (const std::string& name : names) EXPECT_EQ(name, "kesu-endpoint-a");
}

TEST(EndpointAccessPool, FailuresReachTheCallerAfterEveryTaskRan) {
  std::atomic<int> ran = 0;
  const auto failing = [&] {
    ++ran;
    throw std::runtime_error("task failed");
  };
  for (int round = 0; round < 20; ++round) {
    ran = 0;
    EXPECT_THROW(fork_join([&] { ++ran; }, failing), std::runtime_error);
    EXPECT_EQ(ran, 2);
  }
  {
    RunOnCallingThread on_this_thread;
    const auto caller = std::this_thread::get_id();
    bool elsewhere = false;
    fork_join([&] { elsewhere |= std::this_thread::get_id() != caller; }, [&] { elsewhere |= std::this_thread::get_id() != caller; });
    EXPECT_FALSE(elsewhere);
    EXPECT_EQ(nested_sum(0, 256), 256u * 255 / 2);
  }
}

}  // namespace
}  // namespace kesu::access
