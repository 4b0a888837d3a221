#include "app/call.h"

#include <exception>

#ifdef VORLEK_TESTING
#include <unistd.h>

#include <atomic>
#endif

#include "app/dispatch.h"
#include "app/worker_pool.h"

namespace vorlek {

bool invoke_call_command_with(const std::string& command, const json& payload, CallAnswer answer,
                              CallDispatcher dispatcher, WorkerPool& pool) {
  if (command != "call") return false;
  if (!payload.is_object() || !payload.contains("ch") || !payload["ch"].is_string() || !payload.contains("args") ||
      !payload["args"].is_array()) {
    answer(Err{kBadCallEnvelope});
    return true;
  }
  pool.submit([channel = payload["ch"].get<std::string>(), args = payload["args"], answer = std::move(answer),
               dispatcher = std::move(dispatcher)] {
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

bool invoke_call_command(const std::string& command, const json& payload, CallAnswer answer) {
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
