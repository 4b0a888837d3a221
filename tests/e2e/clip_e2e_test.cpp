// The program's main road, on the real `vorlek`: a window plays a grey
// picture with sound (a white flash and a 1 kHz beep at the start of
// every second), the buffer grabs the screen (x11grab) and the sound
// (vorlek-audio on a private PulseAudio), the capture bar's "Clip" button is
// clicked in the page, and the clip shows up in the library grid, plays in
// the card's player, and holds the asked length with picture and sound in
// step. A save into a folder that went away ends in the failure toast.
// Screenshots: <build>/e2e-shots/clip-*.png.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>
#include <thread>

#include "support/e2e_session.h"
#include "support/media_checks.h"
#include "support/process_util.h"
#include "support/pulse_daemon.h"

namespace vorlek::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kClipSeconds = 6;
constexpr double kFrame = 1.0 / 30;

// A flash and a beep at the start of every second, played in real time. They
// last three frames: a player that drops a late frame still shows the flash.
// The beep is cut per sample: a filter switched per frame would start it on
// the first 1024-sample frame boundary after the second, up to 21 ms late.
// The picture is a plain grey, the lightest there is to make and show, so
// the player keeps its pace on a busy machine.
constexpr const char* kFlashAndBeep =
    "color=c=0x303030:s=320x180:r=30,drawbox=w=iw:h=ih:color=white:t=fill:enable='lt(mod(t,1),0.1)'[out0];"
    "aevalsrc='0.25*sin(2*PI*1000*t)*lt(mod(t,1),0.1)':s=48000:c=stereo[out1]";

// The window position of the main page's point (x, y), from xdotool.
std::pair<int, int> window_origin(const E2ESession& s, const std::string& id) {
  int x = 0, y = 0;
  std::istringstream in(s.x({"xdotool", "getwindowgeometry", "--shell", id}).out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("X=", 0) == 0) x = std::atoi(line.c_str() + 2);
    if (line.rfind("Y=", 0) == 0) y = std::atoi(line.c_str() + 2);
  }
  return {x, y};
}

// A flash or a beep every second, one for each second of the clip: the
// player kept its pace. Otherwise why not, with what it did.
std::optional<std::string> off_pace(const char* what, const std::vector<double>& onsets) {
  bool kept = onsets.size() >= static_cast<std::size_t>(kClipSeconds - 1);
  for (std::size_t i = 1; i < onsets.size(); ++i) kept = kept && std::abs(onsets[i] - onsets[i - 1] - 1.0) < 0.06;
  if (kept) return std::nullopt;
  return std::string("the player did not keep its pace: ") + what + " at " + json(onsets).dump() +
         " (one a second is wanted)";
}

class ClipE2E : public E2ETest {};

