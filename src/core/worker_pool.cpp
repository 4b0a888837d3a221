#include "core/worker_pool.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <thread>

#include "core/log.h"

namespace vorlek {

WorkerPool::WorkerPool(std::chrono::milliseconds idle_timeout) : idle_timeout_(idle_timeout) {}

WorkerPool::~WorkerPool() {
  std::unique_lock<std::mutex> lock(mu_);
  stopping_ = true;
  cv_.notify_all();
  gone_.wait(lock, [this] { return workers_ == 0; });
}

void WorkerPool::submit(std::function<void()> job) {
  std::unique_lock<std::mutex> lock(mu_);
  jobs_.push_back(std::move(job));
  if (idle_ >= jobs_.size()) {
    cv_.notify_one();
    return;
  }
  ++workers_;
  lock.unlock();
  try {
    std::thread([this] { work(); }).detach();
  } catch (const std::system_error& e) {
    lock.lock();
    --workers_;
    if (workers_ == 0) {
      std::fprintf(stderr, "Vorlek: geen werkthread: %s\n", e.what());
      std::abort();
    }
    // The running workers take the job when they are free.
    log_warn("[pool] extra werkthread niet gestart: {}", e.what());
  }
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
  gone_.notify_all();
}

void start_detached_thread(std::function<void()> body) {
  try {
    std::thread([body = std::move(body)] {
      try {
        body();
      } catch (const std::exception& e) {
        log_warn("[thread] beeindigd door een fout: {}", e.what());
      } catch (...) {
      }
    }).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "Vorlek: thread niet gestart: %s\n", e.what());
    std::abort();
  }
}

WorkerPool& WorkerPool::calls() {
  static WorkerPool* pool = new WorkerPool();  // never destroyed: workers may outlive main()
  return *pool;
}

}  // namespace vorlek
