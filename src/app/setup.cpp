#include "app/setup.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>

#include <unistd.h>

#include <fmt/format.h>

#include "app/app_ctx.h"
#include "app/apply_settings.h"
#include "app/auto_hooks.h"
#include "app/background.h"
#include "app/call.h"
#include "app/info.h"
#include "app/online_hooks.h"
#include "app/key_triggers.h"
#include "app/overlay.h"
#include "app/record_mode.h"
#include "app/recorder_hooks.h"
#include "app/service_hooks.h"
#include "app/tray.h"
#include "app/windows.h"
#include "core/assets.h"
#include "core/ctx.h"
#include "core/log.h"
#include "core/media_scheme.h"
#include "core/page_policy.h"
#include "core/paths.h"
#include "core/store.h"
#include "core/sys.h"
#include "core/text.h"
#include "core/toast.h"
#include "core/thread_group.h"
#include "library/files.h"
#include "library/library.h"
#include "library/scan.h"
#include "online/updater.h"
#include "platform/desktop.h"
#include "platform/media_server.h"
#include "platform/process.h"
#include "platform/session_watch.h"
#include "platform/shell.h"
#include "recorder/encoders.h"
#include "recorder/long_recording.h"
#include "recorder/recorder.h"
#include "recorder/screenshot.h"
#include "triggers/hotkeys.h"
#include "triggers/key_overlay.h"

namespace vorlek {
namespace fs = std::filesystem;
namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

fs::path applications_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && xdg[0] == '/') return fs::path(xdg) / "applications";
  const char* home = std::getenv("HOME");
  return home && home[0] ? fs::path(home) / ".local/share/applications" : fs::path();
}

// The login-link scheme "vorlek://" opens this program. Rewritten at every
// start, so a moved program is picked up; failures are silent.
void register_url_protocol() {
  fs::path dir = applications_dir();
  const std::string exe = path_to_string(exe_path());
  if (dir.empty() || exe.empty()) return;
  std::ostringstream entry;
  entry << "[Desktop Entry]\n"
        << "Type=Application\n"
        << "Name=Vorlek\n"
        << "Exec=" << desktop_exec_quote(exe) << " %u\n"
        << "NoDisplay=true\n"
        << "Terminal=false\n"
        << "MimeType=x-scheme-handler/vorlek;\n";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (write_file_replacing(dir / "vorlek-url.desktop", entry.str())) {
    platform::spawn_detached({"xdg-mime", "default", "vorlek-url.desktop", "x-scheme-handler/vorlek"});
  }
}

void notify_version_change(fs::path installed) {
  if (!sleep_unless_stopped(std::chrono::seconds(5))) return;
  const std::string folder = installed.has_parent_path() ? path_to_string(installed.parent_path()) : std::string();
  show_toast("Je opent een oude kopie van Vorlek",
             "Updates komen in " + folder + ". Open Vorlek via het startmenu, of verwijder de oude kopie.", "warn");
}

void notify_updated() {
  if (!sleep_unless_stopped(std::chrono::seconds(3))) return;
  show_toast("Vorlek is bijgewerkt", fmt::format("Je gebruikt nu versie {}", kAppVersion), "ok");
}

// The installer leaves the folder it installed into in <data>/install-path.
// Running another copy is worth a warning: updates go to the installed one.
void check_installation() {
  std::ifstream in(data_dir() / "install-path");
  std::string folder;
  if (!in || !std::getline(in, folder) || folder.empty()) return;
  const fs::path installed = fs::path(folder) / "vorlek";
  std::error_code ec;
  if (!fs::is_regular_file(installed, ec)) return;
  const fs::path running = exe_path();
  if (running.empty()) return;
  if (lower(path_to_string(running)) == lower(path_to_string(installed))) return;
  log_warn("Vorlek draait vanuit {} maar is geïnstalleerd in {}", path_to_string(running), path_to_string(installed));
  start_app_thread([installed] { notify_version_change(installed); });
}

// The pages load local media from the loopback server; its address (with
// the per-run secret) goes into the page interface of every view. Answers
// that address, empty when the server did not start.
std::string start_media_server() {
  auto started = platform::MediaServer::start([] { return program_media_roots(); });
  if (!started) {
    log_warn("[media] server niet gestart: {}", started.error());
    return {};
  }
  platform::MediaServer* server = started.value().release();  // lives as long as the process
  platform::set_media_base_url(server->base_url());
  return server->base_url();
}

