/*
 * Turns game events into clip requests. Kill reports open or extend a KillBurst in the shared
 * state; once its deadline passes, the burst flusher thread closes it and asks for one clip
 * covering the whole burst, while wins, deaths and clip-now requests ask directly. Every request
 * passes autoclip_trigger_clip's cooldown and the state's schedule function before reaching the
 * installed callback, which also gets the plain event notices. Settings are read from the store
 * again on each call, so changes apply at the next event.
 */
#include "triggers/autoclip.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "core/store.h"
#include "core/thread_group.h"

namespace vorlek {
namespace {

// Only a real JSON boolean counts; a string or number falls back.
bool bool_or(const json& obj, const char* key, bool fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// Only an explicit false switches something off; missing or non-boolean values leave it on.
bool is_false(const json& v) { return v.is_boolean() && !v.get<bool>(); }

double seconds_between(AutoClipState::Clock::time_point a, AutoClipState::Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

void run_after(double delay_s, std::function<void()> run) {
  start_app_thread([delay_s, run = std::move(run)] {
    const auto delay = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(delay_s));
    // A zero or negative delay runs at once; when the sleep is cut short by the app stopping, run
    // is never called.
    if (delay_s > 0 && !sleep_unless_stopped(delay)) return;
    run();
  });
}

}  // namespace

// The default schedule is run_after, so each delayed clip waits on its own app thread.
AutoClipState::AutoClipState(std::shared_ptr<SettingsStore> s) : store(std::move(s)), schedule(run_after) {}

AutoClipSettings autoclip_settings_from(const json& auto_clip, const json& remote) {
  AutoClipSettings s;
  bool remote_off = false;
  if (remote.is_object()) {
    auto f = remote.find("features");
    if (f != remote.end() && f->is_object()) {
      auto a = f->find("autoclip");
      // remote.features.autoclip set to false overrides the local enabled flag further down.
      remote_off = a != f->end() && is_false(*a);
    }
  }
  if (auto_clip.is_object()) {
    auto e = auto_clip.find("enabled");
    s.enabled = !(e != auto_clip.end() && is_false(*e));
    s.kills = bool_or(auto_clip, "kills", true);
    s.multi_only = bool_or(auto_clip, "multiOnly", false);
    s.wins = bool_or(auto_clip, "wins", true);
    s.deaths = bool_or(auto_clip, "deaths", false);
    // Absent values give 15 s before and 5 s after; after the clamps below, e.g. pre 90 becomes 60
    // and post 1 becomes 2.
    s.pre = json_as_f64(auto_clip.contains("pre") ? auto_clip["pre"] : json(), 15);
    s.post = json_as_f64(auto_clip.contains("post") ? auto_clip["post"] : json(), 5);
    s.games = auto_clip.contains("games") ? auto_clip["games"] : json();
  }
  if (remote_off) s.enabled = false;
  s.pre = std::clamp(s.pre, 5.0, 60.0);
  s.post = std::clamp(s.post, 2.0, 20.0);
  return s;
}

AutoClipSettings autoclip_settings(AutoClipState& st) {
  // Without a store the defaults apply.
  if (!st.store) return autoclip_settings_from(json(), json());
  return autoclip_settings_from(st.store->get("autoClip"), st.store->get("remote"));
}

bool autoclip_game_enabled(AutoClipState& st, const std::string& key) {
  AutoClipSettings s = autoclip_settings(st);
  if (!s.enabled) return false;
  if (s.games.is_object()) {
    auto it = s.games.find(key);
    // A game is off only when its key maps to false; other values and absent keys keep it on.
    if (it != s.games.end() && is_false(*it)) return false;
  }
  return true;
}

void autoclip_notify(AutoClipState& st, const AutoAction& action) { st.callback.report(action); }

void autoclip_mark_seen(AutoClipState& st, const std::string& key) {
  const auto now = st.now();
  std::lock_guard<std::mutex> g(st.mu);
  st.last_seen[key] = now;
}

void autoclip_register_kill(AutoClipState& st, const std::string& game, std::optional<std::string> label) {
  AutoClipSettings s = autoclip_settings(st);
  if (!s.kills) return;
  bool other_game = false;
  {
    std::lock_guard<std::mutex> g(st.mu);
    // A kill from another game first closes the running burst, so one burst never mixes games. The
    // lock is released before the flush because the flush takes it itself.
    other_game = st.burst && st.burst->game != game;
  }
  if (other_game) autoclip_flush_burst(st);
  std::uint32_t count = 0;
  {
    const auto now = st.now();
    std::lock_guard<std::mutex> g(st.mu);
    if (!st.burst) {
      st.burst = KillBurst{};
      st.burst->game = game;
      st.burst->started = now;
    }
    st.burst->count += 1;
    if (label) st.burst->labels.insert(*label);
    // Each kill moves the deadline to now + post, so a burst lasts until post seconds pass with no
    // new kill.
    st.burst->deadline = now + std::chrono::duration_cast<AutoClipState::Clock::duration>(
                                   std::chrono::duration<double>(s.post));
    count = st.burst->count;
  }
  autoclip_notify(st, json{{"count", count}, {"game", game}, {"type", "kill"}});
}

void autoclip_register_win(AutoClipState& st, const std::string& game, std::optional<std::string> label,
                           bool label_only) {
  AutoClipSettings s = autoclip_settings(st);
  if (!s.wins) return;
  {
    std::lock_guard<std::mutex> g(st.mu);
    if (st.burst) {
      // During a burst a win only adds a label to the burst's clip; no separate clip is requested.
      st.burst->labels.insert(label ? *label : std::string("Ronde gewonnen"));
      return;
    }
  }
  if (label_only) return;
  // The clip covers pre + post and is handed over post seconds later, so the moments after the win
  // are in the buffer.
  autoclip_trigger_clip(st, game, label ? *label : std::string("Gewonnen"), s.pre + s.post, s.post);
}

void autoclip_register_death(AutoClipState& st, const std::string& game) {
  autoclip_notify(st, json{{"game", game}, {"type", "death"}});
  if (autoclip_settings(st).deaths) autoclip_clip_now(st, game, "Death", 0);
}

void autoclip_clip_now(AutoClipState& st, const std::string& game, const std::string& label, double seconds) {
  double length = seconds;
  // The negated test also catches NaN, besides 0 and negative values.
  if (!(seconds > 0)) {
    AutoClipSettings s = autoclip_settings(st);
    length = s.pre + s.post;
  }
  autoclip_trigger_clip(st, game, label, length, 2);
}

std::string burst_label(std::uint32_t count, const std::set<std::string>& labels) {
  // Counts of 5 or more all get the last label; 0 and 1 read as a single kill.
  std::string name = count <= 1 ? "Kill" : count == 2 ? "Double kill" : count == 3 ? "Triple kill"
                                          : count == 4 ? "Quadra kill" : "ACE";
  for (const auto& l : labels) name += " \xC2\xB7 " + l;
  return name;
}

// Example: delay 5 and length 20.4 give 25; delay 2 and length 400 give 300.
double auto_clip_seconds(double delay_s, double length_s) { return std::min(std::round(delay_s + length_s), 300.0); }

void autoclip_flush_burst(AutoClipState& st) {
  std::optional<KillBurst> burst;
  {
    std::lock_guard<std::mutex> g(st.mu);
    // The swap takes the burst out under the lock, so two concurrent flushes cannot both clip it.
    burst.swap(st.burst);
  }
  if (!burst) return;
  AutoClipSettings s = autoclip_settings(st);
  if (s.multi_only && burst->count < 2) return;
  // Length is pre plus the burst's age with no delay. Example: pre 15 and a burst started 12 s ago
  // give a 27 s clip.
  const double age = std::round(seconds_between(burst->started, st.now()));
  autoclip_trigger_clip(st, burst->game, burst_label(burst->count, burst->labels), s.pre + age, 0);
}

void autoclip_flush_due(AutoClipState& st) {
  bool due = false;
  {
    const auto now = st.now();
    std::lock_guard<std::mutex> g(st.mu);
    due = st.burst && now >= st.burst->deadline;
  }
  if (due) autoclip_flush_burst(st);
}

void autoclip_trigger_clip(AutoClipState& st, const std::string& game, const std::string& label, double length_s,
                           double delay_s) {
  {
    const auto now = st.now();
    std::lock_guard<std::mutex> g(st.mu);
    // Requests within 4 s of the last accepted one are dropped. The time is recorded when the
    // request is made, not when its delay ends, so a delayed clip blocks others from the start.
    if (st.last_trigger && now - *st.last_trigger < std::chrono::seconds(4)) return;
    st.last_trigger = now;
  }
  // The state lives as long as the process; the callback slot is filled once at set-up.
  AutoClip clip{game, label, auto_clip_seconds(delay_s, length_s)};
  AutoClipState* state = &st;
  st.schedule(delay_s, [state, clip] { autoclip_notify(*state, AutoAction(clip)); });
}

void run_burst_flusher(std::shared_ptr<AutoClipState> st) {
  for (;;) {
    // A false return from the sleep, when the app stops, ends the loop.
    if (!sleep_unless_stopped(std::chrono::milliseconds(250))) return;
    try {
      // Exceptions are dropped so one failed pass does not end the thread.
      autoclip_flush_due(*st);
    } catch (...) {
    }
  }
}

}  // namespace vorlek
