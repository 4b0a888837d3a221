/*
 * Connects game detection and automatic clip events to the rest of the program.
 * install_trigger_hooks creates the autoclip state and the game detector, stores them in the
 * context and fills their callback slots. start_trigger_threads, which needs both already
 * installed, then launches the game-event server, burst flusher, League poller and detector
 * threads. Autoclip callbacks land in on_auto_event; game changes land in on_game_changed, which
 * links integrations, resets League state, updates the recorder and may restart it. Callbacks look
 * up the context through try_app_ctx when they fire instead of capturing it.
 */
#include "app/auto_hooks.h"

#include <cstdlib>
#include <ctime>
#include <thread>

#include "app/record_mode.h"
#include "app/service_hooks.h"
#include "core/ctx.h"
#include "core/events.h"
#include "core/log.h"
#include "core/store.h"
#include "core/sys.h"
#include "core/thread_group.h"
#include "core/toast.h"
#include "recorder/recorder.h"
#include "recorder/recovery.h"
#include "recorder/save.h"
#include "triggers/game_detector.h"
#include "triggers/game_integration.h"
#include "triggers/game_receiver.h"
#include "triggers/lol_poller.h"

namespace vorlek {
namespace {

// The unsigned cast keeps bytes above 0x7F valid for tolower.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// localtime_r writes into the local tm; "HH:MM" plus terminator fits buf.
std::string local_hh_mm() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[8];
  std::strftime(buf, sizeof buf, "%H:%M", &tm);
  return buf;
}

// key is the integration name; word is a lower-case substring searched for in the lowered game
// name, e.g. "Counter-Strike 2" contains "counter-strike" and maps to cs2.
struct LinkRow {
  const char* key;
  const char* word;
};
constexpr LinkRow kLinkRows[] = {{"cs2", "counter-strike"}, {"dota", "dota"}};

}  // namespace

// Fixed prefix, game, separator, label, then the time, e.g. game "Dota 2", label "Kill", "21:07".
std::string auto_clip_title(const std::string& game, const std::string& label, const std::string& hh_mm) {
  return "\xE2\x9A\xA1 " + game + " \xC2\xB7 " + label + " " + hh_mm;
}

void save_auto_event_clip(const AutoClip& clip) {
  auto ctx = try_app_ctx();
  // With no context or recorder, as during shutdown, the clip is dropped; the save result is
  // discarded.
  if (!ctx || !ctx->recorder) return;
  (void)save_clip(*ctx->recorder, clip.seconds,
                  SaveLabel{clip.game, auto_clip_title(clip.game, clip.label, local_hh_mm())});
}

void on_auto_event(const AutoAction& action) {
  if (const auto* clip = std::get_if<AutoClip>(&action)) {
    // The clip is copied into the lambda, so the thread does not refer to the caller's action.
    start_app_thread([c = *clip] { save_auto_event_clip(c); });
    return;
  }
  const json& event = std::get<json>(action);
  // Only "linked" events also toast; every non-clip event reaches the page as auto:event.
  if (event.is_object() && event.value("type", json()) == "linked") {
    const json msg = event.value("message", json());
    show_toast("Kills automatisch clippen staat aan", msg.is_string() ? msg.get<std::string>() : std::string(), "ok");
  }
  emit_event("auto:event", event);
}

