/*
 * Turns a hotkey id into its action. run_hotkey_action first passes the id through one shared
 * per-id debounce, then sets a bookmark in a running long recording for any clip key. It then
 * copies the targets stored by set_hotkey_targets and starts the matching one on a new app thread.
 * The targets and the debounce map each sit behind their own mutex, so presses may come from any
 * thread.
 */
#include "triggers/hotkey_actions.h"

#include <cmath>
#include <optional>

#include "core/ctx.h"
#include "core/log.h"
#include "core/sys.h"
#include "core/thread_group.h"
#include "core/toast.h"
#include "library/media.h"
#include "recorder/recorder.h"

namespace vorlek {
namespace {

std::mutex g_targets_mu;
HotkeyTargets g_targets;

// Returns a copy, so the chosen function runs after the lock is released and a concurrent
// set_hotkey_targets cannot change it mid-call.
HotkeyTargets targets() {
  std::lock_guard<std::mutex> g(g_targets_mu);
  return g_targets;
}

HotkeyDebounce& debounce() {
  static HotkeyDebounce d;
  return d;
}

// "clip:45" -> 45; none when the rest is not a decimal number.
std::optional<double> clip_seconds_of(const std::string& id) {
  // Expects the id to start with "clip:"; "clip:", "clip:45x" and "clip:inf" all give none.
  const std::string rest = id.substr(5);
  if (rest.empty()) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(rest.c_str(), &end);
  if (end != rest.c_str() + rest.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// A clip key during a long recording also marks the moment in it.
void set_bookmark() {
  auto ctx = try_app_ctx();
  if (!ctx || !ctx->recorder) return;
  std::optional<double> elapsed;
  {
    std::lock_guard<std::mutex> g(ctx->recorder->state_mu);
    auto& rec = ctx->recorder->state.long_recording;
    if (!rec) return;
    const std::uint64_t now = now_ms();
    // A clock reading not past the start counts as 0 s, and the mark is kept to a tenth of a
    // second, so 12345 ms gives 12.3.
    const double seconds = now > rec->started_ms ? static_cast<double>(now - rec->started_ms) / 1000.0 : 0.0;
    rec->marks.push_back(std::round(seconds * 10) / 10);
    elapsed = seconds;
  }
  show_toast("🔖 Bladwijzer gezet", "Op " + format_duration_nl(std::round(*elapsed)) + " in je opname", "ok");
}

}  // namespace

void set_hotkey_targets(HotkeyTargets t) {
  std::lock_guard<std::mutex> g(g_targets_mu);
  g_targets = std::move(t);
}

// The first press of an id is always accepted. Dropped presses do not move the stored time: after
// an accepted press at 0 ms, a press at 300 ms is dropped and one at 500 ms is accepted.
bool HotkeyDebounce::accept(const std::string& id, Clock::time_point now) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = last_.find(id);
  if (it == last_.end()) {
    last_.emplace(id, now);
    return true;
  }
  // A later time stored by another caller counts as "too soon" as well.
  if (now < it->second || now - it->second < std::chrono::milliseconds(450)) return false;
  it->second = now;
  return true;
}

void run_hotkey_action(const std::string& id, HotkeyDebounce::Clock::time_point pressed_at) {
  if (!debounce().accept(id, pressed_at)) return;
  log_info("[hotkeys] {}", id);
  const bool clip_key = id == "clip" || id.starts_with("clip:");
  // Runs only for presses the debounce accepted, even when no target is set or the seconds do not
  // parse.
  if (clip_key) set_bookmark();
  const HotkeyTargets t = targets();
  if (id.starts_with("clip:")) {
    auto seconds = clip_seconds_of(id);
    if (seconds && t.clip_seconds) start_app_thread([f = t.clip_seconds, s = *seconds] { f(s); });
  } else if (id == "clip") {
    if (t.clip) start_app_thread(t.clip);
  } else if (id == "shot") {
    if (t.shot) start_app_thread(t.shot);
  } else if (id == "rec") {
    if (t.rec) start_app_thread(t.rec);
  }
}

}  // namespace vorlek
