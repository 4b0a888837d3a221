/*
 * Keeps the quiet window as two atomics: a flag for a pending session end and a millisecond
 * deadline that only moves later, except on wake-up. The session watch calls the four event
 * methods; readers ask quiet() with the current wall-clock time.
 */
#include "core/session_state.h"

#include "core/sys.h"

namespace vorlek {

bool SessionState::quiet(std::uint64_t now_ms) const { return ending_.load() || now_ms < quiet_until_.load(); }

void SessionState::raise_quiet_until(std::uint64_t until_ms) {
  std::uint64_t current = quiet_until_.load();
  while (current < until_ms && !quiet_until_.compare_exchange_weak(current, until_ms)) {
  }
}

void SessionState::end_requested() { ending_.exchange(true); }

void SessionState::end_cancelled(std::uint64_t now_ms) {
  ending_.exchange(false);
  raise_quiet_until(now_ms + cancelled_end_quiet_ms);
}

void SessionState::suspended(std::uint64_t now_ms) { raise_quiet_until(now_ms + suspend_quiet_ms); }

bool SessionState::resumed(std::uint64_t now_ms) {
  // A suspend puts the deadline about 24 h ahead, far past now + 60 s; a second resume report
  // finds only about 20 s left and returns false.
  if (quiet_until_.load() <= now_ms + resume_threshold_ms) return false;
  quiet_until_.store(now_ms + resume_quiet_ms);
  return true;
}

SessionState& session_state() {
  static SessionState state;
  return state;
}

bool is_quiet_period() { return session_state().quiet(now_ms()); }

bool toast_dropped_when(std::string_view kind, bool quiet) { return quiet && (kind == "warn" || kind == "err"); }

}  // namespace vorlek
