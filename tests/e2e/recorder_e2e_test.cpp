// The capture bar's Screenshot and Opnemen buttons on the real program, and
// recovery after the buffer FFmpeg is killed: the health card shows it, and
// a clip saved 3 s after the kill holds the seconds before it and plays. A
// long recording of the speakers and a microphone, each with a tone of its
// own, with the clip key pressed during it: the recording, that clip, the
// editor's track players and its export each carry every sound on its own
// track, and the recording keeps the key's bookmark.
// Screenshots in <build>/e2e-shots/recorder-*.png.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>

#include "core/json.h"
#include "support/cloud_double.h"
#include "support/e2e_session.h"
#include "support/media_checks.h"
#include "support/process_util.h"
#include "support/pulse_daemon.h"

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


// The loudest sample of s16le PCM, as a share of full scale.
double peak(const std::string& pcm) {
  int most = 0;
  for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) {
    std::int16_t x;
    std::memcpy(&x, pcm.data() + i, 2);
    most = std::max(most, std::abs(int(x)));
  }
  return most / 32768.0;
}

// What the text after `key` in a "[test] ..." line holds, up to the next
// blank (or the end with `rest`).
std::string field(const std::string& line, const std::string& key, bool rest = false) {
  const auto at = line.find(key);
  if (at == std::string::npos) return {};
  const auto from = at + key.size();
  return line.substr(from, rest ? std::string::npos : line.find(' ', from) - from);
}

