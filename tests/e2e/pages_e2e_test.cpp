// The main page on the real program under Xvfb + openbox: start-up, the
// title bar and its window buttons, the capture bar driving the replay buffer
// (fake capture) and saving a clip into the library, and the clip library's
// main road, with screenshots in
// <build>/e2e-shots/pages-*.png to look at.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <thread>

#include "support/e2e_session.h"

namespace vorlek::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Geometry {
  int x = 0, y = 0, w = 0, h = 0;
};

// Start of every page script: the script may run before the page script has.
constexpr const char* kPageReady =
    "const pageReady = (async () => { for (let i = 0; i < 300 && typeof state === 'undefined'; i++) await sleep(100); })();\n";

class PagesE2E : public E2ETest {
 protected:
  // Parses the KEY=VALUE lines that xdotool prints for --shell, taking only X, Y, WIDTH and
  // HEIGHT. Other keys and lines without '=' are skipped. A key that never appears stays 0, and
  // atoi turns a value that is not a number into 0.
  Geometry geometry(const std::string& id) {
    Geometry g;
    std::istringstream in(s.x({"xdotool", "getwindowgeometry", "--shell", id}).out);
    std::string line;
    while (std::getline(in, line)) {
      auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      int v = std::atoi(line.c_str() + eq + 1);
      std::string k = line.substr(0, eq);
      if (k == "X") g.x = v;
      if (k == "Y") g.y = v;
      if (k == "WIDTH") g.w = v;
      if (k == "HEIGHT") g.h = v;
    }
    return g;
  }

  // The window's geometry once two looks 150 ms apart agree.
  Geometry settled(const std::string& id) {
    Geometry last = geometry(id);
    // The loop runs at most 60 times, so it gives up after about 9 s. It then returns the last
    // reading even if the window was still moving.
    for (int i = 0; i < 60; ++i) {
      std::this_thread::sleep_for(150ms);
      const Geometry now = geometry(id);
      if (now.x == last.x && now.y == last.y && now.w == last.w && now.h == last.h) break;
      last = now;
    }
    return last;
  }

  // Only the vertical flag is checked. The window buttons toggle both flags together, so this one
  // flag is enough to tell the two states apart.
  bool maximized(const std::string& id) {
    return s.x({"xprop", "-id", id, "_NET_WM_STATE"}).out.find("MAXIMIZED_VERT") != std::string::npos;
  }

  // Clicks at a point of the window's client area.
  void click(const std::string& id, int cx, int cy, int repeat = 1) {
    // The geometry is read again on each click, because the window may have moved or changed size
    // since the last one. The point is given relative to the window and turned into screen
    // coordinates here.
    Geometry g = geometry(id);
    s.x({"xdotool", "mousemove", std::to_string(g.x + cx), std::to_string(g.y + cy)});
    std::this_thread::sleep_for(150ms);
    // Up to --repeat clicks of button 1, 80 ms apart. The 600 ms wait after them gives the page
    // and the window manager time to react before the caller checks anything.
    s.x({"xdotool", "click", "--repeat", std::to_string(repeat), "--delay", "80", "1"});
    std::this_thread::sleep_for(600ms);
  }

  // Waits until `pred` holds, checking every 100 ms.
  template <class F>
  bool eventually(F pred, std::chrono::milliseconds limit = 30s) {
    for (auto t = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() - t < limit;) {
      if (pred()) return true;
      std::this_thread::sleep_for(100ms);
    }
    // After the limit runs out, the condition is checked once more, so a change at the very end
    // still counts.
    return pred();
  }

  // Takes the screenshots the script asks for ("[test] shot:NAME") until "[test] done".
  void follow_shots(VorlekProcess& p, const std::vector<std::string>& names, std::chrono::seconds each) {
    for (const auto& n : names) {
      // A failed ASSERT here only ends follow_shots. The test body goes on, and later waits then
      // fail with the program's stderr. The names must come in the same order the script logs
      // them.
      ASSERT_TRUE(p.wait_line("[test] shot:" + n, each)) << n << "\n" << p.all_err();
      s.screenshot("pages-" + n);
    }
  }
};

