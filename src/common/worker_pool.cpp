/*
 * Runs fork-joins on a fixed set of threads. run puts a shared Job on the State's queue and wakes
 * the workers; each worker takes the front job and claims task indices from its atomic counter,
 * and the job is dropped from the queue once every index is claimed. The caller blocks until the
 * finished count reaches the task count, then rethrows the first exception captured. The
 * process-wide pool is built once and never freed.
 */
#include "common/worker_pool.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/thread_name.h"
#include "kesu/cch/pool.h"

namespace kesu {

// One fork-join: tasks are claimed by index, by the workers and by a waiting worker caller.
struct WorkerPool::Job {
  // The span is not copied: the caller's tasks must outlive the job, which run ensures by waiting
  // before it returns.
  explicit Job(std::span<const std::function<void()>> list) : tasks(list) {}

  // Claims and runs tasks until none is left unclaimed.
  void help() {
    // fetch_add gives each index to exactly one thread; a claim past the end only ends the loop.
    for (std::size_t i; (i = next.fetch_add(1)) < tasks.size();) run(i);
  }
  bool exhausted() const { return next.load() >= tasks.size(); }
  void run(std::size_t i) {
    try {
      tasks[i]();
    } catch (...) {
      std::lock_guard lock(mutex);
      // Only the first exception is kept; later tasks still run and still count as finished.
      if (!error) error = std::current_exception();
    }
    std::lock_guard lock(mutex);
    // finished changes under the mutex, so wait's predicate and this notify cannot miss each
    // other.
    if (++finished == tasks.size()) done.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return finished == tasks.size(); });
  }

  std::span<const std::function<void()>> tasks;
  std::atomic<std::size_t> next{0};
  std::mutex mutex;
  std::condition_variable done;
  std::size_t finished = 0;
  std::exception_ptr error;
};

struct WorkerPool::State {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::shared_ptr<Job>> queue;
  std::vector<std::thread> threads;
  std::condition_variable ready;
  std::size_t started = 0;  // workers that have named themselves
  bool stopping = false;
};

namespace {
thread_local const WorkerPool* t_pool = nullptr;  // the pool whose worker this thread is
}

WorkerPool::WorkerPool(std::size_t workers) : state_(new State()) {
  try {
    for (std::size_t index = 0; index < workers; ++index) {
      state_->threads.emplace_back([this, index] {
        // t_pool lets run tell a call made on this pool's worker from one made outside it.
        t_pool = this;
        name_current_thread(endpoint_access_thread_name(index));
        State& s = *state_;
        {
          std::lock_guard lock(s.mutex);
          ++s.started;
        }
        s.ready.notify_all();
        for (;;) {
          std::shared_ptr<Job> job;
          {
            std::unique_lock lock(s.mutex);
            s.wake.wait(lock, [&] { return s.stopping || !s.queue.empty(); });
            // Stopping ends a worker only once the queue is empty, so jobs queued earlier are
            // still served.
            if (s.queue.empty()) return;  // stopping
            job = s.queue.front();
            // A job with every index claimed is popped by the first worker that sees it; its
            // remaining tasks finish on the threads that claimed them.
            if (job->exhausted()) {
              s.queue.pop_front();
              continue;
            }
          }
          // help runs outside the lock so several workers can work on the same job at once.
          job->help();
        }
      });
    }
  } catch (...) {
    // A thread that cannot start throws from emplace_back; stop joins those already running and
    // frees the state before the exception leaves.
    stop(state_);
    throw;
  }
  // The pool exists once every worker runs under its name.
  std::unique_lock lock(state_->mutex);
  state_->ready.wait(lock, [&] { return state_->started == workers; });
}

WorkerPool::~WorkerPool() { stop(state_); }

void WorkerPool::stop(State* state) {
  {
    std::lock_guard lock(state->mutex);
    state->stopping = true;
  }
  state->wake.notify_all();
  for (std::thread& t : state->threads) t.join();
  // Deleted only after every join, when no worker can still touch the state.
  delete state;
}

std::size_t WorkerPool::worker_count() const { return state_->threads.size(); }

bool WorkerPool::on_worker_thread() const { return t_pool == this; }

void WorkerPool::run(std::span<const std::function<void()>> tasks) {
  if (tasks.empty()) return;
  auto job = std::make_shared<Job>(tasks);
  {
    std::lock_guard lock(state_->mutex);
    state_->queue.push_back(job);
  }
  state_->wake.notify_all();
  if (on_worker_thread()) {
    job->help();  // a worker never waits for tasks that nobody has claimed
  }
  job->wait();
  if (job->error) std::rethrow_exception(job->error);
}

std::size_t endpoint_access_worker_count(std::size_t available) {
  // One available thread gives none, so tasks run inline; two give 2 workers, sixteen give 4.
  return available <= 1 ? 0 : std::min(available, kMaxEndpointAccessWorkers);
}

std::string endpoint_access_thread_name(std::size_t index) {
  return "kesu-endpoint-access-" + std::to_string(index);
}

WorkerPool* endpoint_access_pool() {
  // A function-local static is built once even under concurrent first calls, and a failed build
  // stays null for the process.
  static WorkerPool* const pool = []() -> WorkerPool* {
    const std::size_t workers = endpoint_access_worker_count(cch::available_parallelism());
    if (workers == 0) return nullptr;
    try {
      return new WorkerPool(workers);  // lives until the process ends
    } catch (...) {
      return nullptr;
    }
  }();
  return pool;
}

void run_side_by_side(std::span<const std::function<void()>> tasks) {
  if (WorkerPool* pool = endpoint_access_pool()) {
    pool->run(tasks);
    return;
  }
  // The inline path keeps the pool's contract: every task runs, and the first exception is
  // rethrown after the last task.
  std::exception_ptr error;
  for (const auto& task : tasks) {
    try {
      task();
    } catch (...) {
      if (!error) error = std::current_exception();
    }
  }
  if (error) std::rethrow_exception(error);
}

}  // namespace kesu