TEST_F(E2ETest, LongRecordingOfTwoSourcesKeepsEachOnItsTrackAndTheClipKeysBookmark) {
  if (!have_program("pactl")) GTEST_SKIP() << "pactl is needed";
  // The speakers play 440 Hz (a program's stream on the default output); the
  // microphone hears 880 Hz (a tone into a sink of its own, offered as the
  // default input at real-time pace).
  PulseDaemon pulse({"module-null-sink sink_name=vorlek_sink rate=48000",
                     "module-null-sink sink_name=mic_sink rate=48000", "module-sine sink=mic_sink frequency=880",
                     "module-remap-source source_name=test_mic master=mic_sink.monitor"});
  ASSERT_EQ(pulse.pactl({"set-default-source", "test_mic"}).exit_code, 0) << pulse.log();
  BackgroundProcess speakers = pulse.spawn({"ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                                            "sine=f=440:r=48000", "-f", "pulse", "-device", "vorlek_sink", "speakers"});
  const fs::path save = s.root() / "home" / "Videos" / "Vorlek";
  fs::create_directories(s.settings_file().parent_path());
  write_file(s.settings_file(), json{{"fps", 15},
                                     {"quality", "low"},
                                     {"resolution", "720"},
                                     {"recordMode", "always"},
                                     {"systemAudio", true},
                                     {"mic", true},
                                     {"micDeviceId", "default"},
                                     {"clipSound", false},
                                     {"linkAfterClip", false},
                                     {"overlay", false},
                                     {"saveDir", save.string()}}
                                    .dump());

  auto env = s.env(std::string(kLibraryPrelude) + R"JS(
(async () => {
  try {
  await pageReady;
  const cards = (kind) => Array.from(document.querySelectorAll('#grid .card-clip')).filter((c) => c.querySelector('.badge.kind.' + kind));
  const shown = [];
  new MutationObserver((ms) => ms.forEach((m) => m.addedNodes.forEach((n) => shown.push(n.textContent.replace(/\s+/g, ' ').trim()))))
    .observe($e('toasts'), { childList: true });
  if (!await until(() => state.rec && state.rec.state === 'buffering', 120000)) { await log('no buffer ' + JSON.stringify(state.rec)); return; }
  await log('buffering tracks=' + JSON.stringify(state.rec.tracks));
  $e('btnRecord').click();
  if (!await until(() => state.rec.recording, 30000)) { await log('not recording'); return; }
  await log('recording');
  // The test presses the clip key: a clip, and a bookmark in the recording.
  if (!await until(() => cards('clip').length === 1 && shown.some((t) => t.includes('Bladwijzer gezet')), 120000)) {
    await log('no clip; toasts=' + JSON.stringify(shown));
    return;
  }
  await log('clip path=' + state.clips.find((c) => c.kind === 'clip').path);
  await sleep(4000);  // the recording goes on a while after the clip
  $e('btnRecord').click();
  if (!await until(() => cards('recording').length === 1, 120000)) { await log('no recording; toasts=' + JSON.stringify(shown)); return; }
  const rec = state.clips.find((c) => c.kind === 'recording');
  await log('recording marks=' + JSON.stringify(rec.marks || []) + ' tracks=' + JSON.stringify(rec.tracks) + ' duration=' + rec.duration);
  await log('recording path=' + rec.path);

  // In the editor: a player per track, and an export with the speakers muted.
  const realTracks = vor.lib.previewTracks;
  let previews = null;
  vor.lib.previewTracks = async (...a) => (previews = await realTracks(...a));
  const rows = () => Array.from(document.querySelectorAll('#edTracks .track'));
  click(cards('recording')[0]);
  if (!await until(() => state.view === 'editor' && rows().length === 3 && previews, 60000)) { await log('no mixer ' + JSON.stringify(previews)); return; }
  await log('editor marks=' + document.querySelectorAll('#tl .mark').length + ' tracks=' + rows().map((r) => r.querySelector('b').textContent).join(','));
  await log('editor previews=' + JSON.stringify(previews));
  await log('shot:editor');
  await sleep(1500);
  click(rows()[0].querySelector('.mute'));
  const id = state.current.id;
  click($e('edExport'));
  if (!await until(() => state.current && state.current.id !== id && state.current.kind === 'edit', 120000)) { await log('no export; toasts=' + JSON.stringify(shown)); return; }
  await log('export path=' + state.current.path);
  await log('done');
  } catch (e) {
    await log('error ' + e.message);
  }
})();
)JS");
  env.emplace_back("VORLEK_FAKE_CAPTURE", "1");
  env.emplace_back("PULSE_SERVER", pulse.server());
  VorlekProcess p({}, env);
  auto buffering = p.wait_line("[test] buffering", 180s);
  ASSERT_TRUE(buffering) << p.all_err();
  EXPECT_EQ(field(*buffering, "tracks="), R"(["Systeem","Discord","Microfoon"])");
  ASSERT_TRUE(p.wait_line("[test] recording", 60s)) << p.all_err();
  const auto recording_seen = std::chrono::steady_clock::now();
  // Some seconds into the recording, the clip key.
  const int pieces = s.buffered_segments();
  ASSERT_TRUE(wait_until([&] { return s.buffered_segments() >= pieces + 3; }, 60s)) << p.all_err();
  const auto pressed = std::chrono::steady_clock::now();
  s.x({"xdotool", "key", "F8"});
  auto clip_line = p.wait_line("[test] clip path=", 150s);
  ASSERT_TRUE(clip_line) << p.all_err();
  auto marks_line = p.wait_line("[test] recording marks=", 180s);
  ASSERT_TRUE(marks_line) << p.all_err();
  auto recording_line = p.wait_line("[test] recording path=", 10s);
  ASSERT_TRUE(recording_line);
  auto editor = p.wait_line("[test] editor marks=", 90s);
  ASSERT_TRUE(editor) << p.all_err();
  auto previews_line = p.wait_line("[test] editor previews=", 10s);
  ASSERT_TRUE(previews_line);
  ASSERT_TRUE(p.wait_line("[test] shot:editor", 10s));
  s.screenshot("recorder-long-editor");
  auto export_line = p.wait_line("[test] export path=", 150s);
  ASSERT_TRUE(export_line) << p.all_err();
  ASSERT_TRUE(p.wait_line("[test] done", 10s)) << p.all_err();

  // The bookmark of the clip key, on the saved record and on the editor's
  // timeline: one for each time the program took the key (on a loaded
  // machine a late grab event can count as a second press), the first at
  // least as far into the recording as the press came after the page saw it
  // start (a tenth rounds either way), all within its length.
  const std::string log = read_file(s.root() / "data" / "Vorlek" / "logs" / "main.log");
  std::size_t presses = 0;
  for (auto at = log.find("[hotkeys] clip\n"); at != std::string::npos; at = log.find("[hotkeys] clip\n", at + 1)) {
    ++presses;
  }
  const json marks = json::parse(field(*marks_line, "marks="));
  const double length = std::atof(field(*marks_line, "duration=").c_str());
  EXPECT_GE(presses, 1u);
  EXPECT_EQ(marks.size(), presses) << *marks_line;
  if (!marks.empty()) {
    EXPECT_GE(marks[0].get<double>(), std::chrono::duration<double>(pressed - recording_seen).count() - 0.05);
    EXPECT_LT(marks.back().get<double>(), length);
  }
  EXPECT_EQ(field(*marks_line, "tracks="), R"(["Systeem","Discord","Microfoon"])");
  EXPECT_EQ(field(*editor, "marks="), std::to_string(marks.size())) << *editor;
  EXPECT_EQ(field(*editor, "tracks=", true), "Systeem,Discord,Microfoon");

  // Every track by its sound: the mix holds both tones, the speakers' track
  // only 440 Hz, Discord's (no such program runs) nothing, the microphone's
  // only 880 Hz. MP4 keeps no titles: the order tells.
  const auto check_tracks = [&](const fs::path& file, double from, double seconds) {
    SCOPED_TRACE(file.filename().string());
    const json info = probe_streams(file);
    ASSERT_TRUE(info.is_object()) << file;
    ASSERT_EQ(info["streams"].size(), 5u) << info.dump();
    const std::string mix = decode_audio(file, 0, from, seconds), speakers = decode_audio(file, 1, from, seconds),
                      discord = decode_audio(file, 2, from, seconds), mic = decode_audio(file, 3, from, seconds);
    // In the mix the louder microphone takes most of the energy: a tone
    // that is there holds a few percent, one that is not well under one.
    EXPECT_GT(tone_share(mix, 440), 0.02);
    EXPECT_GT(tone_share(mix, 880), 0.02);
    EXPECT_GT(tone_share(speakers, 440), 0.5);
    EXPECT_LT(tone_share(speakers, 880), 0.01);
    EXPECT_LT(peak(discord), 0.001);
    EXPECT_GT(tone_share(mic, 880), 0.5);
    EXPECT_LT(tone_share(mic, 440), 0.01);
  };
  const fs::path recording = field(*recording_line, "path=", true);
  check_tracks(recording, 1, length - 2);
  check_tracks(field(*clip_line, "path=", true), 1, 3);

  // The editor's track players read the same tracks.
  const json previews = json::parse(field(*previews_line, "previews=", true));
  ASSERT_EQ(previews.size(), 3u) << previews.dump();
  const std::string p0 = decode_audio(previews[0]["path"].get<std::string>(), 0, 1, 3),
                    p1 = decode_audio(previews[1]["path"].get<std::string>(), 0, 1, 3),
                    p2 = decode_audio(previews[2]["path"].get<std::string>(), 0, 1, 3);
  EXPECT_GT(tone_share(p0, 440), 0.5);
  EXPECT_LT(tone_share(p0, 880), 0.01);
  EXPECT_LT(peak(p1), 0.001);
  EXPECT_GT(tone_share(p2, 880), 0.5);
  EXPECT_LT(tone_share(p2, 440), 0.01);

  // The export with the speakers muted: the microphone alone.
  const std::string exported = decode_audio(field(*export_line, "path=", true), 0, 1, 3);
  EXPECT_GT(tone_share(exported, 880), 0.5);
  EXPECT_LT(tone_share(exported, 440), 0.01);
  if (HasFailure()) ADD_FAILURE() << read_file(s.root() / "data" / "Vorlek" / "logs" / "main.log");
}

// A long recording whose render fails (the save folder moved, while it ran,
// below a file, where no file can go): the toast and the log say where the
// pieces are, and every copied piece is still there, whole.
TEST_F(E2ETest, ALongRecordingWhoseRenderFailsKeepsEveryPiece) {
  const fs::path save = s.root() / "clips";
  CloudDouble cloud;  // the page's cue to stop (kPageStepPrelude)
  write_file(s.root() / "bestand", "geen map");
  const fs::path blocked = s.root() / "bestand" / "Vorlek";
  fs::create_directories(s.settings_file().parent_path());
  write_file(s.settings_file(), json{{"fps", 15},
                                     {"quality", "low"},
                                     {"resolution", "720"},
                                     {"recordMode", "always"},
                                     {"systemAudio", false},
                                     {"mic", false},
                                     {"clipSound", false},
                                     {"linkAfterClip", false},
                                     {"overlay", false},
                                     {"serverUrl", cloud.url()},
                                     {"saveDir", save.string()}}
                                    .dump());
  auto env = s.env(std::string(kLibraryPrelude) + kPageStepPrelude + R"JS(
(async () => {
  try {
  await pageReady;
  const shown = [];
  new MutationObserver((ms) => ms.forEach((m) => m.addedNodes.forEach((n) => shown.push(n.textContent.replace(/\s+/g, ' ').trim()))))
    .observe($e('toasts'), { childList: true });
  if (!await until(() => state.rec && state.rec.state === 'buffering', 120000)) { await log('no buffer ' + JSON.stringify(state.rec)); return; }
  $e('btnRecord').click();
  if (!await until(() => state.rec.recording, 30000)) { await log('not recording'); return; }
  const moved = await vor.settings.set({ saveDir: ')JS" + blocked.string() + R"JS(' });
  await log('recording saveDir=' + moved.saveDir);
  await step('stop');
  $e('btnRecord').click();
  const failed = () => shown.find((t) => t.includes('Opname mislukt'));
  if (!await until(() => failed(), 180000)) { await log('no failure; toasts=' + JSON.stringify(shown)); return; }
  await log('toast ' + failed());
  await log('buffer ' + state.rec.state + ' recording=' + state.rec.recording);
  await log('done');
  } catch (e) {
    await log('error ' + e.message);
  }
})();
)JS");
  env.emplace_back("VORLEK_FAKE_CAPTURE", "1");
  VorlekProcess p({}, env);
  ASSERT_TRUE(p.wait_line("[test] recording saveDir=" + blocked.string(), 180s)) << p.all_err();
  const fs::path recordings = save / ".vorlek" / "recordings";
  fs::path dir;
  ASSERT_TRUE(wait_until([&] {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(recordings, ec)) dir = e.path();
    return !dir.empty() && fs::exists(dir / "p00002.mkv");
  }, 60s)) << p.all_err();
  // The pieces so far: the third is being copied or done, so the first two
  // are whole (a piece is copied once, in order).
  std::size_t before = 0;
  for (const auto& e : fs::directory_iterator(dir)) before += e.path().extension() == ".mkv";
  std::map<std::string, std::uintmax_t> whole;
  for (const char* name : {"p00000.mkv", "p00001.mkv"}) whole[name] = fs::file_size(dir / name);
  cloud.step("stop");
  auto toast = p.wait_line("[test] toast ", 180s);
  ASSERT_TRUE(toast) << p.all_err();
  ASSERT_TRUE(p.wait_line("[test] done", 30s)) << p.all_err();
  EXPECT_NE(toast->find("Opname mislukt"), std::string::npos) << *toast;
  EXPECT_NE(toast->find("De stukken staan in " + dir.string()), std::string::npos) << *toast;
  EXPECT_TRUE(p.has_line("[test] buffer buffering recording=false")) << p.all_err();
  const std::string log = read_file(s.root() / "data" / "Vorlek" / "logs" / "main.log");
  EXPECT_NE(log.find("De stukken staan in " + dir.string()), std::string::npos) << log;
  ASSERT_TRUE(fs::is_directory(dir)) << log;
  for (const auto& [name, size] : whole) {
    ASSERT_TRUE(fs::exists(dir / name)) << name;
    EXPECT_EQ(fs::file_size(dir / name), size) << name;
    RunResult plays = run({"ffmpeg", "-v", "error", "-i", (dir / name).string(), "-f", "null", "-"}, {}, {}, 60s);
    EXPECT_EQ(plays.exit_code, 0) << name << plays.err;
  }
  // The stop's last copy pass added the rest.
  std::size_t kept = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    kept += name.size() == 10 && name[0] == 'p' && e.path().extension() == ".mkv";
  }
  EXPECT_GT(kept, before);
}

}  // namespace
}  // namespace vorlek::test
