// Session and power watch: the program stays quiet (no warning toasts, no
// notifications, no buffer restarts) while the session ends and around sleep,
// and applies the record mode again 8 s after a wake-up. The events come from
// logind on the system bus (PrepareForShutdown, PrepareForSleep) and from
// SIGTERM/SIGHUP, which end the session.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/session_state.h"

namespace vorlek {

// Set-up: the callback run 8 s after a wake-up (on_record_mode). Kept only
// when the slot is still empty.
void set_resume_callback(std::function<void()> callback);

// Set-up: starts the watch for the life of the process. Without a system bus
// (or without logind on it) only SIGTERM/SIGHUP are watched; that is logged.
void start_session_watch();

// One running watch: listens on the given bus (empty: the system bus) and
// for SIGTERM/SIGHUP, and applies what it hears to `state`. Ending the
// session ends the process with exit code 0. Stops when destroyed. Used by
// start_session_watch; tests run their own with a private bus and state.
struct SessionWatchOptions {
  std::string bus_address;  // empty: the system bus
  std::chrono::milliseconds resume_delay{8000};
  bool watch_signals = true;
};
class SessionWatch {
 public:
  SessionWatch(SessionState& state, std::function<void()> on_resume, SessionWatchOptions options);
  ~SessionWatch();
  SessionWatch(const SessionWatch&) = delete;
  SessionWatch& operator=(const SessionWatch&) = delete;
  // Waits until set-up is done (signal handlers in place, the bus tried);
  // true when the bus is connected and the subscriptions are in place.
  bool wait_connected(std::chrono::milliseconds timeout);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vorlek
