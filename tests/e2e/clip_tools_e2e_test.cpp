// GIF, montage and import through the real program: the page calls the
// channels, the user picks a file in the import dialog, and the new clips
// are in the library the page lists, with the GIF on the clipboard.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "core/json.h"
#include "support/e2e_session.h"
#include "support/media_checks.h"
#include "support/model_server.h"
#include "edit/speech_model.h"

namespace vorlek::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The session s and the program's environment come from E2ETest.
class ClipToolsE2E : public E2ETest {};

// Writes a clip of the given length: one plain colour at 320x180 and 30 fps with a 440 Hz tone, as
// H.264 and AAC. -shortest ends it with the shorter stream.
void make_clip(const fs::path& file, double seconds, const std::string& colour) {
  RunResult made = run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                        "color=c=" + colour + ":s=320x180:r=30:d=" + std::to_string(seconds), "-f", "lavfi", "-i",
                        "sine=f=440:d=" + std::to_string(seconds), "-c:v", "libx264", "-preset", "ultrafast",
                        "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", file.string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  // The file's time is set a minute back because the library scan leaves alone files that may
  // still be written.
  fs::last_write_time(file, fs::last_write_time(file) - std::chrono::minutes(1));
}

TEST_F(ClipToolsE2E, GifMontageAndImportBecomeClipsOfTheLibrary) {
  // Every step below needs these programs, so the test is skipped without them.
  if (!have_program("ffmpeg") || !have_program("ffprobe") || !have_program("xclip")) GTEST_SKIP() << "no ffmpeg/xclip";
  const fs::path save = s.root() / "home" / "Videos" / "Vorlek";
  fs::create_directories(save);
  // Lengths 3, 2 and 2 s. The montage with two 0.5 s wipes is expected at 3+2+2−2×0.5 = 6.0 s.
  make_clip(save / "Een.mp4", 3, "red");
  make_clip(save / "Twee.mp4", 2, "green");
  make_clip(save / "Drie.mp4", 2, "blue");
  const fs::path outside = s.root() / "telefoon";
  fs::create_directories(outside);
  // Outside the library and with an uppercase extension; the import is expected to copy it in as
  // "Van de telefoon.mov" and leave this file in place.
  make_clip(outside / "Van de telefoon.MOV", 1, "white");
  fs::create_directories(s.root() / "data" / "Vorlek");
  // Written before start, so the program finds a stored encoder list that names only libx264.
  write_file(s.root() / "data" / "Vorlek" / "encoders.json", R"({"encoders":["libx264"],"version":"2.3.2"})");

  // The page calls the channels in order: scan, list, GIF of Een from 0.5 to 2.5 s, montage, then
  // import. The import call waits until the dialog is answered, so its log lines come after the
  // test types the path. Toasts and progress events are gathered throughout and logged last.
  VorlekProcess p({}, s.env(R"JS(
(async () => {
  const host = window.__VORLEK_HOST__;
  const call = (ch, ...args) => host.invoke('call', { ch, args });
  const toasts = [];
  const progress = new Set();
  await host.listen('toast', (e) => toasts.push(e.payload.title + '|' + e.payload.kind));
  await host.listen('export:progress', () => progress.add('export'));
  await host.listen('montage:progress', () => progress.add('montage'));
  try {
    await call('lib:scan');
    const clips = await call('lib:list');
    const by = (t) => clips.find((c) => c.title === t);
    const gif = await call('lib:gif', by('Een').id, { start: 0.5, end: 2.5 });
    await log('gif title=' + gif.title + ' kind=' + gif.kind + ' parent=' + (gif.parent === by('Een').id));
    const m = await call('lib:montage', [by('Een').id, by('Twee').id, by('Drie').id],
                         { transition: 'wipe', transitionSeconds: 0.5, title: 'Mijn montage' });
    await log('montage title=' + m.title + ' kind=' + m.kind + ' duration=' + m.duration.toFixed(1));
    await log('dialog open');
    const imported = await call('lib:import');
    await log('imported ' + imported.map((c) => c.title + ':' + c.kind + ':' + c.type).join(','));
    const list = await call('lib:list');
    await log('library ' + list.map((c) => c.title).sort().join(','));
    await sleep(300);
    await log('toasts=' + toasts.join(';') + ' progress=' + [...progress].sort().join(','));
  } catch (e) {
    await log('error ' + (e && e.message ? e.message : e));
  }
})();
)JS"));
  ASSERT_TRUE(p.wait_line("[test] gif title=", 120s)) << p.all_err();
  // parent=true means the GIF is tied to Een's id.
  EXPECT_TRUE(p.has_line("[test] gif title=Een (GIF) kind=gif parent=true")) << p.all_err();
  // The file is on the clipboard as a file.
  const RunResult clip = s.x({"xclip", "-selection", "clipboard", "-t", "text/uri-list", "-o"});
  // The clipboard holds a file URI list, with the space in the name encoded as %20.
  EXPECT_NE(clip.out.find("file://"), std::string::npos) << clip.out << clip.err;
  EXPECT_NE(clip.out.find("Een%20(GIF).gif"), std::string::npos) << clip.out;

  // The page logs this just before the import call, whose dialog the test then waits for.
  ASSERT_TRUE(p.wait_line("[test] dialog open", 120s)) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] montage title=Mijn montage kind=montage duration=6.0")) << p.all_err();
  // The user picks a file in the desktop's open dialog.
  std::vector<std::string> dialogs;
  // Up to 100 tries 200 ms apart, about 20 s, for a window with exactly the dialog's title; the
  // regex escapes its brackets and the dot.
  for (int i = 0; i < 100 && dialogs.empty(); ++i) {
    dialogs = s.visible_windows("^Clips importeren \\(bijv\\. van je console of telefoon\\)$");
    if (dialogs.empty()) std::this_thread::sleep_for(200ms);
  }
  ASSERT_FALSE(dialogs.empty()) << "no import dialog";
  s.x({"xdotool", "windowactivate", "--sync", dialogs[0]});
  std::this_thread::sleep_for(500ms);
  // Ctrl+L opens the dialog's field for a typed path; the short sleeps give the dialog time to
  // take each step.
  s.x({"xdotool", "key", "--clearmodifiers", "ctrl+l"});
  std::this_thread::sleep_for(300ms);
  s.x({"xdotool", "type", "--delay", "20", (outside / "Van de telefoon.MOV").string()});
  std::this_thread::sleep_for(300ms);
  s.x({"xdotool", "key", "Return"});

  // The toasts line is logged last, so every earlier page line is already there.
  ASSERT_TRUE(p.wait_line("[test] toasts=", 120s)) << p.all_err();
  EXPECT_FALSE(p.has_line("[test] error")) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] imported Van de telefoon:import:video")) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] library Drie,Een,Een (GIF),Mijn montage,Twee,Van de telefoon")) << p.all_err();
  // The toasts come in the order of the calls, each marked ok; progress shows that both export and
  // montage events arrived.
  EXPECT_TRUE(p.has_line("toasts=GIF gemaakt — gekopieerd|ok;Montage klaar|ok;1 bestand geïmporteerd|ok "
                         "progress=export,montage"))
      << p.all_err();
  EXPECT_TRUE(fs::exists(save / "Van de telefoon.mov"));
  EXPECT_TRUE(fs::exists(outside / "Van de telefoon.MOV"));
  json gif = probe_streams(save / "Een (GIF).gif");
  ASSERT_TRUE(gif.is_object());
  EXPECT_EQ(gif["streams"][0]["codec_name"], "gif");
  // 2.5 − 0.5 gives the expected 2 s.
  EXPECT_NEAR(std::stod(gif["format"].value("duration", "0")), 2.0, 0.1);
}