// The pages' content security policy: the build's digests of the page
// scripts, the media server, and the outside addresses the settings name
// when a page loads.
void install_page_policy(std::shared_ptr<SettingsStore> store, std::string media_base) {
  std::vector<std::string> scripts;
  for (std::size_t i = 0; i < kPageScriptHashCount; ++i) scripts.push_back(kPageScriptHashes[i].source);
  platform::set_page_policy([store = std::move(store), scripts = std::move(scripts), media_base = std::move(media_base)] {
    PagePolicySources sources;
    sources.scripts = scripts;
    sources.media = {media_base, store->get_string("serverUrl")};
    sources.sockets = {store->get_string("chatTwitchServer"), store->get_string("chatKickServer")};
    return page_content_policy(sources);
  });
}

// One-shot jobs after start: adopt new files in the library, learn which
// encoders work, then start the buffer as the record mode says.
void run_startup_jobs() {
  AppCtx& ctx = app_ctx();
  (void)scan_library(*ctx.library);
  std::vector<std::string> encoders = detect_encoders();
  std::string listed;
  for (const auto& name : encoders) listed += (listed.empty() ? "\"" : ", \"") + name + "\"";
  log_info("Encoders: [{}]", listed);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  apply_record_mode();
}

// The start-up jobs (encoder probes, the buffer's FFmpeg grabbing the
// screen) would compete with the main page while it loads: they begin half a
// second after the main page's first call, or 3 s after start when none
// comes (started hidden, or the page failed).
void start_jobs_after_main_page_in(std::chrono::milliseconds delay) {
  start_app_thread([delay] {
    static std::atomic<bool> begun{false};
    if (!sleep_unless_stopped(delay)) return;
    if (!begun.exchange(true)) run_startup_jobs();
  });
}

// Where the areas built apart from the core plug in (hotkeys, voice,
// screenshots, long recordings, online services): each fills its members of
// AppCtx::actions here. Members still empty (the online services) are skipped.
void fill_area_actions(AppCtx& ctx) {
  AreaActions& a = ctx.actions;
  // The hotkey module reports a key held by another program itself; the
  // watchdog compares its count of registrations with the settings.
  a.register_hotkeys = [] {
    reregister_hotkeys();
    return std::optional<std::string>();
  };
  a.registered_hotkey_count = [] { return registered_shortcuts(); };
  a.set_key_overlay_enabled = [](bool on) { set_key_overlay_enabled(on); };
  a.restart_voice_listener = [] { restart_voice(); };
  a.stop_voice_listener = [] { stop_voice(); };
  std::weak_ptr<Recorder> recorder = ctx.recorder;
  a.take_screenshot = [recorder] {
    if (auto rec = recorder.lock()) (void)take_screenshot(*rec);
  };
  a.toggle_long_recording = [recorder] {
    if (auto rec = recorder.lock()) toggle_long_recording(*rec);
  };
  std::shared_ptr<Updater> updater = ctx.updater;
  a.check_update_now = [updater] { (void)check_for_update(*updater, true); };
  a.update_check_loop = [updater] { update_check_loop(updater); };
}

// The hook slots of the updater, then the tray's first menu once the
// shortcuts are known.
void finish_hooks_and_tray(AppCtx& ctx) {
  install_update_hooks(ctx);
  start_app_thread(start_hotkeys);
  refresh_tray_status();
}

// The long-lived background threads of the core and the online services.
void start_background_threads(AppCtx& ctx) {
  if (ctx.actions.update_check_loop) start_app_thread(ctx.actions.update_check_loop);
  start_app_thread(sync_remote_state);
}

// The text of a script file named by a development switch; nothing when the
// file cannot be read or is not UTF-8 text.
std::optional<std::string> read_script_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), {});
  if (in.bad() || to_valid_utf8(text) != text) return std::nullopt;
  return text;
}

void say_test_line(const std::string& text) {
  const std::string line = "[test] " + text + "\n";
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
}

