/*
 * Runs jobs on the threads of the "pool" group. submit queues a job and either wakes an idle
 * worker or starts a new one. Each worker drains the queue until it sits idle for idle_timeout_ or
 * the pool stops. mu_ guards the queue, workers_, idle_ and stopping_.
 */
#include "core/worker_pool.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "core/log.h"

namespace vorlek {

WorkerPool::WorkerPool(std::chrono::milliseconds idle_timeout) : idle_timeout_(idle_timeout), threads_("pool") {
  threads_.on_stop([this] {
    std::lock_guard<std::mutex> g(mu_);
    stopping_ = true;
    cv_.notify_all();
  });
}

WorkerPool::~WorkerPool() {
  threads_.request_stop();
  threads_.join_until(ThreadGroup::Clock::time_point::max());
}

void WorkerPool::submit(std::function<void()> job) {
  std::unique_lock<std::mutex> lock(mu_);
  if (stopping_) return;
  jobs_.push_back(std::move(job));
  // When the idle workers already cover every queued job, no thread is started: with 2 idle and 2
  // jobs queued, one idle worker is woken.
  if (idle_ >= jobs_.size()) {
    cv_.notify_one();
    return;
  }
  ++workers_;
  lock.unlock();
  if (threads_.try_start([this] { work(); })) return;
  lock.lock();
  --workers_;
  if (workers_ == 0) {
    std::fprintf(stderr, "Vorlek: geen werkthread\n");
    std::abort();
  }
  // The running workers take the job when they are free.
  log_warn("[pool] extra werkthread niet gestart");
}

std::size_t WorkerPool::worker_count() const {
  std::lock_guard<std::mutex> g(mu_);
  return workers_;
}

void WorkerPool::work() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (jobs_.empty()) {
      ++idle_;
      const bool got = cv_.wait_for(lock, idle_timeout_, [this] { return !jobs_.empty() || stopping_; });
      --idle_;
      // A timeout, or a stop with the queue empty, ends the worker; a stop with jobs still queued
      // runs them first.
      if (!got || jobs_.empty()) break;
    }
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      log_warn("[pool] taak mislukt: {}", e.what());
    } catch (...) {
      log_warn("[pool] taak mislukt");
    }
    job = nullptr;  // drop captured state before taking the lock again
    lock.lock();
  }
  --workers_;
}

WorkerPool& WorkerPool::calls() {
  static WorkerPool* pool = new WorkerPool();  // never destroyed: quitting stops and joins its workers
  return *pool;
}

}  // namespace vorlek
