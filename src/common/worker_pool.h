// The endpoint-access worker pool: at most four named threads, made on the first use in the
// process, on which independent pieces of one call run side by side (the origin and the
// destination of an endpoint query, the two loads of a prepared kernel, the parallel steps of
// other subsystems). A caller hands its tasks over and waits for all of them; a caller that is
// itself a worker runs its own tasks too while it waits, so nested fork-joins never deadlock.
// With a single available thread there is no pool and every task runs on the calling thread.
// Tasks run outside the JavaScript thread: they must never call Node-API.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <utility>

namespace kesu {

inline constexpr std::size_t kMaxEndpointAccessWorkers = 4;

class WorkerPool;

// The process-wide pool, built on the first call; null when the process has one available
// thread or a worker could not be started (that outcome holds for the rest of the process).
WorkerPool* endpoint_access_pool();

// Workers for `available` threads (cch::available_parallelism: the CPUs the process may use):
// none for one thread, else at most four. (The process-wide default pool reads no worker-count
// setting, so none lowers this count either.)
std::size_t endpoint_access_worker_count(std::size_t available);

// "kesu-endpoint-access-{index}" (the system keeps its first 15 bytes).
std::string endpoint_access_thread_name(std::size_t index);

// Runs every task and returns when all have finished: on the pool when there is one, else one
// after the other on the calling thread. If tasks throw, the first exception is rethrown after
// all of them finished.
void run_side_by_side(std::span<const std::function<void()>> tasks);

// Two or more callables side by side, as run_side_by_side.
template <class... Tasks>
void fork_join(Tasks&&... tasks) {
  const std::function<void()> list[] = {std::function<void()>(std::ref(tasks))...};
  run_side_by_side(list);
}

class WorkerPool {
 public:
  // Starts `workers` threads named by endpoint_access_thread_name; throws std::system_error
  // when one cannot be started (the ones started are stopped again).
  explicit WorkerPool(std::size_t workers);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  std::size_t worker_count() const;
  // True on one of this pool's workers.
  bool on_worker_thread() const;
  void run(std::span<const std::function<void()>> tasks);

 private:
  struct Job;
  struct State;
  static void stop(State* state);  // stops and joins the workers, frees the state
  State* state_;
};

}  // namespace kesu
