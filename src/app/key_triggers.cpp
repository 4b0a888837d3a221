/*
 * Connects key and voice input to clip saving and the recording channels. A grabbed shortcut is
 * looked up in the context's id map and its action runs; a separate thread then briefly releases
 * the grab to replay the key into the focused program. A voice command saves a default clip on its
 * own thread, and voice text is stored and emitted. start_key_and_voice_triggers wires these
 * handlers, starts the keyboard hook and the poller, and needs ctx.store to be set.
 */
#include "app/key_triggers.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "core/ctx.h"
#include "core/dispatch.h"
#include "core/events.h"
#include "core/log.h"
#include "core/store.h"
#include "core/thread_group.h"
#include "platform/x11_keys.h"
#include "recorder/render.h"
#include "recorder/save.h"
#include "triggers/hotkey_actions.h"
#include "triggers/hotkeys.h"
#include "triggers/key_overlay.h"
#include "triggers/voice.h"

namespace vorlek {
namespace {

using namespace std::chrono_literals;

void save_default_clip() {
  auto ctx = try_app_ctx();
  if (ctx && ctx->recorder) (void)save_clip(*ctx->recorder, std::nullopt, std::nullopt);
}

// Screenshots and long recordings answer on their channels; a missing one
// is logged.
void run_recording_channel(const char* channel) {
  auto r = dispatch_ipc_call(channel, json::array());
  if (!r) log_warn("[hotkeys] {}: {}", channel, r.error());
}

}  // namespace

void on_global_shortcut(std::uint32_t shortcut_id, bool pressed) {
  if (!pressed) return;
  auto ctx = try_app_ctx();
  if (!ctx) return;
  std::string id;
  {
    // The id is copied under the lock so the action and the pass-through run without holding it.
    std::lock_guard<std::mutex> g(ctx->hotkeys_mu);
    auto it = ctx->hotkeys.find(shortcut_id);
    if (it == ctx->hotkeys.end()) return;
    id = it->second;
  }
  run_hotkey_action(id);
  // Passing the key on sleeps about 75 ms, so it runs on its own thread instead of delaying the
  // shortcut handler.
  start_app_thread([id, shortcut_id] { pass_through_hotkey(id, shortcut_id); });
}

void pass_through_hotkey(const std::string& action_id, std::uint32_t shortcut_id) {
  if (!try_app_ctx()) return;
  auto& shortcuts = platform::GlobalShortcuts::instance();
  // The grab is released so the injected tap reaches the focused program instead of coming back
  // here as the shortcut.
  shortcuts.unregister_shortcut(shortcut_id);
  std::this_thread::sleep_for(15ms);
  if (auto key = hook_key_by_id(action_id)) platform::inject_key_tap(key->vk);
  std::this_thread::sleep_for(60ms);
  // The 60 ms wait lets the tap be delivered before the key is grabbed again.
  shortcuts.register_again(shortcut_id);
}

void run_hotkey_save_clip(double seconds) {
  auto ctx = try_app_ctx();
  if (ctx && ctx->recorder) (void)save_clip(*ctx->recorder, seconds, std::nullopt);
}

// Saving runs on its own thread so the voice listener is not held up.
void on_voice_command() { start_app_thread(save_default_clip); }

void on_voice_state(const std::string& text) {
  auto ctx = try_app_ctx();
  if (!ctx) return;
  {
    std::lock_guard<std::mutex> g(ctx->voice_state_mu);
    ctx->voice_state = text;
  }
  emit_event("voice:state", json(text));
}

void start_key_and_voice_triggers(AppCtx& ctx) {
  ctx.voice = std::make_shared<VoiceState>(ctx.store);
  ctx.voice->voice_command_hook.fill(on_voice_command);
  ctx.voice->voice_state_hook.fill(on_voice_state);

  set_hotkey_targets({save_default_clip, run_hotkey_save_clip, [] { run_recording_channel("rec:screenshot"); },
                      [] { run_recording_channel("rec:toggleRecord"); }});
  set_hotkey_action(run_hotkey_action);
  platform::GlobalShortcuts::instance().set_handler(on_global_shortcut);
  set_key_overlay_filter_source(key_overlay_filter);

  // The hook reports once whether it runs; set-up waits for that at most 3 s.
  struct Ready {
    std::mutex mu;
    std::condition_variable cv;
    bool reported = false;
  };
  // Shared so the hook's callback can still reach it if the 3 s wait ends first and this frame is
  // gone.
  auto ready = std::make_shared<Ready>();
  start_app_thread([ready] {
    // The callback's flag is ignored: whether or not the hook runs, the report only ends the wait.
    run_keyboard_hook([ready](bool) {
      std::lock_guard<std::mutex> g(ready->mu);
      ready->reported = true;
      ready->cv.notify_all();
    });
  });
  {
    std::unique_lock<std::mutex> g(ready->mu);
    // Waits until the hook reports or 3 s pass, whichever comes first; set-up goes on either way.
    ready->cv.wait_for(g, 3s, [&] { return ready->reported; });
  }
  start_app_thread(poll_hotkey_state);

  set_key_overlay_enabled(ctx.store->get_bool("keyOverlay"));
  register_hotkeys();
  restart_voice_listener(*ctx.voice);
}

void reregister_hotkeys() { register_hotkeys(); }

void apply_key_overlay_setting() {
  auto ctx = try_app_ctx();
  if (ctx && ctx->store) set_key_overlay_enabled(ctx->store->get_bool("keyOverlay"));
}

void restart_voice() {
  auto ctx = try_app_ctx();
  if (ctx && ctx->voice) restart_voice_listener(*ctx->voice);
}

void stop_voice() {
  auto ctx = try_app_ctx();
  if (ctx && ctx->voice) stop_voice_listener(*ctx->voice);
}

}  // namespace vorlek
