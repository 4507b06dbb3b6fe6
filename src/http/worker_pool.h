// The threads on which the server runs its handlers.

#ifndef OSTRIVANE_HTTP_WORKER_POOL_H_
#define OSTRIVANE_HTTP_WORKER_POOL_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace ostrivane::http {

// A fixed number of threads running submitted tasks in submission order. Thread-safe.
// The destructor lets running tasks finish, drops the tasks not yet started and joins.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task`. A task must not throw.
  void submit(std::function<void()> task);
  // Tasks queued or running.
  std::size_t pending() const;

 private:
  void work();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::size_t running_ = 0;
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace ostrivane::http

#endif  // OSTRIVANE_HTTP_WORKER_POOL_H_
