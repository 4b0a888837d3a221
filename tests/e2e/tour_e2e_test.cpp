// The first-run tour on the real `vorlek`: a new user picks the clip hotkey
// by pressing it, hears the chosen microphone on the level meter (not the
// default one), picks a clip length and makes a first clip with the new key;
// the program records with those choices, and the tour never opens again.
// An existing user with clips sees no tour and no toast about it.
// Screenshots: <build>/e2e-shots/tour-*.png.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/e2e_session.h"
#include "support/media_checks.h"
#include "support/process_util.h"
#include "support/pulse_daemon.h"

namespace vorlek::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Helpers of the tour scripts: `shown` collects every toast the page shows
// (each stays 4.2 s only), `visible` says whether an element is shown.
constexpr const char* kTourPrelude = R"JS(
const until = async (fn, ms = 60000) => { for (let t = Date.now(); Date.now() - t < ms; await sleep(100)) if (fn()) return true; return !!fn(); };
const $e = (id) => document.getElementById(id);
const click = (el) => el.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true }));
const visible = (el) => !!el && !el.closest('.hidden');
const shown = [];
const watchToasts = () => {
  Array.from($e('toasts').children).forEach((n) => shown.push(n.textContent.replace(/\s+/g, ' ').trim()));
  new MutationObserver((ms) => ms.forEach((m) => m.addedNodes.forEach((n) => shown.push(n.textContent.replace(/\s+/g, ' ').trim()))))
    .observe($e('toasts'), { childList: true });
};
// A screenshot once the frames after the change have reached the screen; a
// busy machine composites a few frames late.
const shot = async (name) => { for (let i = 0; i < 20; i++) await new Promise((r) => requestAnimationFrame(r)); await log('shot:' + name); };
const pageReady = (async () => { for (let i = 0; i < 300 && typeof state === 'undefined'; i++) await sleep(100); watchToasts(); })();
)JS";

// Parses the settings file from disk on each call, so the checks see what the program has actually
// stored rather than what the page holds in memory.
json read_settings(const E2ESession& s) { return json::parse(read_file(s.settings_file())); }

// Pieces of the newest buffer session (folders "s" and a millisecond time).
int newest_session_segments(const E2ESession& s) {
  // A missing buffer folder is reported through `ec` rather than thrown, so the loop sees no
  // entries and the function returns 0 until the program has made its first session.
  std::error_code ec;
  fs::path newest;
  for (const auto& e : fs::directory_iterator(s.settings_file().parent_path() / "buffer", ec)) {
    const std::string name = e.path().filename().string();
    // Session folder names are compared by length first and then by text, which orders the
    // millisecond times as numbers without parsing them: "s999" loses to "s1000" because it is
    // shorter, and two names of equal length compare digit by digit.
    if (newest.empty() || name.size() > newest.filename().string().size() ||
        (name.size() == newest.filename().string().size() && name > newest.filename().string())) {
      newest = e.path();
    }
  }
  if (newest.empty()) return 0;
  // If list.csv does not exist yet, the stream fails, getline returns false at once and the count
  // stays 0.
  std::ifstream in(newest / "list.csv");
  int n = 0;
  // Each non-empty line of the session's list counts as one stored piece; blank lines, such as a
  // trailing one, are not counted.
  for (std::string line; std::getline(in, line);) n += line.empty() ? 0 : 1;
  return n;
}

// Only regular .mp4 files directly in `dir` are returned; subfolders such as ".vorlek" are not
// walked, and a missing folder gives an empty list instead of an exception.
std::vector<fs::path> media_in(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.is_regular_file() && e.path().extension() == ".mp4") out.push_back(e.path());
  }
  return out;
}

// The fixture only names the test group; the session `s` and helpers such as main_window and
// wait_until come from E2ETest.
class TourE2E : public E2ETest {};

