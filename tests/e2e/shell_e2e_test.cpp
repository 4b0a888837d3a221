// The real program under Xvfb + openbox: the main page loads and reaches the
// program through the bridge, events reach the page, toasts show the overlay
// without taking the focus, and a second start hands over to the first.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <regex>
#include <thread>

#include "core/json.h"
#include "support/e2e_session.h"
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

}  // namespace
}  // namespace vorlek::test
