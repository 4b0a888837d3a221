// An elastic pool of blocking workers for the pages' calls. A handler may hold
// its worker for minutes (dialogs, renders, uploads), so a fixed small pool
// would starve short calls: a job that finds no idle worker gets a new one,
// and a worker left idle for a while ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "core/thread_group.h"

namespace vorlek {

class WorkerPool {
 public:
  explicit WorkerPool(std::chrono::milliseconds idle_timeout = std::chrono::seconds(30));
  // Waits until the running jobs have finished and every worker has ended.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `job` on a worker; never waits for it. A job that throws ends only
  // itself (logged). A worker that cannot be started while none is running
  // stops the process. Once the pool's group is stopped (quitting), new jobs
  // are dropped unrun and idle workers end.
  void submit(std::function<void()> job);

  std::size_t worker_count() const;

  // The process-wide pool of the page calls; lives until the process ends.
  static WorkerPool& calls();

 private:
  void work();

  const std::chrono::milliseconds idle_timeout_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::size_t workers_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  ThreadGroup threads_;  // last: its threads are joined before the rest goes
};

}  // namespace vorlek