void on_game_changed(AppCtx& ctx, const std::optional<std::string>& game) {
  {
    std::lock_guard<std::mutex> g(ctx.game_since_mu);
    // Set to now when a game appears and cleared when none is running, under its own mutex.
    ctx.game_since_ms = game ? std::optional<std::uint64_t>(now_ms()) : std::nullopt;
  }
  const std::string l = game ? lower(*game) : std::string();

  if (ctx.autoclip) {
    AutoClipState& st = *ctx.autoclip;
    for (const auto& row : kLinkRows) {
      if (l.find(row.word) == std::string::npos) continue;
      // Linking happens only for an enabled game whose integration is found and not yet installed;
      // a failure is logged and the next row is tried.
      if (!autoclip_settings(st).enabled || !autoclip_game_enabled(st, row.key)) continue;
      json status = autoclip_status(st);
      if (status[row.key]["found"] != true || status[row.key]["installed"] == true) continue;
      auto r = install_game_integration(row.key);
      if (!r) {
        log_warn("[autoclip] {} koppelen mislukt: {}", row.key, r.error());
        continue;
      }
      log_info("[autoclip] {} automatisch gekoppeld", row.key);
      autoclip_notify(st, AutoAction(json{{"game", row.key}, {"message", *r}, {"type", "linked"}}));
    }
    const bool lol = l.find("league of legends") != std::string::npos;
    std::lock_guard<std::mutex> g(st.mu);
    // League state resets only on the transition into League, not on every call while it runs.
    if (lol && !st.lol_active) {
      st.lol_last_event_id = -1;
      st.lol_player.reset();
    }
    st.lol_active = lol;
  }

  if (ctx.recorder && ctx.games) {
    Recorder& rec = *ctx.recorder;
    bool restart = false;
    {
      // exe_mu is held, then state_mu inside it; the exe is copied once under exe_mu.
      std::lock_guard<std::mutex> ge(ctx.games->exe_mu);
      const std::optional<std::string> exe = ctx.games->exe;
      {
        std::lock_guard<std::mutex> g(rec.state_mu);
        auto low = [](const std::optional<std::string>& s) { return s ? std::optional<std::string>(lower(*s)) : s; };
        // Exes compare case-insensitively; a missing exe against a present one counts as changed.
        const bool changed = low(rec.state.game_exe) != low(exe);
        const std::optional<std::string> previous = rec.state.game;
        rec.state.game = game;
        rec.state.game_exe = exe;
        const bool audio = rec.state.per_app_audio && ctx.store->get_string("audioSource") != "system";
        const json profiles = ctx.store->get("gameProfiles");
        auto has_profile = [&](const std::optional<std::string>& name) {
          if (!name || !profiles.is_object()) return false;
          auto it = profiles.find(*name);
          return it != profiles.end() && it->is_object() && !it->empty();
        };
        const bool profile = has_profile(previous) || has_profile(game);
        const bool window = ctx.store->get_string("captureSource") == "game" && !rec.state.window_failed;
        // A restart needs a changed exe, one reason (per-app audio, a non-empty profile for the
        // old or new game, or window capture), buffering state and no long recording.
        restart = changed && (audio || profile || window) && rec.state.state == "buffering" &&
                  !rec.state.long_recording;
      }
      // The status event goes out even when no restart follows; the restart itself runs on an app
      // thread holding its own shared_ptr.
      recorder_emit(rec, recorder_event::StatusChanged{});
      if (restart) {
        std::shared_ptr<Recorder> r = ctx.recorder;
        start_app_thread([r] { restart_recorder_now(*r); });
      }
    }
  }

  if (ctx.actions.update_discord_presence) ctx.actions.update_discord_presence();
  // JSON null tells the page that no game is running; the toast below is shown only when a game
  // starts.
  emit_event("game:changed", game ? json(*game) : json());
  if (game) {
    show_toast(*game + " gedetecteerd", "Druk op " + ctx.store->get_string("hotkeyClip") + " om een clip te maken",
               "game");
  }
  apply_record_mode();
}

void install_trigger_hooks(AppCtx& ctx) {
  auto st = std::make_shared<AutoClipState>(ctx.store);
  st->callback.fill([](const AutoAction& a) { on_auto_event(a); });
  auto games = std::make_shared<GameDetector>();
  games->game_changed.fill([](const std::optional<std::string>& game) {
    // The context is fetched when the callback fires; if it is gone, the change is ignored.
    if (auto c = try_app_ctx()) on_game_changed(*c, game);
  });
  // Discord started or ended: its own sound track picks it up or lets go.
  games->watched_app.fill([](bool) {
    if (auto c = try_app_ctx()) on_watched_app_change(*c);
  });
  ctx.autoclip = st;
  ctx.games = games;
  set_game_source([games] { return current_game(*games); });
}

void start_trigger_threads(AppCtx& ctx) {
  auto st = ctx.autoclip;
  auto games = ctx.games;
  // Without install_trigger_hooks having run, no thread starts.
  if (!st || !games) return;
  // Each port has a fixed default; test builds can override it through the environment.
  int game_port = kGameEventPort;
#ifdef VORLEK_TESTING
  // Test hook: another port (0: any free one), so tests never meet a real receiver.
  if (const char* p = std::getenv("VORLEK_TEST_GAME_PORT")) game_port = std::atoi(p);
#endif
  start_app_thread([st, game_port] { run_game_event_server_thread(st, game_integration_token, game_port); });
  start_app_thread([st] { run_burst_flusher(st); });
  int lol_port = kLiveClientPort;
#ifdef VORLEK_TESTING
  // Test hook: the League double's port.
  if (const char* p = std::getenv("VORLEK_TEST_LOL_PORT")) lol_port = std::atoi(p);
#endif
  start_app_thread([st, lol_port] { poll_live_client_events(st, lol_port); });
  start_app_thread([games] { run_game_detector_thread(games); });
}

}  // namespace vorlek