TEST_F(TourE2E, NewUserPicksKeyMicAndLengthMakesAFirstClipAndIsNotToldAgain) {
  // ffmpeg plays the tone and pactl sets the default source, so without either the test cannot
  // arrange two microphones and is skipped, not failed.
  if (!have_program("ffmpeg") || !have_program("pactl")) GTEST_SKIP() << "ffmpeg and pactl are needed";
  // Two microphones: the default one is silent, the other hears a 440 Hz
  // tone. The meter must follow the one the user picks.
  PulseDaemon pulse({"module-null-sink sink_name=vorlek_sink rate=48000", "module-null-sink sink_name=talk rate=48000",
                     "module-null-source source_name=quiet_mic",
                     "module-remap-source source_name=tour_mic master=talk.monitor "
                     "source_properties=device.description=Tourmicrofoon"});
  // Making the silent source the default means the meter starts on a microphone that hears
  // nothing, so a moving meter later proves that the user's choice took effect.
  ASSERT_EQ(pulse.pactl({"set-default-source", "quiet_mic"}).exit_code, 0) << pulse.log();
  // The tone goes into the "talk" sink in real time (-re); "tour_mic" remaps that sink's monitor,
  // so it hears the 440 Hz sine, boosted four times by the volume filter. `tone` stays in scope
  // for the whole test.
  BackgroundProcess tone = pulse.spawn({"ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                                        "sine=f=440:r=48000", "-af", "volume=4", "-f", "pulse", "-device", "talk", "tone"});

  // A new user: no clips and never toured; only the recording is made light
  // for a busy machine.
  const fs::path save = s.root() / "home" / "Videos" / "Vorlek";
  fs::create_directories(s.settings_file().parent_path());
  // onboarded false with no clips makes the tour due; hotkeyClip, mic and clipSeconds are left
  // out, so the controls must show the program's own presets.
  write_file(s.settings_file(), json{{"onboarded", false},
                                     {"fps", 30},
                                     {"resolution", "720"},
                                     {"quality", "low"},
                                     {"linkAfterClip", false},
                                     {"overlay", false},
                                     {"autoStart", false}}
                                    .dump());

  // The page script reports each step through log, which reaches `p` as a "[test] …" line; on any
  // failed wait it logs the reason and returns, so the matching wait below times out and prints
  // that reason.
  auto env = s.env(std::string(kTourPrelude) + R"JS(
(async () => {
  await pageReady;
  if (!await until(() => visible($e('onboard')))) { await log('no tour'); return; }
  // The microphones arrive after the tour shows.
  await until(() => $e('obMic').options.length > 0, 30000);
  const marked = Array.from(document.querySelectorAll('#obLen .ob-choice.on')).map((b) => b.dataset.v);
  await log('tour key=' + $e('obKey').value + ' mics=' + JSON.stringify(Array.from($e('obMic').options).map((o) => o.value)) +
            ' micOn=' + $e('obMicOn').checked + ' len=' + marked.join(',') + ' back=' + visible($e('obBack')));
  await shot('tour-key');
  $e('obKey').focus();
  await log('press F7');
  if (!await until(() => state.settings.hotkeyClip === 'F7')) { await log('key not saved: ' + $e('obKey').value); return; }
  await log('key saved field=' + $e('obKey').value);

  // The microphone step: the default microphone is silent, the chosen one
  // hears the tone.
  click($e('obNext'));
  const widest = async (frames) => {
    let most = 0;
    for (let i = 0; i < frames; i++) {
      await new Promise((r) => requestAnimationFrame(r));
      most = Math.max(most, parseFloat($e('obMeter').style.width) || 0);
    }
    return most;
  };
  const running = () => ob.stream && ob.ctx && ob.ctx.state === 'running';
  if (!await until(running, 30000)) { await log('no meter'); return; }
  const quietTrack = ob.stream.getAudioTracks()[0];
  const quiet = await widest(30);
  $e('obMic').value = 'tour_mic';
  $e('obMic').dispatchEvent(new Event('change', { bubbles: true }));
  if (!await until(() => running() && ob.stream.getAudioTracks()[0] !== quietTrack, 30000)) { await log('meter not moved to the chosen mic'); return; }
  const track = ob.stream.getAudioTracks()[0];
  const heard = await until(() => parseFloat($e('obMeter').style.width) > 40, 30000);
  await log('meter default=' + quiet + ' quietReleased=' + (quietTrack.readyState === 'ended') + ' chosen=' + track.label +
            ' heard=' + heard + ' width=' + $e('obMeter').style.width + ' meterShown=' + visible($e('obMeter')));
  await shot('tour-mic');
  $e('obMicOn').checked = true;
  const clickedAt = Date.now();
  click($e('obNext'));
  await log('mic step left released=' + (track.readyState === 'ended' && ob.stream === null) + ' step=' + ob.step);
  // The program applies the choice by starting its buffer again, now with
  // the microphone's own track.
  if (!await until(() => state.rec && state.rec.state === 'buffering' && state.rec.bufferSince > clickedAt &&
                         (state.rec.tracks || []).includes('Microfoon'), 90000)) {
    await log('buffer without the microphone: ' + JSON.stringify(state.rec)); return;
  }

  // The length step: 15 seconds.
  click(document.querySelector('#obLen .ob-choice[data-v="15"]'));
  await shot('tour-length');
  const lengthAt = Date.now();
  click($e('obNext'));
  if (!await until(() => state.rec && state.rec.state === 'buffering' && state.rec.bufferSince > lengthAt && state.rec.clipSeconds === 15, 90000)) {
    await log('buffer not started again: ' + JSON.stringify(state.rec)); return;
  }
  await log('clip step key=' + $e('obKeyName').textContent + ' next=' + $e('obNext').textContent + ' dots=' +
            document.querySelectorAll('#onboard .ob-dots i.on').length);
  await shot('tour-clip');
  await log('press the clip key');
  if (!await until(() => $e('onboard').classList.contains('party'), 120000)) {
    await log('no celebration; toasts=' + JSON.stringify(shown)); return;
  }
  await log('party title=' + $e('obClipTitle').textContent + ' icon=' + $e('obClipIc').textContent + ' next=' + $e('obNext').textContent +
            ' clips=' + state.clips.length);
  await shot('tour-party');
  const before = shown.length;
  click($e('obNext'));
  await until(() => state.settings.onboarded === true, 30000);
  await log('finished shown=' + visible($e('onboard')) + ' saved=' + JSON.stringify(shown.slice(before).filter((t) => t.startsWith('Opgeslagen'))) +
            ' toasts=' + JSON.stringify(shown));
  await log('done');
})();
)JS");
  // Points the program at the private PulseAudio daemon, so it lists quiet_mic and tour_mic
  // instead of the machine's own devices.
  env.emplace_back("PULSE_SERVER", pulse.server());
  // Declared outside the block so the clip's path outlives `p`; the file is probed only after the
  // block has ended.
  fs::path clip;
  {
    VorlekProcess p({}, env);
    auto shown = p.wait_line("[test] tour ", 120s);
    ASSERT_TRUE(shown) << p.all_err();
    // The settings' choices preset the controls: F8, no microphone, 30 s.
    EXPECT_NE(shown->find("key=F8 mics=[\"default\",\"quiet_mic\",\"tour_mic\"] micOn=false len=30 back=false"),
              std::string::npos)
        << *shown;
    ASSERT_TRUE(p.wait_line("[test] shot:tour-key", 60s));
    s.screenshot("tour-key");

    // The key is chosen by pressing it in the tour's field.
    ASSERT_TRUE(p.wait_line("[test] press F7", 20s)) << p.all_err();
    // Key presses go to the focused window, so the main window is looked up once and activated
    // before every try.
    const std::string win = main_window();
    ASSERT_FALSE(win.empty());
    bool saved = false;
    // Up to ten tries of five seconds each, because a press sent before the focus settles is lost;
    // the page's own wait for the key lasts 60 s.
    for (int i = 0; i < 10 && !saved; ++i) {
      s.x({"xdotool", "windowactivate", "--sync", win});
      s.x({"xdotool", "key", "F7"});
      saved = p.wait_line("[test] key saved", 5s).has_value();
    }
    ASSERT_TRUE(saved) << p.all_err();
    EXPECT_TRUE(p.has_line("[test] key saved field=F7"));

    // "default=0" means the widest meter reading over 30 frames on the silent source was zero;
    // "quietReleased=true" means that source's track ended when the selection changed.
    auto meter = p.wait_line("[test] meter ", 90s);
    ASSERT_TRUE(meter) << p.all_err();
    EXPECT_NE(meter->find("meter default=0 quietReleased=true chosen=Tourmicrofoon heard=true"), std::string::npos)
        << *meter;
    EXPECT_NE(meter->find("meterShown=true"), std::string::npos) << *meter;
    ASSERT_TRUE(p.wait_line("[test] shot:tour-mic", 60s));
    s.screenshot("tour-mic");
    auto left = p.wait_line("[test] mic step left", 20s);
    ASSERT_TRUE(left) << p.all_err();
    // After the microphone step the stream must be closed and released, and ob.step must read 2,
    // the index of the length step.
    EXPECT_NE(left->find("released=true step=2"), std::string::npos) << *left;
    ASSERT_TRUE(p.wait_line("[test] shot:tour-length", 120s)) << p.all_err();
    s.screenshot("tour-length");

    auto last = p.wait_line("[test] clip step", 120s);
    ASSERT_TRUE(last) << p.all_err();
    // On the clip step the tour shows the new key F7, a "Klaar" button and four lit dots.
    EXPECT_NE(last->find("key=F7 next=Klaar dots=4"), std::string::npos) << *last;
    ASSERT_TRUE(p.wait_line("[test] shot:tour-clip", 60s));
    s.screenshot("tour-clip");

    // Every choice is stored once confirmed.
    const json st = read_settings(s);
    // The settings are read before the first clip, so each choice must already be on disk once its
    // step is confirmed, not only when the tour ends.
    EXPECT_EQ(st.value("hotkeyClip", ""), "F7");
    EXPECT_EQ(st.value("micDeviceId", ""), "tour_mic");
    EXPECT_EQ(st.value("mic", false), true);
    EXPECT_EQ(st.value("clipSeconds", 0), 15);
    // The fallback is true, so a missing "onboarded" key fails this check as well: the key must be
    // stored and must not yet be true.
    EXPECT_NE(st.value("onboarded", true), true);

    // The first clip, with the key the user chose, once the buffer holds its
    // 15 seconds (pieces of two seconds, one more on either side).
    ASSERT_TRUE(p.wait_line("[test] press the clip key", 20s)) << p.all_err();
    // Fifteen seconds in pieces of two seconds needs ceil(15 / 2) = 8 pieces, and one more on
    // either side makes 10.
    ASSERT_TRUE(wait_until([&] { return newest_session_segments(s) >= 10; }, 120s)) << p.all_err();
    const fs::path log = s.root() / "data" / "Vorlek" / "logs" / "main.log";
    bool pressed = false;
    // Up to five presses, each given ten seconds to show "[hotkeys] clip" in main.log; the log may
    // not exist yet, so its existence is checked before it is read.
    for (int i = 0; i < 5 && !pressed; ++i) {
      s.x({"xdotool", "key", "F7"});
      pressed = wait_until([&] { return fs::exists(log) && read_file(log).find("[hotkeys] clip") != std::string::npos; }, 10s);
    }
    ASSERT_TRUE(pressed) << (fs::exists(log) ? read_file(log) : "");
    auto party = p.wait_line("[test] party ", 150s);
    ASSERT_TRUE(party) << p.all_err();
    // The page's clip count must be exactly 1, the clip just made.
    EXPECT_NE(party->find("title=Je eerste clip! icon=🎉 next=Naar mijn clips clips=1"), std::string::npos) << *party;
    ASSERT_TRUE(p.wait_line("[test] shot:tour-party", 60s));
    s.screenshot("tour-party");
    auto finished = p.wait_line("[test] finished", 60s);
    ASSERT_TRUE(finished) << p.all_err();
    // Finishing the tour changed no setting of the user's: no "Opgeslagen".
    EXPECT_NE(finished->find("shown=false saved=[]"), std::string::npos) << *finished;
    ASSERT_TRUE(p.wait_line("[test] done", 20s)) << p.all_err();
    // The finished tour must be recorded on disk, which is what keeps it closed on the next start.
    EXPECT_EQ(read_settings(s).value("onboarded", false), true);

    // Exactly one .mp4 may be in the save folder, so a second save from a repeated key press also
    // fails here.
    const auto clips = media_in(save);
    ASSERT_EQ(clips.size(), 1u);
    clip = clips.front();
  }

  // The clip holds the chosen length, and the chosen microphone's tone on a
  // track of its own.
  const json info = probe_streams(clip);
  ASSERT_TRUE(info.is_object()) << clip;
  // ffprobe reports the duration as a string; it must lie within one second of the chosen 15.
  EXPECT_NEAR(std::stod(info["format"]["duration"].get<std::string>()), 15, 1.0);
  int audio = 0;
  // At least two audio streams are needed, and the last one, at index audio - 1, is taken as the
  // microphone's track.
  for (const auto& st : info["streams"]) audio += st.value("codec_type", "") == "audio" ? 1 : 0;
  ASSERT_GE(audio, 2) << info.dump();
  // At least 0.3 of that track, as tone_share measures it at 440 Hz, must be the tone that only
  // tour_mic hears.
  EXPECT_GT(tone_share(decode_audio(clip, audio - 1), 440), 0.3) << "the microphone's track does not hold the tone";

  // The next start: even with the library emptied, the tour stays closed.
  fs::rename(save, s.root() / "first-clips");
  // Moving the clip folder away empties the library, so only the stored "onboarded" flag can keep
  // the tour closed on this start.
  auto env_again = s.env(std::string(kTourPrelude) + R"JS(
(async () => {
  await pageReady;
  // The start-up has shown the home view with no clips and let the splash go,
  // so the tour's decision is due before this timer of the same length.
  await until(() => visible($e('homeRecent')) && $e('homeRecent').textContent.includes('Nog geen clips') && !$e('splash'));
  await new Promise((r) => setTimeout(r, 1200));
  await log('second start tour=' + visible($e('onboard')));
  await shot('tour-second');
  await log('done');
})();
)JS");
  // The same daemon serves the second run, so the microphones it lists are unchanged.
  env_again.emplace_back("PULSE_SERVER", pulse.server());
  VorlekProcess again({}, env_again);
  auto second = again.wait_line("[test] second start", 120s);
  ASSERT_TRUE(second) << again.all_err();
  // The page waited 1.2 s past the empty home view, so a tour still hidden by then counts as not
  // opened.
  EXPECT_NE(second->find("tour=false"), std::string::npos) << *second;
  ASSERT_TRUE(again.wait_line("[test] shot:tour-second", 60s));
  s.screenshot("tour-second");
  ASSERT_TRUE(again.wait_line("[test] done", 20s));
}

TEST_F(TourE2E, NewUserWhoSkipsTheTourIsToldNothingAndNotAskedAgain) {
  fs::create_directories(s.settings_file().parent_path());
  // onboarded false and no clip folder make the tour due at start-up.
  write_file(s.settings_file(), json{{"onboarded", false}, {"recordMode", "manual"}, {"autoStart", false}, {"overlay", false}}.dump());

  VorlekProcess p({}, s.env(std::string(kTourPrelude) + R"JS(
(async () => {
  await pageReady;
  if (!await until(() => visible($e('onboard')))) { await log('no tour'); return; }
  await shot('tour-skip-before');
  click($e('obSkip'));
  const stored = await until(() => state.settings && state.settings.onboarded === true, 60000);
  // A toast of the save would have been added with the stored settings; one
  // more frame lets any late one show.
  await new Promise((r) => requestAnimationFrame(r));
  await log('skipped stored=' + stored + ' tour=' + visible($e('onboard')) + ' toasts=' + JSON.stringify(shown));
  await shot('tour-skipped');
  await log('done');
})();
)JS"));
  auto line = p.wait_line("[test] skipped ", 120s);
  ASSERT_TRUE(line) << p.all_err();
  // "toasts=[]" requires that no toast appeared at all, not only that no "Opgeslagen" toast did.
  EXPECT_NE(line->find("skipped stored=true tour=false toasts=[]"), std::string::npos) << *line;
  ASSERT_TRUE(p.wait_line("[test] shot:tour-skipped", 60s));
  s.screenshot("tour-skipped");
  ASSERT_TRUE(p.wait_line("[test] done", 20s));
  // Skipping must write onboarded true to disk, so the tour is not offered again.
  EXPECT_EQ(read_settings(s).value("onboarded", false), true);
}

TEST_F(TourE2E, ExistingUserSeesNoTourAndNoSavedToast) {
  if (!have_program("ffmpeg")) GTEST_SKIP() << "no ffmpeg";
  // Clips from before the tour existed: `onboarded` was never stored.
  const fs::path save = s.root() / "home" / "Videos" / "Vorlek";
  fs::create_directories(save / ".vorlek");
  // A two-second 320x180 test video whose size, duration, width and height match the index entry
  // written below.
  ASSERT_EQ(run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=320x180:r=30:d=2", "-pix_fmt",
                 "yuv420p", "-c:v", "libx264", "-preset", "ultrafast", (save / "Oud.mp4").string()})
                .exit_code,
            0);
  // The current time in milliseconds; the clip is dated 86,400,000 ms, or 24 hours, earlier.
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // The index is keyed by clip id, and "file" is relative to the save folder; the size is read
  // from the real file so that it matches.
  write_file(save / ".vorlek" / "index.json",
             json{{"oud1", {{"id", "oud1"}, {"file", "Oud.mp4"}, {"title", "Oud"}, {"type", "video"}, {"kind", "clip"},
                            {"game", nullptr}, {"createdAt", now - 86400000}, {"size", fs::file_size(save / "Oud.mp4")},
                            {"duration", 2.0}, {"width", 320}, {"height", 180}, {"favorite", false}, {"parent", nullptr},
                            {"upload", nullptr}, {"folder", nullptr}}}}
                 .dump());
  fs::create_directories(s.settings_file().parent_path());
  // Even with onboarded stored as false, the clip already in the library must lead the program to
  // set it true without showing the tour.
  write_file(s.settings_file(), json{{"onboarded", false}, {"recordMode", "manual"}, {"autoStart", false}, {"overlay", false}}.dump());

  VorlekProcess p({}, s.env(std::string(kTourPrelude) + R"JS(
(async () => {
  await pageReady;
  const stored = await until(() => state.settings && state.settings.onboarded === true, 60000);
  await log('existing stored=' + stored + ' clips=' + state.clips.length + ' tour=' + visible($e('onboard')) +
            ' toasts=' + JSON.stringify(shown));
  await shot('tour-existing');
  await log('done');
})();
)JS"));
  auto line = p.wait_line("[test] existing ", 120s);
  ASSERT_TRUE(line) << p.all_err();
  // "clips=1" shows that the index entry was loaded, "tour=false" that the tour stayed closed, and
  // the empty toast list that storing the flag showed nothing.
  EXPECT_NE(line->find("existing stored=true clips=1 tour=false toasts=[]"), std::string::npos) << *line;
  ASSERT_TRUE(p.wait_line("[test] shot:tour-existing", 60s));
  s.screenshot("tour-existing");
  ASSERT_TRUE(p.wait_line("[test] done", 20s));
  // The flag that was set for the existing user must also reach the settings file.
  EXPECT_EQ(read_settings(s).value("onboarded", false), true);
}

}  // namespace
}  // namespace vorlek::test
