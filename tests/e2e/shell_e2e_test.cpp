// The real program under Xvfb + openbox: the main page loads and reaches the
// program through the bridge, events reach the pages (the overlay's notice to
// the overlay alone), toasts show the overlay without taking the focus, only
// the main page shows desktop notifications, the pages run only their own
// scripts, and a second start hands over to the first.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <regex>
#include <thread>

#include "core/json.h"
#include "support/e2e_session.h"
#include "support/private_bus.h"
#include "support/process_util.h"

namespace vorlek::test {
namespace {

using namespace std::chrono_literals;

class ShellE2E : public E2ETest {};

TEST_F(ShellE2E, PageCallsAnswerAndEventsArrive) {
  VorlekProcess p({}, s.env(R"JS(
(async () => {
  const info = await vor.app.info();
  await log('version=' + info.version);
  try { await window.__VORLEK_HOST__.invoke('call', { ch: 'x', args: [] }); await log('unknown resolved'); }
  catch (e) { await log('unknown=' + e); }
  try { await window.__VORLEK_HOST__.invoke('call', { ch: 'app:info' }); await log('envelope resolved'); }
  catch (e) { await log('envelope rejected'); }
  const order = [];
  await Promise.all([
    window.__VORLEK_HOST__.invoke('call', { ch: 'test:slow', args: [1500, 'slow'] }).then((v) => order.push(v)),
    window.__VORLEK_HOST__.invoke('call', { ch: 'test:slow', args: [10, 'quick'] }).then((v) => order.push(v)),
  ]);
  await log('order=' + order.join(','));
  vor.on('test:ping', (p) => log('kept ' + JSON.stringify(p)));
  const off = vor.on('test:ping', () => log('dropped got an event'));
  off();
  await sleep(300);
  await window.__VORLEK_HOST__.invoke('call', { ch: 'test:emit', args: ['test:ping', { n: 1, t: 'é' }, 50] });
  await sleep(1000);
  await log('media ' + vorMedia('/tmp/a b.mp4', 12));
  location.href = 'http://127.0.0.1:9/elsewhere';
  await sleep(500);
  await log('still at ' + location.href);
  await log('done');
})();
)JS"));
  ASSERT_TRUE(p.wait_line("[test] done", 25s)) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] version=2.3.2"));
  EXPECT_TRUE(p.has_line("[test] unknown=Onbekende functie: x"));
  EXPECT_TRUE(p.has_line("[test] envelope rejected"));
  EXPECT_TRUE(p.has_line("[test] order=quick,slow"));
  EXPECT_TRUE(p.has_line("[test] kept {\"n\":1,\"t\":\"é\"}"));
  EXPECT_FALSE(p.has_line("dropped got an event"));
  EXPECT_TRUE(p.has_line("[test] still at app://localhost/renderer/index.html"));
  // Local media goes through the loopback server with the per-run secret.
  const std::string media = p.wait_line("[test] media ", 1s).value_or("");
  EXPECT_TRUE(std::regex_search(media, std::regex(R"(media http://127\.0\.0\.1:\d+/[0-9a-f]{32}/%2Ftmp%2Fa%20b\.mp4\?v=12$)")))
      << media;
  ASSERT_TRUE(s.window_mapped("^Vorlek$"));
  std::filesystem::path shot = s.screenshot("main-window");
  EXPECT_GT(std::filesystem::file_size(shot), 1000u);
}

TEST_F(ShellE2E, ToastShowsOverlayWithoutFocusAndHidesIt) {
  VorlekProcess p({}, s.env(R"JS(
(async () => {
  const before = Date.now();
  await window.__VORLEK_HOST__.invoke('call', { ch: 'test:toast', args: ['Clip opgeslagen', 'Laatste 30 seconden', 'ok'] });
  await log('toast sent ' + before + ' ' + Date.now());
})();
)JS"));
  const auto line = p.wait_line("[test] toast sent ", 20s);
  ASSERT_TRUE(line) << p.all_err();
  // The overlay is shown between these two moments of the page (the same
  // clock as ours): a busy machine may tell us of the toast late.
  long long before_ms = 0, after_ms = 0;
  ASSERT_EQ(std::sscanf(line->c_str() + line->find("sent ") + 5, "%lld %lld", &before_ms, &after_ms), 2) << *line;
  const auto before = std::chrono::system_clock::time_point(std::chrono::milliseconds(before_ms));
  const auto sent = std::chrono::system_clock::time_point(std::chrono::milliseconds(after_ms));
  // The main window has the focus before the toast; it keeps it.
  std::this_thread::sleep_until(sent + 700ms);
  EXPECT_TRUE(s.window_mapped("^Vorlek overlay$"));
  const std::vector<std::string> main_ids = s.visible_windows("^Vorlek$");
  ASSERT_EQ(main_ids.size(), 1u);
  const std::string active = s.active_window();
  char hex[32];
  std::snprintf(hex, sizeof hex, "0x%lx", std::stoul(main_ids[0]));
  EXPECT_NE(active.find(hex), std::string::npos) << active << " main " << hex;
  s.screenshot("overlay-toast");
  // Still shown a little before 2.8 s, hidden soon after.
  if (std::chrono::system_clock::now() < before + 2200ms) {
    std::this_thread::sleep_until(before + 2200ms);
    EXPECT_TRUE(s.window_mapped("^Vorlek overlay$"));
  }
  std::this_thread::sleep_until(sent + 3600ms);
  EXPECT_FALSE(s.window_mapped("^Vorlek overlay$"));
  EXPECT_NE(s.active_window().find(hex), std::string::npos);
}

TEST_F(ShellE2E, WindowButtonsMaximiseAndCloseTheMainWindow) {
  VorlekProcess p({}, s.env(R"JS(
(async () => {
  await vor.win.max();
  await log('maximised');
  // The test looks at the maximised window, then presses C.
  await new Promise((r) => document.addEventListener('keydown', (e) => { if (e.key === 'c') r(); }));
  vor.win.close();  // the page goes with its window: no answer to wait for
})();
)JS"));
  ASSERT_TRUE(p.wait_line("[test] maximised", 60s)) << p.all_err();
  const std::vector<std::string> ids = s.visible_windows("^Vorlek$");
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_TRUE(wait_until(
      [&] {
        return s.x({"xprop", "-id", ids[0], "_NET_WM_STATE"}).out.find("_NET_WM_STATE_MAXIMIZED_VERT") !=
               std::string::npos;
      },
      30s));
  s.x({"xdotool", "windowactivate", "--sync", ids[0], "key", "c"});
  EXPECT_TRUE(wait_until([&] { return !s.window_mapped("^Vorlek$"); }, 30s));
  // Closed to the tray: the program goes on (a program that quit on close
  // would have ended by now).
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(p.running());
}

// A clip far over the media server's chunk size plays from the start and
// after a seek to its end: the page's player needs the real size of the file.
TEST_F(ShellE2E, ALargeClipPlaysAndSeeksThroughTheMediaServer) {
  // The clip lies in the save folder, where the media server serves from.
  const std::filesystem::path media = s.root() / "clips";
  std::filesystem::create_directories(media);
  json settings = json::parse(read_file(s.settings_file()));
  settings["saveDir"] = media.string();
  write_file(s.settings_file(), settings.dump());
  const std::filesystem::path clip = media / "groot clip.mp4";
  RunResult made = run({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                        "testsrc2=size=1280x720:rate=30:duration=8", "-c:v", "libx264", "-preset", "ultrafast",
                        "-b:v", "8M", "-pix_fmt", "yuv420p", clip.string()},
                       {}, {}, 60s);
  ASSERT_EQ(made.exit_code, 0) << made.err;
  ASSERT_GT(std::filesystem::file_size(clip), 5u * 1024 * 1024);
  VorlekProcess p({}, s.env("const CLIP = " + json(clip.string()).dump() + ";\n" + R"JS(
(async () => {
  const v = document.createElement('video');
  v.muted = true;
  v.preload = 'auto';
  const once = (name) => new Promise((ok) => v.addEventListener(name, ok, { once: true }));
  v.addEventListener('error', () => log('error ' + (v.error && v.error.code)));
  v.src = vorMedia(CLIP);
  document.body.appendChild(v);
  await once('loadedmetadata');
  await log('duration ' + Math.round(v.duration));
  v.currentTime = 6.5;
  await once('seeked');
  await v.play();
  await sleep(700);
  await log('playing at ' + v.currentTime.toFixed(1) + ' paused ' + v.paused);
})();
)JS"));
  ASSERT_TRUE(p.wait_line("[test] playing at", 180s)) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] duration 8"));
  const std::string at = p.wait_line("[test] playing at", 1s).value_or("");
  const double t = std::stod(at.substr(at.find("at ") + 3));
  EXPECT_GT(t, 6.6) << at;
  EXPECT_NE(at.find("paused false"), std::string::npos) << at;
  EXPECT_FALSE(p.has_line("[test] error"));
}

struct FileState {
  std::string bytes;
  long long mtime_ns = 0;
  ino_t inode = 0;
  bool operator==(const FileState&) const = default;
};

FileState state_of(const std::filesystem::path& p) {
  struct stat st {};
  FileState f;
  if (::stat(p.c_str(), &st) != 0) return f;
  f.bytes = read_file(p);
  f.mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  f.inode = st.st_ino;
  return f;
}

TEST_F(ShellE2E, SecondStartHandsOverAndBringsTheClosedWindowBack) {
  VorlekProcess first({}, s.env());
  for (int i = 0; i < 100 && !s.window_mapped("^Vorlek$"); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(s.window_mapped("^Vorlek$")) << first.all_err();
  const FileState before = state_of(s.settings_file());
  ASSERT_FALSE(before.bytes.empty());

  RunResult second = run({s.program().string(), "--foo", "bar baz"}, {}, s.env(), 20s);
  EXPECT_EQ(second.exit_code, 0) << second.err;
  ASSERT_TRUE(first.wait_line("[test] second instance:", 5s)) << first.all_err();
  EXPECT_TRUE(first.has_line("\"--foo\",\"bar baz\"]"));
  EXPECT_EQ(state_of(s.settings_file()), before);

  // Closing the main window (Alt+F4 through the window manager) leaves the
  // program running without a window.
  const std::string id = s.visible_windows("^Vorlek$").at(0);
  s.x({"xdotool", "windowactivate", "--sync", id});
  s.x({"xdotool", "key", "--clearmodifiers", "alt+F4"});
  for (int i = 0; i < 50 && s.window_mapped("^Vorlek$"); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(s.window_mapped("^Vorlek$"));
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(first.running());

  RunResult third = run({s.program().string()}, {}, s.env(), 20s);
  EXPECT_EQ(third.exit_code, 0) << third.err;
  for (int i = 0; i < 100 && !s.window_mapped("^Vorlek$"); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(s.window_mapped("^Vorlek$"));
  EXPECT_TRUE(first.running());
}


// The helpers both pages of the next tests use: `once(name)` listens and
// gives {next}, a promise of the event's first payload, once the listener is
// in place; `emit` sends an event from the program to every page.
constexpr const char* kEventHelpers = R"JS(
const host = window.__VORLEK_HOST__;
const emit = (name, payload) => host.invoke('call', { ch: 'test:emit', args: [name, payload, 0] });
const once = async (name) => {
  let got;
  const next = new Promise((r) => (got = r));
  await host.listen(name, (e) => got(e.payload));
  return { next };
};
)JS";

// Ordinary events reach every window; "overlay:show" reaches the overlay
// window alone, the main page showing the same notice from "toast".
TEST_F(ShellE2E, EventsReachEveryPageAndTheOverlayNoticeOnlyTheOverlay) {
  VorlekProcess p({}, s.env(std::string(kEventHelpers) + R"JS(
(async () => {
  const got = [];
  await host.listen('overlay:show', (e) => got.push('show:' + e.payload.title));
  await host.listen('toast', (e) => got.push('toast:' + e.payload.title));
  // The overlay page answers once its listeners are in place; its script may
  // start before or after this one, so the question is asked until then.
  const ready = await once('test:overlay-ready');
  let answered = false;
  ready.next.then(() => (answered = true));
  for (let i = 0; i < 300 && !answered; i++) {
    await emit('test:main-ready', {});
    await Promise.race([ready.next, sleep(200)]);
  }
  await log('overlay answered=' + answered);
  await host.invoke('call', { ch: 'test:toast', args: ['Clip opgeslagen', 'Laatste 30 seconden', 'ok'] });
  // Emitted after the toast's overlay notice: it arrives after it too.
  const ping = await once('test:ping');
  await emit('test:ping', { n: 1 });
  await ping.next;
  await log('main got ' + got.join(','));
  await log('done');
})();
)JS",
                                 std::string(kEventHelpers) + R"JS(
(async () => {
  await host.listen('overlay:show', (e) => log('overlay show ' + e.payload.title));
  await host.listen('toast', (e) => log('overlay toast ' + e.payload.title));
  await host.listen('test:ping', (e) => log('overlay ping ' + e.payload.n));
  await host.listen('test:main-ready', () => emit('test:overlay-ready', {}));
  await log('overlay listening');
})();
)JS"));
  ASSERT_TRUE(p.wait_line("[test] done", 90s)) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] overlay answered=true")) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] main got toast:Clip opgeslagen\n")) << p.all_err();
  EXPECT_TRUE(p.wait_line("[test] overlay show Clip opgeslagen", 30s)) << p.all_err();
  EXPECT_TRUE(p.wait_line("[test] overlay toast Clip opgeslagen", 30s)) << p.all_err();
  EXPECT_TRUE(p.wait_line("[test] overlay ping 1", 30s)) << p.all_err();
}

// Both pages share one origin, which holds the notification permission; only
// the main page's notifications reach the desktop.
TEST_F(ShellE2E, OnlyTheMainPageShowsDesktopNotifications) {
  PrivateBus bus;
  bus.add_template("notification_daemon", "org.freedesktop.Notifications");
  auto env = s.env(R"JS(
(async () => {
  await log('main permission ' + Notification.permission);
  new Notification('Vorlek', { body: 'van de hoofdpagina' });
})();
)JS",
                   R"JS(
(async () => {
  const note = new Notification('Vorlek', { body: 'van de overlay' });
  note.onshow = () => log('overlay notification shown');
  note.onclose = () => log('overlay notification closed');
})();
)JS");
  env.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus.address());
  VorlekProcess p({}, env);
  const auto calls = [&] {
    return bus.call("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                    {"--method", "org.freedesktop.DBus.Mock.GetCalls"})
        .out;
  };
  // The engine reports no "show" to the page; the desktop's daemon is the
  // proof. The overlay's notification is closed before it gets there.
  ASSERT_TRUE(wait_until([&] { return calls().find("van de hoofdpagina") != std::string::npos; }, 90s))
      << calls() << p.all_err();
  EXPECT_TRUE(p.has_line("[test] main permission granted")) << p.all_err();
  const auto overlay = p.wait_line("[test] overlay notification ", 30s);
  ASSERT_TRUE(overlay) << p.all_err();
  EXPECT_NE(overlay->find("closed"), std::string::npos) << *overlay;
  EXPECT_EQ(calls().find("van de overlay"), std::string::npos) << calls();
}

// The pages run only the scripts the build made digests of: an inline script
// or handler that outside text could bring, and eval, are refused, while the
// page itself and the media server's pictures work.
TEST_F(ShellE2E, PagesRunOnlyTheirOwnScripts) {
  // The picture lies in the save folder, where the media server serves from.
  const std::filesystem::path media = s.root() / "clips";
  std::filesystem::create_directories(media);
  json settings = json::parse(read_file(s.settings_file()));
  settings["saveDir"] = media.string();
  write_file(s.settings_file(), settings.dump());
  const std::filesystem::path picture = media / "punt.png";
  RunResult made = run({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "color=c=red:size=8x8",
                        "-frames:v", "1", picture.string()},
                       {}, {}, 60s);
  ASSERT_EQ(made.exit_code, 0) << made.err;
  VorlekProcess p({}, s.env(R"JS(
const until = async (fn, ms = 30000) => { for (let t = Date.now(); Date.now() - t < ms; await sleep(100)) if (fn()) return true; return !!fn(); };
(async () => {
  const refused = [];
  let policy = '';
  document.addEventListener('securitypolicyviolation', (e) => {
    refused.push(e.effectiveDirective);
    policy = e.originalPolicy;
  });
  const box = document.createElement('div');
  box.innerHTML = '<button id="injected" onclick="window.__ran = (window.__ran || 0) + 1">x</button>';
  document.body.appendChild(box);
  document.getElementById('injected').click();
  const inline = document.createElement('script');
  inline.textContent = 'window.__ran = (window.__ran || 0) + 10';
  document.body.appendChild(inline);
  let evaluated = 'no';
  try { evaluated = String((0, eval)('1 + 1')); } catch (e) { evaluated = e.name; }
  await until(() => refused.length >= 3);
  await log('ran=' + (window.__ran || 0) + ' eval=' + evaluated + ' refused=' + refused.sort().join(','));
  await log('policy ' + policy);
  const img = new Image();
  img.src = vorMedia(PICTURE);
  const loaded = await img.decode().then(() => img.naturalWidth, (e) => 'error ' + e);
  await log('picture ' + loaded + ' page=' + (typeof state === 'object' && typeof vor === 'object'));
  await log('done');
})();
)JS" + std::string("const PICTURE = ") + json(picture.string()).dump() + ";"));
  ASSERT_TRUE(p.wait_line("[test] done", 90s)) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] ran=0 eval=EvalError refused=script-src,script-src-attr,script-src-elem")) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] picture 8 page=true")) << p.all_err();
  const std::string policy = p.wait_line("[test] policy ", 1s).value_or("");
  EXPECT_TRUE(std::regex_search(
      policy, std::regex("script-src 'sha256-[A-Za-z0-9+/=]{44}' 'sha256-[A-Za-z0-9+/=]{44}' 'sha256-[A-Za-z0-9+/=]{44}';")))
      << policy;
  EXPECT_TRUE(std::regex_search(policy, std::regex(R"(img-src 'self' data: https: http://127\.0\.0\.1:\d+)"))) << policy;
  EXPECT_EQ(policy.find("unsafe-eval"), std::string::npos) << policy;
}

}  // namespace
}  // namespace vorlek::test
