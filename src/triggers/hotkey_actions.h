// The one place where a hotkey press becomes an action: repeats of the same
// id within 450 ms are dropped (one press arrives through up to three
// paths), a clip key sets a bookmark in a running long recording, and the
// action runs on a thread of its own.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace vorlek {

// What the actions do; set-up fills them. Each runs on its own new thread.
struct HotkeyTargets {
  std::function<void()> clip;                 // a clip of the default length
  std::function<void(double)> clip_seconds;   // a clip of that many seconds
  std::function<void()> shot;                 // a screenshot
  std::function<void()> rec;                  // start or stop the long recording
};
void set_hotkey_targets(HotkeyTargets targets);

// The per-id debounce: a press is accepted unless the same id was accepted
// less than 450 ms before (measured from the last accepted press).
class HotkeyDebounce {
 public:
  using Clock = std::chrono::steady_clock;
  bool accept(const std::string& id, Clock::time_point now);

 private:
  std::mutex mu_;
  std::map<std::string, Clock::time_point> last_;
};

// Any thread; returns at once.
void run_hotkey_action(const std::string& id,
                       HotkeyDebounce::Clock::time_point pressed_at = HotkeyDebounce::Clock::now());

}  // namespace vorlek
