// The capture bar's Screenshot and Opnemen buttons on the real program, and
// recovery after the buffer FFmpeg is killed: the health card shows it, and
// a clip saved 3 s after the kill holds the seconds before it and plays.
// Screenshots in <build>/e2e-shots/recorder-*.png.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "support/e2e_session.h"
#include "support/process_util.h"

namespace vorlek::test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST_F(E2ETest, CaptureBarScreenshotRecordingAndRecovery) {
  auto env = s.env(R"JS(
(async () => {
  for (let i = 0; i < 300 && typeof state === 'undefined'; i++) await sleep(100);
  const until = async (fn, ms = 30000) => { for (let t = Date.now(); Date.now() - t < ms; await sleep(100)) if (fn()) return true; return !!fn(); };
  const cards = (kind) => Array.from(document.querySelectorAll('#grid .card-clip')).filter((c) => c.querySelector('.badge.kind.' + kind));
  await until(() => !document.getElementById('splash'));
  document.querySelector('#topNav a[data-view="clips"]').click();
  await until(() => state.rec && state.rec.state === 'buffering', 60000);
  await log('buffering=' + (state.rec && state.rec.state));

  document.getElementById('btnShot').click();
  await until(() => cards('screenshot').length === 1);
  const shot = cards('screenshot')[0];
  await until(() => { const i = shot.querySelector('img'); return i && i.complete && i.naturalWidth > 0; }, 15000);
  await log('screenshot card=' + shot.querySelector('.t').textContent.replace(/\d/g, 'N') + ' thumb=' + !!(shot.querySelector('img') && shot.querySelector('img').naturalWidth));

  const recordAsked = Date.now();
  document.getElementById('btnRecord').click();
  await until(() => state.rec.recording, 20000);
  const recording = Date.now();
  await log('recording label=' + document.getElementById('recLabel').textContent + ' pill=' + document.getElementById('statusText').textContent.replace(/\d/g, 'N'));
  await sleep(5000);
  const stopAsked = Date.now();
  document.getElementById('btnRecord').click();
  await until(() => cards('recording').length === 1, 60000);
  await log('recording card=' + cards('recording').length + ' label=' + document.getElementById('recLabel').textContent);
  await log('recorded from ' + (stopAsked - recording) + ' to ' + (stopAsked - recordAsked) + ' ms');
  await log('shot:grid');
  await sleep(1500);

  document.querySelector('.tb-icons a[data-view="settings"]').click();
  const health = () => { const c = document.getElementById('recHealth'); const b = c && c.querySelector('b'); return b ? b.textContent + ' | ' + c.querySelector('.muted').textContent : ''; };
  await until(() => health().startsWith('Replay-buffer actief'), 20000);
  await log('kill now');
  const killed = Date.now();
  await until(() => health().startsWith('Buffer start op'), 20000);
  await log('health=' + health());
  await log('shot:recovering');
  await until(() => health().startsWith('Replay-buffer actief'), 30000);
  await log('recovered=' + health());
  // One press 3 s after the kill: the clip holds the seconds before it.
  await sleep(Math.max(0, 3000 - (Date.now() - killed)));
  document.querySelector('#topNav a[data-view="clips"]').click();
  document.getElementById('btnClip').click();
  await until(() => cards('clip').length === 1, 60000);
  await log('clip card=' + cards('clip').length);
  await log('done');
})();
)JS");
  env.emplace_back("VORLEK_FAKE_CAPTURE", "1");
  // A light buffer, so a busy machine encodes it in real time.
  fs::create_directories(s.settings_file().parent_path());
  write_file(s.settings_file(), R"({"fps":15,"quality":"low","resolution":"720"})");
  VorlekProcess p({}, env);
  ASSERT_TRUE(p.wait_line("[test] shot:grid", 180s)) << p.all_err();
  s.screenshot("recorder-grid");
  ASSERT_TRUE(p.wait_line("[test] kill now", 60s)) << p.all_err();
  const pid_t ffmpeg = buffer_ffmpeg(p.pid()).first;
  ASSERT_GT(ffmpeg, 0);
  ASSERT_EQ(::kill(ffmpeg, SIGKILL), 0);
  ASSERT_TRUE(p.wait_line("[test] shot:recovering", 30s)) << p.all_err();
  s.screenshot("recorder-recovering");
  ASSERT_TRUE(p.wait_line("[test] done", 120s)) << p.all_err();

  EXPECT_TRUE(p.has_line("[test] buffering=buffering"));
  EXPECT_TRUE(p.has_line("[test] screenshot card=Screenshot NNNN-NN-NN NN-NN-NN thumb=true")) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] recording label=Stop pill=Opname · N:NN"));
  EXPECT_TRUE(p.has_line("[test] recording card=1 label=Opnemen"));
  EXPECT_TRUE(p.has_line("[test] health=Buffer start op… | Herstellen na: Encoder gestopt (code -9).")) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] recovered=Replay-buffer actief — je kunt altijd clippen"));
  EXPECT_TRUE(p.has_line("[test] clip card=1")) << read_file(s.root() / "data" / "Vorlek" / "logs" / "main.log");

  // The files behind the cards: a PNG, a recording of about 5 s, a clip that plays.
  const fs::path save = s.root() / "home" / "Videos" / "Vorlek";
  fs::path png, recording, clip;
  for (const auto& e : fs::directory_iterator(save)) {
    const std::string name = e.path().filename().string();
    if (e.path().extension() == ".png") png = e.path();
    if (name.ends_with("(opname).mp4")) recording = e.path();
    else if (e.path().extension() == ".mp4") clip = e.path();
  }
  ASSERT_FALSE(png.empty());
  ASSERT_FALSE(recording.empty());
  ASSERT_FALSE(clip.empty());
  auto duration = [](const fs::path& f) {
    return std::atof(run({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", f.string()})
                         .out.c_str());
  };
  // Everything between the two presses; before it at most the buffer
  // segment (2 s) the start fell in, after it at most the 2.3 s the stop
  // waits for the segment in progress; a frame either side.
  auto recorded = p.wait_line("[test] recorded from ", 1s);
  ASSERT_TRUE(recorded);
  int least_ms = 0, most_ms = 0;
  ASSERT_EQ(std::sscanf(recorded->c_str() + recorded->find("from "), "from %d to %d ms", &least_ms, &most_ms), 2)
      << *recorded;
  const double frame = 1.0 / 15, length = duration(recording);
  EXPECT_GE(length, least_ms / 1000.0 - frame) << *recorded;
  EXPECT_LE(length, most_ms / 1000.0 + 2.0 + 2.3 + 2 * frame) << *recorded;
  RunResult plays = run({"ffmpeg", "-v", "error", "-i", recording.string(), "-f", "null", "-"}, {}, {}, 60s);
  EXPECT_EQ(plays.exit_code, 0) << plays.err;
  // More than the restarted buffer could hold 3 s after the kill: the
  // seconds before it came from the failed buffer's segments.
  EXPECT_GT(duration(clip), 3.5);
  RunResult decode = run({"ffmpeg", "-v", "error", "-i", clip.string(), "-f", "null", "-"}, {}, {}, 60s);
  EXPECT_EQ(decode.exit_code, 0) << decode.err;
  EXPECT_TRUE(decode.err.empty()) << decode.err;
}

}  // namespace
}  // namespace vorlek::test
