// The endpoint-access pool: one queue of waiting tasks under one lock, workers that take
// from its front, and callers that take back their own unstarted tasks before they wait.
#include "access/endpoint_access_pool.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace kesu::access {

namespace {

constexpr std::size_t kMaxWorkers = 4;

thread_local int t_on_calling_thread = 0;

class EndpointAccessPool {
 public:
  // Starts up to `workers` threads; fewer when the system refuses some.
  explicit EndpointAccessPool(std::size_t workers) {
    for (std::size_t i = 0; i < workers; ++i) {
      try {
        std::thread thread([this, i] { work(i); });
        thread.detach();  // the pool lives as long as the process
        ++workers_;
      } catch (const std::system_error&) {
        break;
      }
    }
  }

  std::size_t workers() const { return workers_; }

  void run(std::span<const PoolTask> tasks) {
    Group group{tasks.size() - 1, nullptr};
    {
      std::lock_guard lock(mutex_);
      for (std::size_t i = 1; i < tasks.size(); ++i) queue_.push_back({&tasks[i], &group});
    }
    for (std::size_t i = 1; i < tasks.size(); ++i) work_.notify_one();

    std::exception_ptr first_error = run_task(tasks[0]);
    std::vector<const PoolTask*> taken_back;
    std::unique_lock lock(mutex_);
    for (auto it = queue_.begin(); it != queue_.end();) {
      if (it->group == &group) {
        taken_back.push_back(it->task);
        it = queue_.erase(it);
      } else {
        ++it;
      }
    }
    group.pending -= taken_back.size();
    lock.unlock();
    for (const PoolTask* task : taken_back) {
      std::exception_ptr error = run_task(*task);
      if (!first_error) first_error = error;
    }
    lock.lock();
    done_.wait(lock, [&] { return group.pending == 0; });
    if (!first_error) first_error = group.error;
    lock.unlock();
    if (first_error) std::rethrow_exception(first_error);
  }

 private:
  struct Group {
    std::size_t pending;  // tasks handed to workers that have not finished
    std::exception_ptr error;
  };
  struct Waiting {
    const PoolTask* task;
    Group* group;
  };

  static std::exception_ptr run_task(const PoolTask& task) {
    try {
      task.run(task.context);
      return nullptr;
    } catch (...) {
      return std::current_exception();
    }
  }

  void work(std::size_t index) {
    // Linux keeps 15 bytes of a thread name.
    const std::string name = ("kesu-endpoint-access-" + std::to_string(index)).substr(0, 15);
    pthread_setname_np(pthread_self(), name.c_str());
    std::unique_lock lock(mutex_);
    for (;;) {
      work_.wait(lock, [&] { return !queue_.empty(); });
      const Waiting waiting = queue_.front();
      queue_.pop_front();
      lock.unlock();
      std::exception_ptr error = run_task(*waiting.task);
      lock.lock();
      if (error && !waiting.group->error) waiting.group->error = error;
      if (--waiting.group->pending == 0) done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::deque<Waiting> queue_;
  std::size_t workers_ = 0;
};

// The process-wide pool, or null when it would have one thread or none could start.
EndpointAccessPool* pool() {
  static EndpointAccessPool* const instance = []() -> EndpointAccessPool* {
    const std::size_t workers = std::min<std::size_t>(std::thread::hardware_concurrency(), kMaxWorkers);
    if (workers <= 1) return nullptr;
    auto* made = new EndpointAccessPool(workers);  // never freed: workers may outlive static destruction
    if (made->workers() > 0) return made;
    delete made;
    return nullptr;
  }();
  return instance;
}

}  // namespace

void run_side_by_side(std::span<const PoolTask> tasks) {
  if (tasks.empty()) return;
  EndpointAccessPool* const shared = tasks.size() > 1 && t_on_calling_thread == 0 ? pool() : nullptr;
  if (shared == nullptr) {
    for (const PoolTask& task : tasks) task.run(task.context);
    return;
  }
  shared->run(tasks);
}

std::size_t endpoint_access_workers() {
  EndpointAccessPool* const shared = pool();
  return shared ? shared->workers() : 0;
}

RunOnCallingThread::RunOnCallingThread() { ++t_on_calling_thread; }
RunOnCallingThread::~RunOnCallingThread() { --t_on_calling_thread; }

}  // namespace kesu::access