TEST_F(ClipE2E, ClipButtonPutsTheLastSecondsIntoTheLibrary) {
  PulseDaemon pulse;
  const fs::path save = s.root() / "home" / "Videos" / "Vorlek";
  fs::create_directories(s.settings_file().parent_path());
  write_file(s.settings_file(), json{{"clipSeconds", kClipSeconds},
                                     {"fps", 30},
                                     {"resolution", "720"},
                                     {"quality", "low"},
                                     {"recordMode", "always"},
                                     {"saveDir", save.string()},
                                     {"linkAfterClip", false},
                                     {"overlay", false},
                                     {"autoStart", false}}
                                    .dump());

  // The "game": a small window in the screen's top left corner, on top, its
  // sound on the private daemon. The clip shrinks the screen to 2/3.
  EnvList player_env = {{"DISPLAY", s.display()}, {"SDL_AUDIODRIVER", "pulseaudio"}};
  for (const auto& kv : pulse.env()) player_env.push_back(kv);
  BackgroundProcess player({"ffplay", "-hide_banner", "-loglevel", "error", "-alwaysontop", "-noborder", "-left", "0",
                            "-top", "0", "-x", "320", "-y", "180", "-f", "lavfi", "-i", kFlashAndBeep},
                           player_env);
  // Ahead of the other programs of a busy machine where that is allowed
  // (each of its threads); its pace is checked below either way.
  for (int i = 0; i < 200 && s.visible_windows(".").empty(); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_FALSE(s.visible_windows(".").empty()) << "the player shows no window";
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(player.pid()) + "/task", ec)) {
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(std::stoi(task.path().filename().string())), -10);
  }
  const std::string player_in_clip = "200:110:4:4";

  auto env = s.env(R"JS(
const pageReady = (async () => { for (let i = 0; i < 300 && typeof state === 'undefined'; i++) await sleep(100); })();
(async () => {
  await pageReady;
  const until = async (fn, ms = 30000) => { for (let t = Date.now(); Date.now() - t < ms; await sleep(100)) if (fn()) return true; return !!fn(); };
  const cards = () => Array.from(document.querySelectorAll('#grid .card-clip'));
  // Every toast the page shows (each stays 4.2 s only).
  const shown = [];
  new MutationObserver((ms) => ms.forEach((m) => m.addedNodes.forEach((n) => shown.push(n.textContent.replace(/\s+/g, ' ').trim()))))
    .observe(document.getElementById('toasts'), { childList: true });
  const toastTexts = () => shown.slice();
  await log('page ready');
  await until(() => !document.getElementById('splash'));
  document.querySelector('#topNav a[data-view="clips"]').click();
  if (!await until(() => state.rec, 15000)) { await log('no recorder'); return; }
  await log('recorder ' + state.rec.state);
  if (!await until(() => state.rec.state === 'buffering' && !document.getElementById('btnClip').disabled, 60000)) {
    await log('buffer did not start: ' + JSON.stringify(state.rec));
    return;
  }
  const before = state.clips.length;
  // The test presses G once the buffer holds enough for the clip and the
  // segments around it.
  const enough = new Promise((r) => document.addEventListener('keydown', (e) => { if (e.key === 'g') r(); }));
  await log('buffering');
  await enough;
  document.getElementById('btnClip').click();
  const clickedAt = Date.now();
  await log('clicked cards before=' + before);
  if (!await until(() => state.clips.length === before + 1 && cards().some((c) => c.dataset.id === state.clips[0].id), 60000)) {
    await log('no card; toasts=' + JSON.stringify(toastTexts()));
    return;
  }
  const clip = state.clips[0];
  const card = cards().find((c) => c.dataset.id === clip.id);
  await until(() => { const i = card.querySelector('img'); return i && i.complete && i.naturalWidth > 0; }, 15000);
  await until(() => shown.some((t) => t.startsWith('Clip opgeslagen')), 10000);
  await log('card title=' + card.querySelector('.t').textContent + ' thumb=' + (card.querySelector('img') ? card.querySelector('img').naturalWidth > 0 : false) +
            ' toasts=' + JSON.stringify(toastTexts()));
  await log('clip path=' + clip.path);
  await sleep(2500);  // the test closes the player meanwhile
  await log('shot:library');
  await sleep(1500);

  // The card's player: the real pointer rests on it.
  const r = card.getBoundingClientRect();
  await log('hover ' + Math.round(r.left + r.width / 2) + ' ' + Math.round(r.top + r.height / 3));
  const played = await until(() => { const v = card.querySelector('video'); return v && !v.paused && v.currentTime > 1; }, 45000);
  const v = card.querySelector('video');
  await log('player playing=' + played + ' duration=' + (v ? v.duration.toFixed(2) : '-') +
            (v && !played ? ' ready=' + v.readyState + ' network=' + v.networkState + ' error=' + (v.error ? v.error.code + ' ' + v.error.message : '-') + ' src=' + v.src : ''));
  await log('shot:player');
  await sleep(1500);

  // The save folder goes away (the test puts a file in its place, then
  // presses Shift in the window): the next clip fails, and the user is told.
  const broken = new Promise((r) => document.addEventListener('keydown', (e) => { if (e.key === 'Shift') r(); }));
  await log('break folder');
  await broken;
  await log('folder broken');
  await sleep(Math.max(0, 5500 - (Date.now() - clickedAt)));  // past the cooldown
  shown.length = 0;
  document.getElementById('btnClip').click();
  await until(() => shown.some((t) => t.startsWith('Clip mislukt')), 60000);
  await log('after failure toasts=' + JSON.stringify(toastTexts()) + ' cards=' + state.clips.length);
  await log('shot:failed');
  await sleep(1500);
  await log('done');
})();
)JS");
  env.emplace_back("PULSE_SERVER", pulse.server());
  VorlekProcess p({}, env);

  const fs::path log = s.root() / "data" / "Vorlek" / "logs" / "main.log";
  ASSERT_TRUE(p.wait_line("[test] buffering", 180s)) << p.all_err();
  // Pieces of two seconds: the clip's seconds and one piece on either side.
  ASSERT_TRUE(wait_until([&] { return s.buffered_segments() >= kClipSeconds / 2 + 2; }, 120s)) << p.all_err();
  press_until_logged(p, "g", "[test] clicked");
  ASSERT_TRUE(p.wait_line("[test] clicked", 180s)) << p.all_err() << "\nlog:\n" << (fs::exists(log) ? read_file(log) : "");
  auto card = p.wait_line("[test] card ", 90s);
  ASSERT_TRUE(card) << p.all_err();
  EXPECT_NE(card->find("title=Clip 20"), std::string::npos) << *card;
  EXPECT_NE(card->find("thumb=true"), std::string::npos) << *card;
  EXPECT_NE(card->find("Clip opgeslagen"), std::string::npos) << *card;
  auto path_line = p.wait_line("[test] clip path=", 10s);
  ASSERT_TRUE(path_line);
  const fs::path clip = path_line->substr(path_line->find("path=") + 5);
  EXPECT_EQ(clip.parent_path(), save);

  player.signal(SIGKILL);
  player.wait_for(5s);
  ASSERT_TRUE(p.wait_line("[test] shot:library", 20s)) << p.all_err();
  s.screenshot("clip-library");

  auto hover = p.wait_line("[test] hover ", 20s);
  ASSERT_TRUE(hover) << p.all_err();
  int hx = 0, hy = 0;
  ASSERT_EQ(std::sscanf(hover->c_str() + hover->find("hover ") + 6, "%d %d", &hx, &hy), 2);
  const auto windows = s.visible_windows("^Vorlek$");
  ASSERT_FALSE(windows.empty());
  const auto [wx, wy] = window_origin(s, windows.front());
  s.x({"xdotool", "mousemove", std::to_string(wx + hx - 30), std::to_string(wy + hy)});
  std::this_thread::sleep_for(100ms);
  s.x({"xdotool", "mousemove", std::to_string(wx + hx), std::to_string(wy + hy)});
  auto playing = p.wait_line("[test] player playing=", 70s);
  ASSERT_TRUE(playing) << p.all_err();
  EXPECT_NE(playing->find("playing=true"), std::string::npos) << *playing;
  ASSERT_TRUE(p.wait_line("[test] shot:player", 10s));
  s.screenshot("clip-player");

  // The folder is moved away and a file takes its place.
  ASSERT_TRUE(p.wait_line("[test] break folder", 20s)) << p.all_err();
  const fs::path moved = s.root() / "moved";
  fs::rename(save, moved);
  write_file(save, "geen map");
  ASSERT_TRUE(press_until_logged(p, "shift", "[test] folder broken")) << p.all_err();
  auto failed = p.wait_line("[test] after failure", 90s);
  ASSERT_TRUE(failed) << p.all_err();
  EXPECT_NE(failed->find("Clip mislukt"), std::string::npos) << *failed;
  EXPECT_NE(failed->find("cards=1"), std::string::npos) << *failed;
  ASSERT_TRUE(p.wait_line("[test] shot:failed", 10s));
  s.screenshot("clip-failed");
  ASSERT_TRUE(p.wait_line("[test] done", 20s)) << p.all_err();

  // The file itself: the asked length, a steady picture, sound on the first
  // track, and every flash with its beep.
  const fs::path file = moved / clip.filename();
  const json info = probe_streams(file);
  ASSERT_TRUE(info.is_object()) << file;
  EXPECT_NEAR(std::stod(info["format"]["duration"].get<std::string>()), kClipSeconds, kFrame);
  const auto video = frame_times(file, "v:0");
  EXPECT_GT(video.size(), static_cast<std::size_t>(kClipSeconds * 30 - 2));
  EXPECT_LE(largest_gap(video), 1.5 * kFrame) << "the picture stops";
  EXPECT_GT(tone_share(decode_audio(file, 0), 1000), 0.3) << "the first track has no sound";
  const auto beeps = beep_onsets(file, 0);
  EXPECT_GE(beeps.size(), static_cast<std::size_t>(kClipSeconds - 1)) << "the sound stops";
  // Picture and sound in step: the distance from each flash to its beep
  // stays within 50 ms all through the clip (no drift), and is at most
  // 100 ms (the sound's start is placed within that). That says something
  // about the recorder only when the player kept its pace (a beep and a
  // flash every second); a starved player shows and plays late by amounts of
  // its own, and the test fails with what it measured.
  const auto flashes = flash_onsets(file, player_in_clip);
  const auto beeps_off = off_pace("beeps", beeps), flashes_off = off_pace("flashes", flashes);
  EXPECT_FALSE(beeps_off) << *beeps_off;
  EXPECT_FALSE(flashes_off) << *flashes_off;
  if (!beeps_off && !flashes_off) {
    const auto offsets = flash_to_beep_offsets(flashes, beeps, 0.3);
    ASSERT_GE(offsets.size(), static_cast<std::size_t>(kClipSeconds - 2));
    const auto [lo, hi] = std::minmax_element(offsets.begin(), offsets.end());
    RecordProperty("flash_to_beep_ms", std::to_string(std::lround(*lo * 1000)) + ".." + std::to_string(std::lround(*hi * 1000)));
    const std::string seen = "flashes " + json(flashes).dump() + " beeps " + json(beeps).dump();
    EXPECT_LE(*hi - *lo, 0.05) << "sound and picture drift apart: " << seen;
    EXPECT_LE(std::max(-*lo, *hi), 0.1) << "sound and picture out of step: " << seen;
  }
  if (HasFailure()) {
    std::error_code ec;
    fs::copy_file(file, fs::path(VORLEK_BINARY_DIR) / "e2e-shots" / "clip-failed.mp4", fs::copy_options::overwrite_existing, ec);
  }
}

}  // namespace
}  // namespace vorlek::test
