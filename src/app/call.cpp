/*
 * Takes a page's `call` invoke, checks its envelope, and runs the dispatcher as a worker-pool job
 * whose result goes straight to the answer callback. Separately it records whether any call has
 * arrived, holding queued callbacks until the first one and then posting them to the main loop.
 */
#include "app/call.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <vector>

#ifdef VORLEK_TESTING
#include <unistd.h>
#endif

#include "core/dispatch.h"
#include "core/worker_pool.h"
#include "platform/shell.h"

namespace vorlek {

bool invoke_call_command_with(const std::string& command, const json& payload, CallAnswer answer,
                              CallDispatcher dispatcher, WorkerPool& pool) {
  if (command != "call") return false;
  if (!payload.is_object() || !payload.contains("ch") || !payload["ch"].is_string() || !payload.contains("args") ||
      !payload["args"].is_array()) {
    answer(Err{kBadCallEnvelope});
    return true;
  }
  // The channel, args, answer and dispatcher are captured into the job, so it needs nothing from
  // the payload or the caller after this returns.
  pool.submit([channel = payload["ch"].get<std::string>(), args = payload["args"], answer = std::move(answer),
               dispatcher = std::move(dispatcher)] {
    // An exception of an unknown type leaves this default error text, so the answer is still sent
    // exactly once.
    Result<json> outcome = Err{"Taak mislukt"};
    try {
      outcome = dispatcher(channel, args);
    } catch (const std::exception& e) {
      outcome = Err{std::string("Taak mislukt: ") + e.what()};
    } catch (...) {
    }
    answer(std::move(outcome));
  });
  return true;
}

namespace {
std::mutex g_first_call_mu;
std::atomic<bool> g_call_arrived{false};  // written under the lock
std::vector<std::function<void()>> g_first_call_waiters;

void note_call_arrived() {
  // Fast path without the lock; the flag is checked again under the lock because two first calls
  // can race to this point.
  if (g_call_arrived.load(std::memory_order_acquire)) return;  // every call after the first
  std::vector<std::function<void()>> waiters;
  {
    std::lock_guard<std::mutex> g(g_first_call_mu);
    if (g_call_arrived) return;
    g_call_arrived = true;
    waiters.swap(g_first_call_waiters);
  }
  // Waiters are posted to the main loop only after the lock is released.
  for (auto& fn : waiters) platform::run_on_main(std::move(fn));
}
}  // namespace

void when_first_call_arrives(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> g(g_first_call_mu);
    // Checking and queueing under the same lock that note_call_arrived uses means a callback is
    // either swapped out there or run here, never dropped in between.
    if (!g_call_arrived) {
      g_first_call_waiters.push_back(std::move(fn));
      return;
    }
  }
  platform::run_on_main(std::move(fn));
}

bool invoke_call_command(const std::string& command, const json& payload, CallAnswer answer) {
  note_call_arrived();
#ifdef VORLEK_TESTING
  // For bench/startup: the moment the first call of a page is answered.
  answer = [inner = std::move(answer)](Result<json> outcome) {
    static std::atomic<bool> first{true};
    inner(std::move(outcome));
    if (first.exchange(false)) {
      static const char line[] = "[test] first call answered\n";
      ssize_t ignored = ::write(STDERR_FILENO, line, sizeof line - 1);
      (void)ignored;
    }
  };
#endif
  return invoke_call_command_with(
      command, payload, std::move(answer),
      [](const std::string& channel, const json& args) { return dispatch_ipc_call(channel, args); },
      WorkerPool::calls());
}

}  // namespace vorlek
