// The quiet period: while the session ends, and around sleep and wake-up, the
// program shows no warnings or notifications and restarts nothing. The
// session watch (platform) feeds it; everything else only reads it.
#pragma once

#include <atomic>
#include <cstdint>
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
// show_toast asks it with is_quiet_period().
bool toast_dropped_when(std::string_view kind, bool quiet);

}  // namespace vorlek
