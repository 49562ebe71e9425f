// The endpoint-access worker pool: at most four threads, named "kesu-endpoint-access-{i}",
// made on the first run that needs them and kept for the life of the process. No pool is
// made where it would have only one thread: the caller then runs every task itself.
//
// A run hands its tasks to the pool and waits for them; the calling thread runs the first
// task, then takes back every task that no worker has started and runs those too, so it only
// ever waits for tasks that are running. Runs may therefore nest (a task may start a run of
// its own) without deadlock. Tasks must not call Node-API: workers are not the JavaScript
// thread.
#pragma once

#include <cstddef>
#include <span>

namespace kesu::access {

// One task: a function and what it works on, both owned by the caller for the run.
struct PoolTask {
  void (*run)(void* context);
  void* context;
};

// A task that calls f() (f must outlive the run).
template <class F>
PoolTask task_of(F& f) {
  return {[](void* context) { (*static_cast<F*>(context))(); }, const_cast<void*>(static_cast<const void*>(&f))};
}

// Runs every task and returns when all have finished. When tasks throw, the first exception
// is rethrown after every task has finished (on the calling thread alone: at once).
void run_side_by_side(std::span<const PoolTask> tasks);

// Runs a() and b() side by side and returns when both have finished.
template <class A, class B>
void fork_join(A&& a, B&& b) {
  const PoolTask tasks[2] = {task_of(a), task_of(b)};
  run_side_by_side(tasks);
}

// The pool's worker threads: 0 when there is no pool. Makes the pool on first use.
std::size_t endpoint_access_workers();

// While one is alive on a thread, the runs started on that thread run all their tasks on it
// (for measurements and tests that compare with and without the pool).
class RunOnCallingThread {
 public:
  RunOnCallingThread();
  ~RunOnCallingThread();
  RunOnCallingThread(const RunOnCallingThread&) = delete;
  RunOnCallingThread& operator=(const RunOnCallingThread&) = delete;
};

}  // namespace kesu::access