TEST_F(PagesE2E, SplashNavigationAndWindowButtons) {
  // The page script waits for the splash for at most 100 × 100 ms and logs whether it left within
  // 6.6 s. It then clicks every top-nav link and the settings icon, logging the ids of the visible
  // views after each click. Last, it calls the minimise channel. Every logged line is compared
  // exactly further down.
  VorlekProcess p({}, s.env(std::string(kPageReady) + R"JS(
(async () => {
  await pageReady;
  for (let i = 0; i < 100 && document.getElementById('splash'); i++) await sleep(100);
  await log('splash gone=' + !document.getElementById('splash') + ' within 6.6 s=' + (Date.now() - startedAt <= 6600));
  await log('start view=' + state.view);
  const shown = () => Array.from(document.querySelectorAll('.view:not(.hidden)')).map((v) => v.id).join(',');
  for (const v of ['home', 'discover', 'events', 'ranking', 'clips']) {
    document.querySelector('#topNav a[data-view="' + v + '"]').click();
    await log('nav ' + v + '=' + shown() + ' active=' + document.querySelector('#topNav a.active').dataset.view);
  }
  document.querySelector('.tb-icons a[data-view="settings"]').click();
  await log('icon settings=' + shown() + ' bar=' + document.body.dataset.view);
  document.querySelector('#topNav a[data-view="clips"]').click();
  for (let i = 0; i < 100 && document.getElementById('splash'); i++) await sleep(100);
  // The window channels answer: the window goes to the task bar.
  try { await vor.win.min(); await log('win channels=yes'); } catch (e) { await log('win channels=' + e.message); }
  await log('done');
})();
)JS"));
  const std::string id = main_window();
  // An empty id means no main window showed up. The program's stderr goes into the failure
  // message.
  ASSERT_FALSE(id.empty()) << p.all_err();
  std::this_thread::sleep_for(300ms);
  // ffmpeg rather than import: an import this early held the page script back.
  fs::create_directories(fs::path(VORLEK_BINARY_DIR) / "e2e-shots");
  // A single frame of the whole 1920x1080 display is grabbed right after the window appears, so
  // the splash is still in the picture.
  s.x({"ffmpeg", "-v", "error", "-y", "-f", "x11grab", "-video_size", "1920x1080", "-i", s.display(), "-frames:v", "1",
       (fs::path(VORLEK_BINARY_DIR) / "e2e-shots" / "pages-splash.png").string()});
  ASSERT_TRUE(p.wait_line("[test] done", 30s)) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] splash gone=true within 6.6 s=true"));
  EXPECT_TRUE(p.has_line("[test] start view=home"));
  // Each click must leave exactly one view shown, e.g. "nav discover=view-discover
  // active=discover". A second visible view would add ",view-…" and break the match.
  for (const char* v : {"home", "discover", "events", "ranking", "clips"}) {
    EXPECT_TRUE(p.has_line(std::string("[test] nav ") + v + "=view-" + v + " active=" + v)) << v;
  }
  EXPECT_TRUE(p.has_line("[test] icon settings=view-settings bar=settings"));
  s.screenshot("pages-start");

  // "yes" only means the minimise call returned. The WM_STATE check that follows confirms the
  // window really went to the task bar.
  ASSERT_TRUE(p.has_line("[test] win channels=yes")) << p.all_err();
  EXPECT_TRUE(eventually([&] { return s.x({"xprop", "-id", id, "WM_STATE"}).out.find("Iconic") != std::string::npos; }));
  // The window is brought back and mapped again before the drag, because a minimised window cannot
  // be dragged.
  s.x({"xdotool", "windowactivate", "--sync", id});
  ASSERT_TRUE(eventually([&] { return s.window_mapped("^Vorlek$"); }));
  // A press and move on the title bar's empty left part drags the window.
  Geometry g0 = geometry(id);
  // The point is 260 px right of the window's left edge and 28 px down, inside the title bar. px
  // is not const because the nudge loop pushes it right one pixel at a time.
  int px = g0.x + 260;
  const int py = g0.y + 28;
  auto move_to = [&](int x, int y) { s.x({"xdotool", "mousemove", std::to_string(x), std::to_string(y)}); };
  move_to(px, py);
  s.x({"xdotool", "mousedown", "1"});
  // The page starts the window manager's move on the press; until the
  // window manager holds the pointer, moves are lost. Nudge until the
  // window follows, then measure the drag from where it has settled.
  bool started = false;
  // At most 300 nudges of 1 px each, 50 ms apart, which is about 15 s. The drag counts as started
  // as soon as the window's position differs from g0.
  for (int i = 0; i < 300 && !started; ++i) {
    move_to(++px, py);
    std::this_thread::sleep_for(50ms);
    const Geometry g = geometry(id);
    started = g.x != g0.x || g.y != g0.y;
  }
  ASSERT_TRUE(started) << "drag did not start";
  // The geometry after the nudges is the baseline, so the offset checked below covers only the six
  // measured moves.
  const Geometry gs = settled(id);
  // The last move ends at (px + 120, py + 60), so the window should travel 120 by 60 px. The 12 px
  // tolerance below allows for movement lost while the window manager catches up.
  for (int i = 1; i <= 6; ++i) {
    move_to(px + 20 * i, py + 10 * i);
    std::this_thread::sleep_for(40ms);
  }
  s.x({"xdotool", "mouseup", "1"});
  // The old geometry can still be reported right after release. The test first waits for any
  // change away from gs, then waits for it to settle.
  ASSERT_TRUE(eventually([&] { Geometry g = geometry(id); return g.x != gs.x || g.y != gs.y; })) << "drag did not move";
  const Geometry g1 = settled(id);
  EXPECT_NEAR(g1.x - gs.x, 120, 12);
  EXPECT_NEAR(g1.y - gs.y, 60, 12);

  // Window buttons, right to left: close (46 px), maximise, minimise.
  auto button = [&](int n) {
    Geometry g = geometry(id);
    click(id, g.w - 23 - 46 * n, 28);
  };
  button(1);
  EXPECT_TRUE(eventually([&] { return maximized(id); })) << "wMax did not maximise";
  // The same button restores the window, so a second click must clear the maximised flag.
  button(1);
  EXPECT_TRUE(eventually([&] { return !maximized(id); })) << "wMax did not restore";
  button(2);
  EXPECT_TRUE(eventually([&] { return s.x({"xprop", "-id", id, "WM_STATE"}).out.find("Iconic") != std::string::npos; }))
      << "wMin did not minimise";
  // The window is brought back from the task bar so the close button can be clicked.
  s.x({"xdotool", "windowactivate", "--sync", id});
  ASSERT_TRUE(eventually([&] { return s.window_mapped("^Vorlek$"); }));
  button(0);
  EXPECT_TRUE(eventually([&] { return !s.window_mapped("^Vorlek$"); })) << "wClose did not hide the window";
  // Close only hides the window: the window must no longer be mapped while the process still runs.
  EXPECT_TRUE(p.running()) << "wClose must leave the program running in the tray";
}