// The editor asks for subtitles of a range: the model comes once from the
// address the settings name, then the page gets clip-timed lines and the
// progress of both stages in order.
TEST_F(ClipToolsE2E, SubtitlesOfARangeThroughThePage) {
  if (!have_program("ffmpeg") || !have_program("flite")) GTEST_SKIP() << "no ffmpeg/flite";
  const fs::path save = s.root() / "home" / "Videos" / "Vorlek";
  fs::create_directories(save);
  const fs::path voice = s.root() / "voice.wav";
  // The spoken sentence gives the recogniser known words; "clip" is looked for below.
  ASSERT_EQ(run({"flite", "-voice", "slt", "-t", "save the clip now", "-o", voice.string()}).exit_code, 0);
  // The voice is delayed by 1000 ms on both channels and padded to the 5 s of the grey picture, so
  // the speech starts at 1 s.
  RunResult made = run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=gray:s=160x90:r=30:d=5", "-i",
                        voice.string(), "-filter_complex", "[1:a]adelay=1000|1000,apad=whole_dur=5[a]", "-map", "0:v",
                        "-map", "[a]", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac",
                        "-t", "5", (save / "Praat.mp4").string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  // An older file: the scan leaves files that may still be written alone.
  fs::last_write_time(save / "Praat.mp4", fs::last_write_time(save / "Praat.mp4") - std::chrono::minutes(1));
  // The served model is one byte over kSpeechModelMinBytes.
  ModelServer server(kSpeechModelMinBytes + 1);
  fs::create_directories(s.settings_file().parent_path());
  // Both the model address and the server address point at the local model server.
  write_file(s.settings_file(), json{{"speechModelUrl", server.url("/ggml-small-q5_1.bin")},
                                     {"serverUrl", server.url("")},
                                     {"linkAfterClip", false}}
                                    .dump());
  // The page folds subs:progress events into runs by stage, each with its count and its first and
  // last progress. The transcription asks for the range from 0.5 s with end 0.
  auto env = s.env(R"JS(
(async () => {
  const host = window.__VORLEK_HOST__;
  const call = (ch, ...args) => host.invoke('call', { ch, args });
  const stages = [];
  await host.listen('subs:progress', (e) => {
    const last = stages[stages.length - 1];
    if (!last || last.stage !== e.payload.stage) stages.push({ stage: e.payload.stage, n: 0, first: e.payload.progress });
    stages[stages.length - 1].n++;
    stages[stages.length - 1].last = e.payload.progress;
  });
  try {
    await call('lib:scan');
    const clip = (await call('lib:list')).find((c) => c.title === 'Praat');
    const lines = await call('lib:transcribe', clip.id, { start: 0.5, end: 0, lang: 'en' });
    await log('lines ' + lines.map((l) => l.s.toFixed(2) + '-' + l.e.toFixed(2) + ':' + l.t).join('|'));
    await sleep(200);
    await log('stages ' + stages.map((x) => x.stage + (x.n > 20 ? ':many' : ':' + x.n) + ':' + x.first.toFixed(2) + '..' + x.last.toFixed(2)).join(' '));
  } catch (e) {
    await log('error ' + (e && e.message ? e.message : e));
    await log('stages none');
  }
})();
)JS");
  // The program gets the SHA-256 of the body the model server serves.
  env.emplace_back("VORLEK_TEST_MODEL_SHA256", server.sha256());
  VorlekProcess p({}, env);
  ASSERT_TRUE(p.wait_line("[test] stages", 180s)) << p.all_err();
  EXPECT_FALSE(p.has_line("[test] error")) << p.all_err();
  // The lines were logged before the stages line, so 1 s is enough.
  auto lines = p.wait_line("[test] lines ", 1s);
  ASSERT_TRUE(lines);
  EXPECT_NE(lines->find("clip"), std::string::npos) << *lines;
  // The download in steps of about a percent up to (nearly) the whole, then
  // recognition from 0 to the end.
  auto stages = p.wait_line("[test] stages", 1s);
  ASSERT_TRUE(stages);
  // Matches, for example, "model:many:0.01..1.00 text:7:0.00..1.00": over 20 model events starting
  // below 0.1 and ending at 0.99 or 1.00, then one text run from 0 to 1 and nothing after.
  EXPECT_TRUE(std::regex_search(*stages, std::regex(R"(\[test\] stages model:many:0\.0\d\.\.(0\.99|1\.00) text:\d+:0\.00\.\.1\.00$)")))
      << *stages;
  // A single request for the model, so it was fetched once.
  EXPECT_EQ(server.requests(), std::vector<std::string>{"/ggml-small-q5_1.bin "});
  EXPECT_TRUE(fs::exists(s.root() / "data" / "Vorlek" / "models" / kSpeechModelName));
}

}  // namespace
}  // namespace vorlek::test
