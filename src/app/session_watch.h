// Session and power watch: the program stays quiet (no warning toasts, no
// notifications, no buffer restarts) while the session ends and around sleep,
// and applies the record mode again 8 s after a wake-up. The events come from
// logind on the system bus (PrepareForShutdown, PrepareForSleep) and from
// SIGTERM/SIGHUP, which end the session.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vorlek {

// The two quiet values. One process-wide instance (session_state()); tests
// make their own. Lock-free; any thread may read.
class SessionState {
 public:
  static constexpr std::uint64_t cancelled_end_quiet_ms = 5000;
  static constexpr std::uint64_t suspend_quiet_ms = 86400000;
  static constexpr std::uint64_t resume_threshold_ms = 60000;
  static constexpr std::uint64_t resume_quiet_ms = 20000;

  bool quiet(std::uint64_t now_ms) const;
  bool ending() const { return ending_.load(); }
  std::uint64_t quiet_until() const { return quiet_until_.load(); }

  // The system asks whether the session may end.
  void end_requested();
  // The end was cancelled: at least 5 s more quiet.
  void end_cancelled(std::uint64_t now_ms);
  // Going to sleep: at least 24 h of quiet (until the wake-up).
  void suspended(std::uint64_t now_ms);
  // Woke up. True (and 20 s of quiet from now) only when a suspend was seen,
  // so a second resume report of the same wake-up does nothing.
  bool resumed(std::uint64_t now_ms);

 private:
  void raise_quiet_until(std::uint64_t until_ms);
  std::atomic<std::uint64_t> quiet_until_{0};
  std::atomic<bool> ending_{false};
};

SessionState& session_state();

// True while the session ends, or sleep/wake-up quiet time lasts.
bool is_quiet_period();

// The toast rule: kinds exactly "warn" and "err" are dropped while quiet.
bool toast_dropped_when(std::string_view kind, bool quiet);
// toast_dropped_when(kind, is_quiet_period()): what show_toast asks first.
bool toast_dropped_in_quiet_period(std::string_view kind);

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