// Makes a short test video (or a picture) with FFmpeg.
void make_media(const fs::path& file, const std::string& source) {
  fs::create_directories(file.parent_path());
  // The -f lavfi input makes FFmpeg generate frames from the filter description in source instead
  // of reading a file.
  std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", source};
  // A .mp4 file gets 3 s of H.264 in yuv420p. +faststart puts the file's index at the front. Any
  // other extension gets a single frame, which the image encoder matching that extension writes
  // out.
  if (file.extension() == ".mp4") {
    for (const char* a : {"-t", "3", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-movflags", "+faststart"}) argv.push_back(a);
  } else {
    for (const char* a : {"-frames:v", "1"}) argv.push_back(a);
  }
  argv.push_back(file.string());
  ASSERT_EQ(run(argv).exit_code, 0) << file;
  // The scan leaves files alone while they may still be written: these are
  // from a minute ago.
  fs::last_write_time(file, fs::last_write_time(file) - std::chrono::minutes(1));
}

TEST_F(PagesE2E, CaptureBarDrivesTheBuffer) {
  // The script waits up to 10 s for a recorder, then up to 60 s for the program's own buffer, and
  // switches it off. It logs the off bar, switches the buffer on and logs the starting and
  // buffering states. It then emits a game name written as markup and lets the buffer fill for 12
  // s. Next it clicks Clip and waits up to 60 s for one more library entry and its toast. Finally
  // it stops the buffer.
  auto env = s.env(std::string(kPageReady) + R"JS(
(async () => {
  await pageReady;
  const until = async (fn, ms = 30000) => { for (let t = Date.now(); Date.now() - t < ms; await sleep(100)) if (fn()) return true; return !!fn(); };
  const pill = () => document.getElementById('statusText').textContent;
  await until(() => state.rec, 10000);
  if (!state.rec) {
    await log('no recorder');
    return;
  }
  // The program starts its buffer by itself (record mode "always"). The page
  // script can run before that start: a click then would race it, so the
  // test waits for the program's own buffer first.
  await until(() => state.rec.state === 'buffering', 60000);
  if (state.rec.state !== 'off') {
    document.getElementById('btnBuffer').click();
    await until(() => pill() === 'Buffer uit');
  }
  await log('off pill=' + pill() + ' clip disabled=' + document.getElementById('btnClip').disabled +
            ' button=' + document.getElementById('btnBuffer').textContent);
  await log('shot:bar-off');
  await sleep(1500);
  document.getElementById('btnBuffer').click();
  await until(() => pill() === 'Buffer starten…', 5000);
  await log('starting seen=' + (pill() === 'Buffer starten…' || state.rec.state === 'buffering'));
  await until(() => state.rec.state === 'buffering', 40000);
  await log('on pill=' + pill() + ' class=' + document.getElementById('statusPill').className +
            ' clip disabled=' + document.getElementById('btnClip').disabled + ' button=' + document.getElementById('btnBuffer').textContent);
  await window.__VORLEK_HOST__.invoke('call', { ch: 'test:emit', args: ['game:changed', '<img src=x onerror=alert(1)>', 0] });
  await until(() => !document.getElementById('gamePill').classList.contains('hidden'), 5000);
  await log('game=' + document.getElementById('gamePill').textContent + ' imgs=' + document.querySelectorAll('#capBar img').length);
  await log('shot:bar-buffering');
  await sleep(1500);
  // "Clip": a clip of what the buffer holds joins the library.
  await sleep(12000);
  const before = state.clips.length;
  const shown = [];
  new MutationObserver((ms) => ms.forEach((m) => m.addedNodes.forEach((n) => shown.push(n.textContent))))
    .observe(document.getElementById('toasts'), { childList: true });
  document.getElementById('btnClip').click();
  const saved = await until(() => state.clips.length === before + 1, 60000);
  await until(() => shown.some((t) => t.startsWith('Clip opgeslagen')), 10000);
  await log('clip saved=' + saved + ' kind=' + (saved ? state.clips[0].type : '-') +
            ' toast=' + shown.some((t) => t.startsWith('Clip opgeslagen')) + ' toasts=' + shown.join('|'));
  document.getElementById('btnBuffer').click();
  await until(() => state.rec.state === 'off', 20000);
  await log('stopped pill=' + pill());
  await log('done');
})();
)JS");
  // The fake-capture flag goes into the environment before the process is built, so it is present
  // from start-up on.
  env.emplace_back("VORLEK_FAKE_CAPTURE", "1");
  VorlekProcess p({}, env);
  ASSERT_FALSE(main_window().empty()) << p.all_err();
  // The result is deliberately ignored. This only waits until one of the two branches has logged,
  // so the next line can tell a missing recorder apart from a slow start.
  eventually([&] { return p.has_line("[test] no recorder") || p.has_line("[test] shot:bar-off"); }, 40s);
  ASSERT_FALSE(p.has_line("[test] no recorder")) << "rec:status answers null: set-up made no recorder";
  follow_shots(p, {"bar-off", "bar-buffering"}, 60s);
  // 150 s covers the script's fixed waits of about 16 s, plus its own limits of up to 60 s for the
  // buffer and 60 s for the save.
  ASSERT_TRUE(p.wait_line("[test] done", 150s)) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] off pill=Buffer uit clip disabled=true button=Buffer aan"));
  EXPECT_TRUE(p.has_line("[test] starting seen=true"));
  // While buffering, the status pill must also carry the "on" class and the buffer length, and the
  // Clip button must be enabled.
  EXPECT_TRUE(p.has_line("[test] on pill=Replay-buffer actief · 30s class=status on clip disabled=false button=Pauze"))
      << p.all_err();
  // The game name must show its markup as plain text, and the capture bar must hold no img element
  // at all.
  EXPECT_TRUE(p.has_line("[test] game=🎮 <img src=x onerror=alert(1)> imgs=0"));
  EXPECT_TRUE(p.has_line("[test] clip saved=true kind=video toast=true")) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] stopped pill=Buffer uit"));
}