// The runner of VORLEK_TEST_JS, a development switch of every build, and of
// the testing build's overlay script: the file's text runs in the window's
// page once `ready` (a page expression) holds, asked again every 50 ms, and
// after two minutes anyway. The text becomes the body of a function of its
// own, so its names never clash with the page's, and no eval is needed (the
// pages' policy forbids it). A script that throws or does not parse says so
// on the standard error stream; a file that cannot be read, or no window,
// leaves no trace. Builds differ only in when this is called. Main loop.
void run_script_file(const char* label, const std::string& path, std::string ready) {
  std::optional<std::string> file = read_script_file(path);
  if (!file || !platform::window_exists(label)) return;
  auto script = std::make_shared<std::function<std::string(bool)>>([text = std::move(*file), ready](bool force) {
    return "(() => { if (!(" + ready + ") && !" + (force ? "true" : "false") + ") return false;"
           " const say = (t) => window.__VORLEK_HOST__.invoke('call', {ch: 'test:log', args: [t]});"
           " try { (() => {\n" + text + "\n})(); } catch (e) { say('script error ' + e); }"
           " return true; })()";
  });
  auto attempt = std::make_shared<std::function<void(int)>>();
  *attempt = [label, script, attempt](int tries) {
    const bool force = tries >= 2400;
    if (force) say_test_line("page start-up did not finish");
    platform::window_run_script(label, (*script)(force), [label, attempt, tries](Result<std::string> r) {
      if (!r) {
        if (platform::window_exists(label)) say_test_line("script error " + r.error());
      } else if (r.value() != "true") {
        start_app_thread([attempt, tries] {
          if (!sleep_unless_stopped(std::chrono::milliseconds(50))) return;
          platform::run_on_main([attempt, tries] { (*attempt)(tries + 1); });
        });
      }
    });
  };
  (*attempt)(0);
}

#ifdef VORLEK_TESTING
// Test hook: the testing build runs the script as soon as the main page's own
// start-up has finished (settings, recorder status and library loaded, first
// view shown: the splash starts to go) rather than after a fixed 4 s, and the
// file named by VORLEK_TEST_OVERLAY_JS in the overlay page once that has
// loaded.
void start_test_scripts() {
  if (const char* path = std::getenv("VORLEK_TEST_JS")) {
    when_first_call_arrives([path = std::string(path)] {
      run_script_file(kMainWindow, path,
                      "document.readyState !== 'loading' && (() => { const s = document.getElementById('splash');"
                      " return !s || !!s.dataset.going; })()");
    });
  }
  if (const char* path = std::getenv("VORLEK_TEST_OVERLAY_JS")) {
    when_first_call_arrives([path = std::string(path)] {
      run_script_file(kOverlayWindow, path,
                      "location.href === 'app://localhost/renderer/overlay.html' && document.readyState === 'complete'");
    });
  }
}
#else
// VORLEK_TEST_JS: the file it names runs in the main page 4 s after start.
void start_test_scripts() {
  const char* path = std::getenv("VORLEK_TEST_JS");
  if (!path) return;
  start_app_thread([path = std::string(path)] {
    if (!sleep_unless_stopped(std::chrono::seconds(4))) return;
    platform::run_on_main([path] { run_script_file(kMainWindow, path, "true"); });
  });
}
#endif

}  // namespace

bool main_window_starts_visible(bool updated, bool hidden, const json& auto_start_show) {
  if (updated) return true;
  return !(hidden && auto_start_show.is_boolean() && !auto_start_show.get<bool>());
}

Result<void> setup_app(StartupArgs args) {
  kill_leftover_helpers();
  // Children die with the program through the spawner's death signal; there
  // is nothing to set up for that here.

  // After a wake-up the buffer follows the record mode again.
  set_resume_callback([] { on_record_mode(); });
  start_session_watch();

  // Settings, library, recorder and their hooks: the same wiring the tests use.
  std::shared_ptr<AppCtx> ctx = build_app_ctx();
  const std::shared_ptr<SettingsStore> store = ctx->store;
  fill_area_actions(*ctx);
  publish_app_ctx(ctx);
  // Discord shows what is known at start; every later change refreshes it.
  if (ctx->actions.update_discord_presence) ctx->actions.update_discord_presence();
  // A "vorlek://auth?…" link from the command line or a second start.
  set_login_link_handler(on_login_link);

  register_url_protocol();
  set_autostart(store->get_bool("autoStart"));

  const bool updated = args.updated;
  check_installation();

  install_page_policy(store, start_media_server());
  install_window_event_sink();
  if (auto icon = load_asset("/assets/icon.png")) platform::set_default_window_icon(*icon);

  if (updated) start_app_thread(notify_updated);
  create_main_window(main_window_starts_visible(updated, args.hidden, store->get("autoStartShow")));
  create_overlay_window();
  if (Result<void> tray = create_tray(); !tray) return tray;
  finish_hooks_and_tray(*ctx);
  start_key_and_voice_triggers(*ctx);

  start_trigger_threads(*ctx);
  when_first_call_arrives([] { start_jobs_after_main_page_in(std::chrono::milliseconds(500)); });
  start_jobs_after_main_page_in(std::chrono::seconds(3));
  start_background_threads(*ctx);
  start_test_scripts();
  if (args.startup_link) {
    start_app_thread([link = *args.startup_link] { handle_startup_link(link); });
  }
  return {};
}

}  // namespace vorlek