TEST_F(PagesE2E, LibraryMainRoad) {
  // The media files are written before the program starts, so the library's start-up scan finds
  // all three in this folder under the session root.
  const fs::path save = s.root() / "home" / "Videos" / "Vorlek";
  // Two videos and one picture, from different lavfi sources. The test expects two Clip cards and
  // one Screenshot card.
  make_media(save / "Verlaten stad.mp4", "testsrc2=s=640x360:r=30");
  make_media(save / "Ace op Dust.mp4", "mandelbrot=s=640x360:r=30");
  make_media(save / "Scherm.png", "smptehdbars=s=640x360");
  // The script checks the three cards with loaded thumbnails and renames one clip to markup. It
  // asks the test for a pointer over a card until its preview plays. It then tries favourite, kind
  // filters, a search with spaces and capitals, and the folder create/move/rename/delete flow. It
  // ends by deleting a clip through the confirmation dialog.
  VorlekProcess p({}, s.env(std::string(kPageReady) + R"JS(
(async () => {
  await pageReady;
  const HOSTILE = '<img src=x onerror=alert(1)>';
  const until = async (fn, ms = 30000) => { for (let t = Date.now(); Date.now() - t < ms; await sleep(100)) if (fn()) return true; return !!fn(); };
  const cards = () => Array.from(document.querySelectorAll('#grid .card-clip'));
  const card = (title) => cards().find((c) => c.querySelector('.t').textContent === title);
  const click = (el) => el.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true }));
  const menuItem = (text) => Array.from(document.querySelectorAll('#popMenu .pm-item')).find((a) => a.textContent.includes(text));
  await until(() => !document.getElementById('splash'));
  document.querySelector('#topNav a[data-view="clips"]').click();
  await until(() => cards().length === 3 && cards().every((c) => { const i = c.querySelector('img'); return i && i.complete && i.naturalWidth > 0; }));
  await log('cards=' + cards().map((c) => c.querySelector('.t').textContent + '/' + c.querySelector('.badge.kind').textContent).sort().join(',') +
            ' thumbs=' + cards().filter((c) => c.querySelector('img').naturalWidth > 0).length + ' count=' + document.getElementById('libCount').textContent);

  // A clip titled with markup shows the markup as text.
  const ace = state.clips.find((c) => c.title === 'Ace op Dust');
  await vor.lib.update(ace.id, { title: HOSTILE });
  await until(() => card(HOSTILE));
  await log('hostile shown=' + !!card(HOSTILE) + ' imgs with src x=' + document.querySelectorAll('img[src="x"]').length);

  // Hover preview through the media server: the test moves the real pointer.
  // The library's start-up scan reloads the grid when it ends, which can
  // replace the card under the pointer: then the pointer comes again.
  const playing = (c) => { const v = c.querySelector('video'); return v && v.classList.contains('ready') && !v.paused && v.currentTime > 0.2; };
  let target = null;
  for (let round = 1; round <= 5; round++) {
    target = card('Verlaten stad');
    const r = target.getBoundingClientRect();
    await log('hover#' + round + ' ' + Math.round(r.left + r.width / 2) + ' ' + Math.round(r.top + r.height / 3));
    const shown = target;
    await until(() => playing(shown) || !shown.isConnected, 30000);
    if (shown.isConnected) break;
  }
  const v = target.querySelector('video');
  await log('preview playing=' + (!!v && !v.paused && v.currentTime > 0.2) + ' src=' + (v ? v.src.replace(/^(http:\/\/127\.0\.0\.1:)\d+\/[^/]+\//, '$1PORT/SECRET/') : '-'));
  await log('shot:library-hover');
  await sleep(1500);

  // Favourite.
  click(target.querySelector('[data-act="fav"]'));
  await until(() => card('Verlaten stad') && card('Verlaten stad').querySelector('[data-act="fav"]').textContent === '★');
  click(document.querySelector('#libSide [data-kind="fav"]'));
  await log('favourites=' + cards().map((c) => c.querySelector('.t').textContent).join(','));
  click(document.querySelector('#libSide [data-kind="screenshot"]'));
  await log('screenshots=' + cards().map((c) => c.querySelector('.t').textContent).join(',') + ' video=' + document.querySelectorAll('#grid .thumb[data-video]').length);
  click(document.querySelector('#libSide [data-kind="all"]'));
  const q = document.getElementById('q');
  q.value = '  verlaten '; q.dispatchEvent(new Event('input'));
  await log('search=' + cards().map((c) => c.querySelector('.t').textContent).join(','));
  q.value = ''; q.dispatchEvent(new Event('input'));

  // Folders: create with a colour, rename, move a clip in, delete.
  click(document.getElementById('folderAdd'));
  await sleep(100);
  document.getElementById('askInput').value = 'Clutches';
  click(document.querySelectorAll('#askColors .swatch')[4]);
  await log('shot:ask-text');
  await sleep(1500);
  click(document.getElementById('askOk'));
  await until(() => state.folders.length === 1);
  const f = state.folders[0];
  await log('folder=' + f.name + ' ' + f.color + ' dot=' + document.querySelector('#libSide [data-folder] .ls-dot').getAttribute('style'));
  click(card('Verlaten stad').querySelector('[data-act="move"]'));
  await sleep(100);
  await log('shot:move-menu');
  await sleep(1500);
  click(menuItem('Clutches'));
  await until(() => state.clips.some((c) => c.folder === f.id));
  click(document.querySelector('#libSide [data-folder]'));
  await log('in folder=' + cards().map((c) => c.querySelector('.t').textContent).join(','));
  click(document.querySelector('#libSide [data-folder] .ls-opt'));
  await sleep(50);
  click(menuItem('Hernoemen'));
  await sleep(100);
  document.getElementById('askInput').value = 'Beste';
  click(document.getElementById('askOk'));
  await until(() => state.folders[0] && state.folders[0].name === 'Beste');
  await log('renamed=' + document.querySelector('#libSide [data-folder] span').textContent);
  click(document.querySelector('#libSide [data-folder] .ls-opt'));
  await sleep(50);
  click(menuItem('Map verwijderen'));
  await sleep(100);
  await log('folder question=' + document.getElementById('confirmText').textContent + ' button=' + document.getElementById('confirmOk').textContent);
  click(document.getElementById('confirmOk'));
  await until(() => state.folders.length === 0);
  await log('after folder delete: choice=' + state.folder + ' cards=' + cards().length);

  // Delete a clip through the confirmation dialog, its preview released first.
  click(card('Verlaten stad').querySelector('[data-act="del"]'));
  await sleep(100);
  await log('delete question=' + document.getElementById('confirmText').textContent + ' button=' + document.getElementById('confirmOk').textContent);
  await log('shot:confirm');
  await sleep(1500);
  click(document.getElementById('confirmOk'));
  await until(() => cards().length === 2);
  await log('left=' + cards().map((c) => c.querySelector('.t').textContent).sort().join(','));
  await log('shot:library-after-delete');
  await sleep(1500);
  await log('done');
})();
)JS"));
  const std::string id = main_window();
  ASSERT_FALSE(id.empty()) << p.all_err();
  // Each "hover#N x y" asks for the pointer on the card (again).
  for (int round = 1; round <= 5; ++round) {
    const std::string ask = "[test] hover#" + std::to_string(round) + " ";
    ASSERT_TRUE(eventually([&] { return p.has_line(ask) || p.has_line("[test] preview playing="); }, 90s))
        << p.all_err();
    if (p.has_line("[test] preview playing=")) break;
    // The line already exists at this point, so the 1 s limit only covers reading it back.
    auto hover = p.wait_line(ask, 1s);
    ASSERT_TRUE(hover);
    int hx = 0, hy = 0;
    // The two numbers follow the "hover#N " prefix. Anything other than two integers fails the
    // test.
    ASSERT_EQ(std::sscanf(hover->c_str() + hover->find(ask) + ask.size(), "%d %d", &hx, &hy), 2);
    Geometry g = geometry(id);
    // The pointer first lands 30 px to the left, then moves onto the point. This makes a real move
    // into the card even when the pointer is already there from an earlier round. For example, a
    // request of "412 230" with the window at (100, 50) moves to (482, 280) and then to (512,
    // 280).
    s.x({"xdotool", "mousemove", std::to_string(g.x + hx - 30), std::to_string(g.y + hy)});
    std::this_thread::sleep_for(100ms);
    s.x({"xdotool", "mousemove", std::to_string(g.x + hx), std::to_string(g.y + hy)});
  }
  // These are the five shots the script asks for, in its order, each with up to 40 s to appear.
  follow_shots(p, {"library-hover", "ask-text", "move-menu", "confirm", "library-after-delete"}, 40s);
  ASSERT_TRUE(p.wait_line("[test] done", 30s)) << p.all_err();
  // The script sorts the cards by title, so this order does not depend on how the grid arranges
  // them.
  EXPECT_TRUE(p.has_line("[test] cards=Ace op Dust/Clip,Scherm/Screenshot,Verlaten stad/Clip thumbs=3 count=3 items"))
      << p.all_err();
  EXPECT_TRUE(p.has_line("[test] hostile shown=true imgs with src x=0"));
  // The preview's address is loopback. The port and the first path part change from run to run, so
  // the script replaces them with PORT and SECRET.
  EXPECT_TRUE(p.has_line("[test] preview playing=true src=http://127.0.0.1:PORT/SECRET/")) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] favourites=Verlaten stad"));
  EXPECT_TRUE(p.has_line("[test] screenshots=Scherm video=0"));
  EXPECT_TRUE(p.has_line("[test] search=Verlaten stad"));
  // The fifth swatch's colour must reach the folder's state and the sidebar dot's --fc style.
  EXPECT_TRUE(p.has_line("[test] folder=Clutches #ff4d6d dot=--fc:#ff4d6d"));
  EXPECT_TRUE(p.has_line("[test] in folder=Verlaten stad"));
  EXPECT_TRUE(p.has_line("[test] renamed=Beste"));
  EXPECT_TRUE(p.has_line(
      "[test] folder question=Map \"Beste\" verwijderen? De clips blijven gewoon bewaard. button=Verwijderen"));
  // Deleting the folder sets the filter back to "all", and all three clips are still shown.
  EXPECT_TRUE(p.has_line("[test] after folder delete: choice=all cards=3"));
  EXPECT_TRUE(p.has_line(
      "[test] delete question=\"Verlaten stad\" verwijderen? Dit kan niet ongedaan worden. button=Verwijderen"));
  // The renamed clip is still listed under its markup title.
  EXPECT_TRUE(p.has_line("[test] left=<img src=x onerror=alert(1)>,Scherm"));
  // The deleted clip is gone from disk, while the untouched video stays.
  EXPECT_FALSE(fs::exists(save / "Verlaten stad.mp4"));
  EXPECT_TRUE(fs::exists(save / "Ace op Dust.mp4"));
}

}  // namespace
}  // namespace vorlek::test
