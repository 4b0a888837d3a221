// The clip editor on the real program with real media: a card click opens a
// clip, it plays, is trimmed by dragging a handle with the real pointer,
// loops, answers its keys, is renamed, favourited and exported as a new clip
// that then opens; a recording with three sound tracks and a camera shows the
// mixer in step with the video, the camera picture and the vertical preview.
// Screenshots land in <build>/e2e-shots/editor-*.png.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>

#include "support/e2e_session.h"

namespace vorlek::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The library prelude and the editor's own helpers.
const std::string kEditorPrelude = std::string(kLibraryPrelude) + R"JS(
const key = (k, extra = {}) => document.body.dispatchEvent(new KeyboardEvent('keydown', Object.assign({ key: k, bubbles: true, cancelable: true }, extra)));
const centre = (el) => { const r = el.getBoundingClientRect(); return Math.round(r.left + r.width / 2) + ' ' + Math.round(r.top + r.height / 2); };
const shown = (id) => !$e(id).classList.contains('hidden') && $e(id).offsetParent !== null;
const near = (a, b, d = 0.15) => Math.abs(a - b) <= d;
// Sets the video's time and waits until the seek has completed and the page's
// own seek handlers have run.
const seek = async (t) => {
  const v = $e('edVideo');
  v.currentTime = t;
  await sleep(50);
  if (!(await until(() => !v.seeking && Math.abs(v.currentTime - t) < 0.05, 8000))) await log('seek to ' + t + ' stuck at ' + v.currentTime);
  await sleep(100);
};
)JS";

// Adds the real pointer to the session: the page script logs element centres in page coordinates,
// the fixture adds the window's screen origin, and xdotool then moves, presses and releases at
// that point. Screenshots are taken only when the script announces them.
class EditorE2E : public E2ETest {
 protected:
  // The window's client origin on the screen.
  std::pair<int, int> origin(const std::string& id) {
    // Both values stay 0 when the output has no X= or Y= line. The page point is then used
    // unshifted instead of failing.
    int x = 0, y = 0;
    // With --shell, xdotool prints one KEY=value pair per line (X, Y, WIDTH, HEIGHT, SCREEN), so
    // plain line parsing is enough.
    std::istringstream in(s.x({"xdotool", "getwindowgeometry", "--shell", id}).out);
    std::string line;
    while (std::getline(in, line)) {
      // rfind with position 0 can only match at the very start, so this is a starts-with test.
      // atoi skips the two prefix characters: "X=120" gives 120.
      if (line.rfind("X=", 0) == 0) x = std::atoi(line.c_str() + 2);
      if (line.rfind("Y=", 0) == 0) y = std::atoi(line.c_str() + 2);
    }
    return {x, y};
  }

  // Reads "[test] NAME x y" and returns the page point on the screen.
  std::pair<int, int> point(VorlekProcess& p, const std::string& window, const std::string& name) {
    // The trailing space after the name keeps "hend" from matching the line "[test] hend-to 412
    // 530", because that line has a dash where the space would be.
    auto line = p.wait_line("[test] " + name + " ", 60s);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions returning
    // void. On a missing line the test goes on with the page point (0, 0).
    EXPECT_TRUE(line) << name << "\n" << p.all_err();
    int px = 0, py = 0;
    // Parsing starts just past "NAME ": the position of the name plus its length plus one for the
    // space. "[test] hend-to 412 530" gives px 412 and py 530.
    if (line) std::sscanf(line->c_str() + line->find(name + " ") + name.size() + 1, "%d %d", &px, &py);
    auto [ox, oy] = origin(window);
    // The page offset is added straight onto the client origin. Origin (100, 50) and page point
    // (412, 530) give the screen point (512, 580).
    return {ox + px, oy + py};
  }

  // Each call runs one xdotool command. The 60 ms pause gives the window time to handle that
  // pointer event before the next one arrives.
  void pointer(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    s.x(argv);
    std::this_thread::sleep_for(60ms);
  }

  // Each name must appear as "[test] shot:NAME" within 90 s before its capture is taken. The
  // script sleeps about 1.5 s after each such marker, and that pause is when the screenshot lands.
  void shots(VorlekProcess& p, const std::vector<std::string>& names) {
    for (const auto& n : names) {
      // An ASSERT here returns only from this helper; the calling test carries on to its next
      // step.
      ASSERT_TRUE(p.wait_line("[test] shot:" + n, 90s)) << n << "\n" << p.all_err();
      s.screenshot("editor-" + n);
    }
  }
};

// Builds the ffmpeg command as: quiet error-only logging, -y to overwrite, the input arguments,
// then the output options, then the path. A single-frame run writes a still picture the same way.
void make_video(const fs::path& file, const std::vector<std::string>& inputs, const std::vector<std::string>& extra) {
  // Creates missing folders first, such as the hidden .vorlek/cam folder for camera files.
  fs::create_directories(file.parent_path());
  std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y"};
  argv.insert(argv.end(), inputs.begin(), inputs.end());
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(file.string());
  // On a failed encode, the ASSERT leaves only this function. The back-dating below is then
  // skipped.
  RunResult r = run(argv);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The scan leaves files alone while they may still be written.
  fs::last_write_time(file, fs::last_write_time(file) - std::chrono::minutes(1));
}

// The shared H.264/AAC output options. +faststart puts the file's index at the front, so a player
// can start without reading the whole file. Callers put their own -t duration before these.
const std::vector<std::string> kH264 = {"-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast",
                                        "-c:a",     "aac",     "-movflags", "+faststart"};

// Opens a clip with a real pointer click on its card, then plays, drags the end handle, uses the
// In/Out buttons and keys, loops, renames, favourites and exports it. It ends by opening a
// screenshot card. Every step is reported as a "[test]" line and checked afterwards.
TEST_F(EditorE2E, OpenPlayTrimLoopKeysRenameFavouriteExport) {
  // Every media file here comes from ffmpeg, so without it nothing can be made.
  if (!have_program("ffmpeg")) GTEST_SKIP() << "no ffmpeg";
  // The clip files are written here, and the script waits for their cards to appear in the
  // library.
  const fs::path save = s.root() / "home" / "Videos" / "Vorlek";
  // Six seconds of output: the opened editor's full range is then expected to read 0:00.0 →
  // 0:06.0.
  std::vector<std::string> args = {"-t", "6"};
  args.insert(args.end(), kH264.begin(), kH264.end());
  // A 640×360 test picture is used, which the expected "Resolutie:640×360" in the editor's details
  // relies on, together with a 440 Hz tone as its one sound track.
  make_video(save / "Ruwe clip.mp4",
             {"-f", "lavfi", "-i", "testsrc2=s=640x360:r=30", "-f", "lavfi", "-i", "sine=f=440:r=48000"}, args);
  // One frame written as PNG. Its card shows the title "Scherm", the file name without its
  // extension.
  make_video(save / "Scherm.png", {"-f", "lavfi", "-i", "smptehdbars=s=640x360"}, {"-frames:v", "1"});
  fs::create_directories(s.root() / "data" / "Vorlek");
  // Pre-written encoder list for the program's data folder, naming only libx264.
  write_file(s.root() / "data" / "Vorlek" / "encoders.json", R"({"encoders":["libx264"],"version":"2.3.2"})");

  // The script is a handshake with the code below: it logs the thumbnail centre, then waits up to
  // 20 s for the editor that the real click opens. It logs the handle and target centres, then
  // waits for the drag to set the end to 0.5 s. Everything else it does by itself, reporting
  // results as lines.
  VorlekProcess p({}, s.env(kEditorPrelude + R"JS(
(async () => {
  try {
  await pageReady;
  await until(() => card('Ruwe clip') && card('Scherm'));
  await log('card ' + centre(card('Ruwe clip').querySelector('.thumb')));
  await until(() => state.view === 'editor', 20000);
  const v = $e('edVideo');
  await until(() => v.readyState >= 2 && state.sel.end > 5);
  await log('open view=' + state.view + ' title=' + $e('edTitle').value + ' range=' + $e('edRange').textContent +
            ' tracks=' + Array.from(document.querySelectorAll('#edTracks .track')).map((r) => r.textContent.trim()).join('|') +
            ' cam=' + shown('edCamCol') + ' image=' + shown('edImage') + ' meta=' + $e('edMeta').textContent.includes('Resolutie:640×360'));
  await log('shot:open');
  await sleep(1500);

  // Play from the start.
  click($e('edPlay'));
  await until(() => !v.paused && v.currentTime > 0.6, 15000);
  await log('playing=' + (!v.paused && v.currentTime > 0.6) + ' button=' + $e('edPlay').textContent);
  click($e('edPlay'));
  await until(() => v.paused);

  // The real pointer drags the end handle far to the left: it stops half a
  // second after the start, and the video shows that frame.
  await log('hend ' + centre($e('hEnd')));
  await log('hend-to ' + centre($e('edTime')));
  await until(() => state.sel.end === 0.5 && !v.seeking, 15000);
  await sleep(400);
  await log('dragged end=' + state.sel.end.toFixed(2) + ' video=' + v.currentTime.toFixed(2) + ' range=' + $e('edRange').textContent);

  // Buttons and keys: [ In / Uit ], arrows with and without Shift, letters in capitals.
  await seek(4.5); click($e('edSetOut'));
  await seek(1.0); click($e('edSetIn'));
  await log('in/out=' + state.sel.start.toFixed(2) + '-' + state.sel.end.toFixed(2));
  await seek(2); key('I', { shiftKey: true }); key('i');
  await log('key i start=' + state.sel.start.toFixed(2) + ' (I ignored before)');
  key('o'); await log('key o end=' + state.sel.end.toFixed(2));
  await seek(0); key('ArrowLeft'); await sleep(200);
  await log('left at 0=' + v.currentTime.toFixed(2));
  await seek(4); key('ArrowRight', { shiftKey: true }); await until(() => v.currentTime > 5.5, 3000);
  await log('shift right near end=' + near(v.currentTime, 6, 0.1));
  $e('edTitle').focus();
  $e('edTitle').dispatchEvent(new KeyboardEvent('keydown', { key: 'o', bubbles: true, cancelable: true }));
  await log('title keys ignored=' + (state.sel.end.toFixed(2) === '2.50'));
  $e('edTitle').blur();

  // Loop: play the range 2-3 s from 5 s: starts at 2, comes back to 2.
  state.sel.start = 2; state.sel.end = 3; renderTimeline();
  await seek(5);
  let seen = [];
  const watch = () => seen.push(v.currentTime);
  v.addEventListener('timeupdate', watch);
  click($e('edPlay'));
  await sleep(3500);
  click($e('edPlay'));
  v.removeEventListener('timeupdate', watch);
  // The seek to 5 s may still report once.
  seen = seen.filter((t, i) => i || t < 4.9);
  const backs = seen.filter((t, i) => i && t < seen[i - 1] - 0.5).length;
  await log('loop min=' + Math.min(...seen).toFixed(1) + ' within=' + seen.every((t) => t >= 1.95 && t <= 3.3) + ' jumps back=' + (backs >= 1));

  // Rename (a blank title keeps the old), favourite.
  const id = state.current.id;
  $e('edTitle').value = '  Mijn knaller  ';
  $e('edTitle').dispatchEvent(new Event('change'));
  await until(() => state.current.title === 'Mijn knaller');
  $e('edTitle').value = '   ';
  $e('edTitle').dispatchEvent(new Event('change'));
  await sleep(800);
  click($e('edFav'));
  await until(() => state.current.favorite && state.clips.some((c) => c.id === id && c.title === 'Mijn knaller' && c.favorite));
  await log('renamed=' + state.current.title + ' field=' + $e('edTitle').value + ' star=' + $e('edFav').textContent +
            ' library=' + state.clips.find((c) => c.id === id).title);

  // Export 1-3 s with its progress bar: the new clip opens with its full range.
  state.sel.start = 1; state.sel.end = 3; renderTimeline();
  let widest = 0;
  const bar = $e('edExportBar').firstElementChild;
  const obs = new MutationObserver(() => { widest = Math.max(widest, parseFloat(bar.style.width) || 0); });
  obs.observe(bar, { attributes: true });
  $e('edTitle').value = 'Knip';
  click($e('edExport'));
  await log('export busy=' + $e('edExport').disabled + ' bar=' + shown('edExportBar'));
  await until(() => state.current.id !== id, 90000);
  await until(() => v.readyState >= 1 && state.sel.end > 0, 20000);
  const made = state.current;
  await log('exported title=' + made.title + ' kind=' + made.kind + ' duration=' + near(made.duration, 2, 0.2) +
            ' range=' + state.sel.start + '-' + near(state.sel.end, made.duration, 0.2) + ' in library=' + state.clips.some((c) => c.id === made.id) +
            ' bar widest=' + widest + ' button=' + !$e('edExport').disabled + ' view=' + state.view);
  await log('shot:exported');
  await sleep(1500);

  // Leaving lets go of the clip, so its player downloads nothing more.
  go('clips');
  await log('left source=' + !!v.getAttribute('src') + ' paused=' + v.paused);
  // A screenshot: the picture, the share and details panes, nothing to edit.
  click(card('Scherm'));
  await until(() => state.view === 'editor' && $e('edImage').complete && $e('edImage').naturalWidth > 0, 15000);
  await log('screenshot image=' + shown('edImage') + ' video=' + shown('edVideo') + ' controls=' + shown('edControls') +
            ' edit=' + !$e('edEditCol').classList.contains('hidden') + ' mixer=' + !$e('edMixer').classList.contains('hidden') +
            ' camera=' + !$e('edCamCol').classList.contains('hidden'));
  key('Escape');
  await log('escape view=' + state.view);
  } catch (e) { await log('error ' + e + ' ' + (e && e.stack ? e.stack : '')); }
  await log('done');
})();
)JS"));
  // An empty id means no main window was found. Pointer points could not be placed then.
  const std::string win = main_window();
  ASSERT_FALSE(win.empty()) << p.all_err();
  // The centre of the first card's thumbnail is where the real click opens the editor.
  auto [cx, cy] = point(p, win, "card");
  pointer({"mousemove", std::to_string(cx), std::to_string(cy)});
  pointer({"click", "1"});
  // The editor screenshot is taken once the script says it is open and loaded.
  shots(p, {"open"});
  // The handle's centre is the start of the drag, and the centre of the time label is its target,
  // far to the left on the same row.
  auto [hx, hy] = point(p, win, "hend");
  auto [tx, ty] = point(p, win, "hend-to");
  pointer({"mousemove", std::to_string(hx), std::to_string(hy)});
  pointer({"mousedown", "1"});
  // Eight steps along the x axis only, with integer division. From hx 800 to tx 400 the pointer
  // visits 750, 700, …, 400, so the page sees a series of moves rather than one jump.
  for (int i = 1; i <= 8; ++i) pointer({"mousemove", std::to_string(hx + (tx - hx) * i / 8), std::to_string(hy)});
  // Releasing ends the drag. The script then sees the end at 0.5 s and goes on through the rest of
  // its steps up to the export.
  pointer({"mouseup", "1"});
  shots(p, {"exported"});
  // The script logs "done" even after a caught exception, so the next check looks for an "error"
  // line as well.
  ASSERT_TRUE(p.wait_line("[test] done", 120s)) << p.all_err();
  EXPECT_FALSE(p.has_line("[test] error")) << p.all_err();
  // A single plain sound row, no camera column and not a still picture, for a clip made of one
  // video and one tone.
  EXPECT_TRUE(p.has_line("[test] open view=editor title=Ruwe clip range=Selectie: 0:00.0 → 0:06.0 (6.0s) tracks=🔊Geluid100% "
                         "cam=false image=false meta=true"))
      << p.all_err();
  EXPECT_TRUE(p.has_line("[test] playing=true button=❚❚"));
  // The drag cannot pull the end closer than 0.5 s to the start at 0, and the video shows that
  // frame.
  EXPECT_TRUE(p.has_line("[test] dragged end=0.50 video=0.50 range=Selectie: 0:00.0 → 0:00.5 (0.5s)")) << p.all_err();
  // Out is set at 4.5 s before In at 1.0 s. The new start is then already below the end.
  EXPECT_TRUE(p.has_line("[test] in/out=1.00-4.50"));
  // Shift+I, a capital letter, changes nothing; lowercase i sets the start at the current 2.00 s.
  EXPECT_TRUE(p.has_line("[test] key i start=2.00 (I ignored before)"));
  // "o" at 2.00 s with the start at 2.00 gives 2.50. This is the same 0.5 s minimum gap the drag
  // stopped at.
  EXPECT_TRUE(p.has_line("[test] key o end=2.50"));
  // Stepping back at time 0 stays at 0.00, not below.
  EXPECT_TRUE(p.has_line("[test] left at 0=0.00"));
  // Shift+Right from 4 s reaches the clip's 6 s end, within 0.1 s.
  EXPECT_TRUE(p.has_line("[test] shift right near end=true"));
  // A key typed into the title field leaves the selection end at 2.50.
  EXPECT_TRUE(p.has_line("[test] title keys ignored=true"));
  // Playing the range 2–3 s from 5 s starts at 2.0, stays in 1.95–3.3 and jumps back at least
  // once.
  EXPECT_TRUE(p.has_line("[test] loop min=2.0 within=true jumps back=true")) << p.all_err();
  // The title is trimmed, and a blank title keeps "Mijn knaller" in the field and in the library;
  // the star shows filled.
  EXPECT_TRUE(p.has_line("[test] renamed=Mijn knaller field=Mijn knaller star=★ library=Mijn knaller"));
  // While exporting, the button is disabled and the progress bar is shown.
  EXPECT_TRUE(p.has_line("[test] export busy=true bar=true"));
  // The export title gets " (bewerkt)" added and the kind "edit". A 1–3 s range gives about 2 s;
  // the new clip opens from 0 to its own length, and the bar reached 100 before it finished.
  EXPECT_TRUE(p.has_line("[test] exported title=Knip (bewerkt) kind=edit duration=true range=0-true in library=true bar widest=100 "
                         "button=true view=editor"))
      << p.all_err();
  // Leaving the editor removes the video's source and leaves it paused.
  EXPECT_TRUE(p.has_line("[test] left source=false paused=true")) << p.all_err();
  // A picture card opens with only the image: no player, controls, editing, mixer or camera.
  EXPECT_TRUE(p.has_line("[test] screenshot image=true video=false controls=false edit=false mixer=false camera=false"));
  EXPECT_TRUE(p.has_line("[test] escape view=clips"));
  // The exported file is named after its title in the same save folder.
  EXPECT_TRUE(fs::exists(save / "Knip (bewerkt).mp4"));
}


// A recording as the recorder leaves it: a premix and three separate sound
// tracks, a camera track beside it, two bookmarks.
void make_recording(const fs::path& save, const std::string& id) {
  // Long enough that a busy machine's players are all running well before
  // the end, so the sound-to-picture samples are taken while it plays.
  std::vector<std::string> args = {"-t", "20", "-map", "0:v", "-map", "1:a", "-map", "2:a", "-map", "3:a", "-map", "4:a"};
  // -map takes the picture of input 0 and the audio of inputs 1 to 4, giving four separate sound
  // streams. Each has its own tone (300, 500, 700, 900 Hz) so they differ.
  args.insert(args.end(), kH264.begin(), kH264.end());
  make_video(save / "Drie sporen.mp4",
             {"-f", "lavfi", "-i", "testsrc2=s=640x360:r=30", "-f", "lavfi", "-i", "sine=f=300:r=48000", "-f", "lavfi",
              "-i", "sine=f=500:r=48000", "-f", "lavfi", "-i", "sine=f=700:r=48000", "-f", "lavfi", "-i",
              "sine=f=900:r=48000"},
             args);
  // The camera file lies under .vorlek/cam and is named after the clip id. It runs 20 s like the
  // recording, so both can play in step.
  make_video(save / ".vorlek" / "cam" / (id + ".mkv"), {"-f", "lavfi", "-i", "smptebars=s=320x240:r=30"},
             {"-t", "20", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast"});
  // The index records the recording's real size in bytes.
  const auto size = fs::file_size(save / "Drie sporen.mp4");
  // The creation time is in milliseconds since the epoch, set two minutes back (120000 ms).
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count() - 120000;
  // One index entry keyed by the id. It names three tracks (Game, Microfoon, Discord), says a
  // camera exists, and lists bookmarks at 4 and 1 s in that order, which is the order their
  // markers take on the timeline.
  write_file(save / ".vorlek" / "index.json",
             "{\"" + id + "\":{\"id\":\"" + id + "\",\"file\":\"Drie sporen.mp4\",\"title\":\"Drie sporen\",\"type\":\"video\","
             "\"kind\":\"recording\",\"game\":\"Valorant\",\"createdAt\":" + std::to_string(now) + ",\"size\":" +
             std::to_string(size) + ",\"duration\":20.0,\"width\":640,\"height\":360,\"favorite\":false,\"parent\":null,"
             "\"upload\":null,\"folder\":null,\"tracks\":[\"Game\",\"Microfoon\",\"Discord\"],\"camera\":true,"
             "\"camBaked\":false,\"camRect\":null,\"marks\":[4,1]}}");
}

// On a three-track recording with a camera, this checks the mixer rows, players following the
// video, per-track volume, bookmarks and the camera corner and size. It then checks the vertical
// preview's request count, late and failing track splits, and the layout note of a clip without
// camera.
TEST_F(EditorE2E, MixerCameraAndVerticalPreview) {
  if (!have_program("ffmpeg")) GTEST_SKIP() << "no ffmpeg";
  const fs::path save = s.root() / "home" / "Videos" / "Vorlek";
  make_recording(save, "rec3sporen");
  std::vector<std::string> args = {"-t", "4"};
  args.insert(args.end(), kH264.begin(), kH264.end());
  // A second, plain 4 s clip with one sound track. It is the clip opened while the first one's
  // track split is still loading.
  make_video(save / "Los.mp4", {"-f", "lavfi", "-i", "mandelbrot=s=640x360:r=30", "-f", "lavfi", "-i", "sine=f=440:r=48000"},
             args);
  // The track players need a sound server to play on.
  PulseDaemon pulse;

  // Before any clip opens, the script wraps the bridge's preview-frame call to count calls and the
  // most running at once. Later it swaps the track-split call for a delayed and then a failing
  // one, restoring the real call afterwards.
  auto env = s.env(kEditorPrelude + R"JS(
(async () => {
  try {
  await pageReady;
  await until(() => card('Drie sporen') && card('Los'));
  const v = $e('edVideo');
  const rows = () => Array.from(document.querySelectorAll('#edTracks .track'));
  // Every preview request the page makes, and how many run at once.
  let frames = 0, running = 0, most = 0;
  const realFrame = vor.lib.previewFrame;
  vor.lib.previewFrame = async (...a) => { frames++; most = Math.max(most, ++running); try { return await realFrame(...a); } finally { running--; } };

  click(card('Drie sporen'));
  await until(() => rows().length === 3 && v.readyState >= 2, 30000);
  const cam = $e('edCam');
  await until(() => cam.readyState >= 2, 15000);
  await log('mixer=' + rows().map((r) => r.querySelector('.mute').textContent + r.querySelector('b').textContent).join(',') +
            ' video muted=' + v.muted + ' players=' + mixer.audios.length +
            ' cam=' + cam.className + ' width=' + cam.style.width + ' column=' + !$e('edCamCol').classList.contains('hidden') +
            ' marks=' + document.querySelectorAll('#tl .mark').length);

  // Why a player refused to start, for the failure message.
  const refusals = [];
  for (const a of mixer.audios) {
    const real = a.play.bind(a);
    a.play = () => { const started = real(); if (started) started.catch((e) => refusals.push(e.name + ': ' + e.message)); return started; };
  }
  // Play: the track players follow the video.
  click($e('edPlay'));
  await until(() => !v.paused && v.currentTime > 1.5, 15000);
  // A refused start is tried again at the next time update.
  await until(() => mixer.audios.every((a) => !a.paused), 10000);
  // Once running (the players start a moment after the video), sampled
  // between time updates; the median rides over a busy machine's stalls.
  const drifts = [];
  for (let i = 0; i < 30 && !v.paused; i++) {
    await sleep(50);
    drifts.push(Math.max(...mixer.audios.concat([cam]).map((a) => Math.abs(a.currentTime - v.currentTime))));
  }
  if (drifts.length === 0) throw new Error('the video stopped before its players were sampled at ' + v.currentTime);
  drifts.sort((x, y) => x - y);
  const median = drifts[drifts.length >> 1];
  await log('playing players=' + mixer.audios.filter((a) => !a.paused).length + ' cam playing=' + !cam.paused +
            ' drift ok=' + (median <= 0.12) + ' median=' + median.toFixed(3) + ' most=' + drifts[drifts.length - 1].toFixed(3) +
            ' players (ready/network/error)=' + mixer.audios.map((a) => a.readyState + '/' + a.networkState + '/' + (a.error ? a.error.code : '-')).join(',') +
            ' refused=' + refusals.slice(0, 3).join('; '));
  click($e('edPlay'));
  await until(() => v.paused && mixer.audios.every((a) => a.paused));
  await seek(3.5);
  await sleep(300);
  await log('after seek=' + mixer.audios.map((a) => a.currentTime.toFixed(1)).join(',') + ' cam=' + cam.currentTime.toFixed(1));
  // A track 0.2 s behind is pulled to the video at the next time update; 0.1 s is left alone.
  mixer.audios[0].currentTime = 3.3; mixer.audios[1].currentTime = 3.4;
  await sleep(300);
  syncMedia(false);
  await log('pull=' + mixer.audios[0].currentTime.toFixed(1) + ' leave=' + mixer.audios[1].currentTime.toFixed(1));

  // Mute one track, the second at 150 %.
  click(rows()[0].querySelector('.mute'));
  const slider = rows()[1].querySelector('input');
  slider.value = '1.5'; slider.dispatchEvent(new Event('input', { bubbles: true }));
  await log('volumes=' + mixerVolumes().join(',') + ' players=' + mixer.audios.map((a) => a.volume).join(',') +
            ' pct=' + rows()[1].querySelector('.pct').textContent + ' muted class=' + rows()[0].querySelector('.mute').classList.contains('off'));

  // Bookmarks: the one at 1 s jumps to 0.
  document.querySelectorAll('#tl .mark')[1].dispatchEvent(new PointerEvent('pointerdown', { bubbles: true, cancelable: true }));
  await sleep(300);
  await log('bookmark jump=' + v.currentTime.toFixed(1) + ' title=' + document.querySelectorAll('#tl .mark')[1].title);

  // Camera corner and size.
  click(document.querySelector('#edCamPos [data-v="tl"]'));
  const size = $e('edCamSize');
  // Vertical preview: ticking asks once; a burst of five size moves asks once more.
  $e('edVertical').checked = true; $e('edVertical').dispatchEvent(new Event('change'));
  await until(() => frames === 1 && running === 0 && $e('edVertPrev').naturalWidth > 0, 30000);
  await log('vertical note=' + $e('edVertNote').textContent + ' frame=' + $e('edVertPrev').naturalWidth + 'x' + $e('edVertPrev').naturalHeight);
  for (const x of ['0.30', '0.32', '0.34', '0.36', '0.40']) { size.value = x; size.dispatchEvent(new Event('input')); await sleep(40); }
  await sleep(1200);
  await until(() => running === 0, 30000);
  await log('burst requests=' + frames + ' at once=' + most + ' cam=' + cam.className + ' width=' + cam.style.width);
  $e('edLayout').value = 'crop'; $e('edLayout').dispatchEvent(new Event('change'));
  await until(() => frames === 3 && running === 0, 30000);
  await sleep(200);
  await log('crop note=' + $e('edVertNote').textContent);
  const opts = exportOpts();
  await log('export opts=' + Object.keys(opts).join(',') + ' camera=' + JSON.stringify(opts.camera) + ' vertical=' + opts.vertical + ' layout=' + opts.layout);
  await log('shot:mixer');
  click(document.querySelector('.ed-rail button[data-t="audio"]'));
  await sleep(1500);
  await log('shot:audio-pane');
  await sleep(1500);

  // A late answer of the track split belongs to the clip opened first: the
  // clip opened meanwhile keeps its own single track.
  const realTracks = vor.lib.previewTracks;
  vor.lib.previewTracks = (id) => sleep(2500).then(() => realTracks(id));
  go('clips');
  click(card('Drie sporen'));
  await sleep(100);
  await log('while loading=' + $e('edTracks').textContent + ' muted=' + v.muted);
  go('clips');
  click(card('Los'));
  await sleep(4000);
  await log('late answer: clip=' + state.current.title + ' rows=' + rows().map((r) => r.textContent).join('|') + ' players=' + mixer.audios.length + ' muted=' + v.muted);
  // A failing split: the video keeps the sound, one row. The failure is
  // given in place of the bridge's call: the clip it splits is whole and is
  // used again below, so the real channel has nothing to fail on here.
  vor.lib.previewTracks = () => Promise.reject(new Error('Kapot'));
  go('clips');
  click(card('Drie sporen'));
  await until(() => rows().length === 1, 10000);
  await sleep(200);
  await log('failed split rows=' + rows().map((r) => r.textContent).join('|') + ' players=' + mixer.audios.length + ' muted=' + v.muted +
            ' toast=' + Array.from(document.querySelectorAll('#toasts .toast')).some((t) => t.textContent === 'Er ging iets misKapot'));
  vor.lib.previewTracks = realTracks;
  // Layout auto on a clip without camera.
  go('clips');
  click(card('Los'));
  await until(() => state.current.title === 'Los' && v.readyState >= 1);
  $e('edVertical').checked = true; $e('edVertical').dispatchEvent(new Event('change'));
  await until(() => $e('edVertNote').textContent.includes('geen camera'), 30000);
  await log('no camera note=' + $e('edVertNote').textContent + ' cam column=' + !$e('edCamCol').classList.contains('hidden') + ' pip=' + !cam.classList.contains('hidden'));
  } catch (e) { await log('error ' + e + ' ' + (e && e.stack ? e.stack : '')); }
  await log('done');
})();
)JS");
  // Points the program's sound output at the test's own sound server, added after the other
  // variables of the session environment.
  env.emplace_back("PULSE_SERVER", pulse.server());
  VorlekProcess p({}, env);
  ASSERT_FALSE(main_window().empty()) << p.all_err();
  // The mixer screenshot comes before the audio-pane one, in the order the script announces them.
  shots(p, {"mixer", "audio-pane"});
  // 150 s covers the drift sampling, the preview frames and the 2.5 s delayed split with its 4 s
  // wait.
  ASSERT_TRUE(p.wait_line("[test] done", 150s)) << p.all_err();
  EXPECT_FALSE(p.has_line("[test] error")) << p.all_err();
  // Three rows with their icons, and the video itself muted while three separate players carry the
  // sound. The camera sits bottom right at 22 % width, and two bookmark markers are shown.
  EXPECT_TRUE(p.has_line("[test] mixer=🎮Game,🎙Microfoon,💬Discord video muted=true players=3 cam=cam-pip br width=22% "
                         "column=true marks=2"))
      << p.all_err();
  // The median of up to 30 samples, each the largest gap between the video and any track player or
  // the camera, must stay at or below 0.12 s.
  EXPECT_TRUE(p.has_line("[test] playing players=3 cam playing=true drift ok=true")) << p.all_err();
  // After a seek to 3.5 s, every track player and the camera follow to 3.5.
  EXPECT_TRUE(p.has_line("[test] after seek=3.5,3.5,3.5 cam=3.5"));
  // A track 0.2 s behind (3.3) is pulled back to 3.5; one 0.1 s behind (3.4) is left alone.
  EXPECT_TRUE(p.has_line("[test] pull=3.5 leave=3.4"));
  // The muted track plays at 0 and the second reads 1.5 in the mixer. Its player stays at 1, as a
  // media element's volume only runs from 0 to 1.
  EXPECT_TRUE(p.has_line("[test] volumes=0,1.5,1 players=0,1,1 pct=150% muted class=true"));
  // The second marker is the 1 s bookmark. Pressing it puts the video at 0.0.
  EXPECT_TRUE(p.has_line("[test] bookmark jump=0.0 title=Bladwijzer op 0:01 (klik om te springen)"));
  // With a camera, the automatic layout puts the camera on top, and the preview frame is upright
  // at 360×640.
  EXPECT_TRUE(p.has_line("[test] vertical note=Automatisch: Camera boven, game onder — camera gevonden en bovenaan gezet frame=360x640"))
      << p.all_err();
  // Ticking vertical made one request and the five quick size moves one more, so two in all, never
  // two running at once. The camera is at top left and 40 % wide.
  EXPECT_TRUE(p.has_line("[test] burst requests=2 at once=1 cam=cam-pip tl width=40%"));
  EXPECT_TRUE(p.has_line("[test] crop note=Midden bijsnijden"));
  // The export options, in this key order, carry the camera's corner and size, the vertical flag
  // and the crop layout.
  EXPECT_TRUE(p.has_line("[test] export opts=texts,sounds,effects,subtitles,vertical,layout,mute,camera "
                         "camera={\"show\":true,\"pos\":\"tl\",\"size\":0.4} vertical=true layout=crop"));
  // While the split is pending, the row reads as loading and the video is not muted.
  EXPECT_TRUE(p.has_line("[test] while loading=Tracks laden… muted=false"));
  // The delayed answer for the first clip arrives while the plain clip is open. The plain clip
  // keeps one row, no players and its own sound.
  EXPECT_TRUE(p.has_line("[test] late answer: clip=Los rows=🔊Geluid100% players=0 muted=false")) << p.all_err();
  // A failed split falls back to one plain row with the video's sound, and shows the error as a
  // toast.
  EXPECT_TRUE(p.has_line("[test] failed split rows=🔊Geluid100% players=0 muted=false toast=true"));
  // Without a camera, automatic layout becomes a centre crop, and both the camera column and the
  // picture-in-picture are hidden.
  EXPECT_TRUE(p.has_line("[test] no camera note=Automatisch: Midden bijsnijden — geen camera in deze clip cam column=false "
                         "pip=false"));
}


// Two 8 s clips and a picture: texts, a sound, slow motion, zoom, music and a sticker are added
// and shown live, then subtitles from a fixed answer. Then come an export that clears the lists, a
// GIF warning, and the montage dialog's checks.
TEST_F(EditorE2E, EffectsSubtitlesMontageAndGif) {
  if (!have_program("ffmpeg")) GTEST_SKIP() << "no ffmpeg";
  const fs::path save = s.root() / "home" / "Videos" / "Vorlek";
  std::vector<std::string> args = {"-t", "8"};
  args.insert(args.end(), kH264.begin(), kH264.end());
  make_video(save / "Eerste.mp4", {"-f", "lavfi", "-i", "testsrc2=s=640x360:r=30", "-f", "lavfi", "-i", "sine=f=440:r=48000"}, args);
  make_video(save / "Tweede.mp4", {"-f", "lavfi", "-i", "mandelbrot=s=640x360:r=30", "-f", "lavfi", "-i", "sine=f=640:r=48000"}, args);
  make_video(save / "Plaatje.png", {"-f", "lavfi", "-i", "smptehdbars=s=640x360"}, {"-frames:v", "1"});
  // Tweede is made 5 s newer than Eerste, so the montage list, oldest first, starts with Eerste
  // (A) and then Tweede (B).
  fs::last_write_time(save / "Tweede.mp4", fs::last_write_time(save / "Eerste.mp4") + std::chrono::seconds(5));
  fs::create_directories(s.root() / "data" / "Vorlek");
  write_file(s.root() / "data" / "Vorlek" / "encoders.json", R"({"encoders":["libx264"],"version":"2.3.2"})");

  // The sticker and sound lists must be filled before anything is clicked. Short letters A, B and
  // C stand for the montage titles, with C being the earlier export.
  VorlekProcess p({}, s.env(kEditorPrelude + R"JS(
(async () => {
  try {
  await pageReady;
  await until(() => card('Eerste') && card('Tweede') && card('Plaatje'));
  await until(() => document.querySelectorAll('#fxStickerGrid [data-st]').length > 0 && document.querySelectorAll('#fxSound option').length > 1);
  const v = $e('edVideo');
  const toasts = () => Array.from(document.querySelectorAll('#toasts .toast')).map((t) => t.textContent);
  click(card('Eerste'));
  await until(() => state.view === 'editor' && v.readyState >= 2);
  const layer = $e('edFxLive');
  const live = () => Array.from(layer.querySelectorAll('.fx-live')).map((s) => s.className.replace('fx-live ', '') + ':' + s.textContent).join(',');

  // Texts at 1 s (top) and 6.5 s (bottom): the second ends at the clip's end.
  await seek(1);
  $e('fxText').value = 'Wat een shot'; $e('fxPos').value = 'top'; click($e('fxAddText'));
  $e('fxText').value = 'GG'; $e('fxPos').value = 'bottom';
  await seek(6.5); click($e('fxAddText'));
  await seek(7);
  await log('texts=' + fx.texts.map((t) => t.t + '@' + t.s + '-' + t.e.toFixed(1) + ':' + t.pos).join(',') + ' live at 7=' + live());
  // A built-in sound at 2 s, slow motion at 1 s (a second replaces it), zoom, music, a sticker at 3 s.
  await seek(2); click($e('fxAddSound'));
  await seek(0.5); click($e('fxAddSlow'));
  await seek(1); $e('fxSlowSpeed').value = '0.5'; click($e('fxAddSlow'));
  await seek(4); click($e('fxAddZoom'));
  $e('fxMusic').value = '0'; click($e('fxMusicAdd'));
  $e('fxMusic').value = '1'; click($e('fxMusicAdd'));
  await seek(3);
  click($e('fxStickerBtn'));
  await log('grid open=' + !$e('fxStickerGrid').classList.contains('hidden'));
  $e('fxStickerPos').value = 'tr';
  click(document.querySelector('#fxStickerGrid [data-st="0"]'));
  await log('grid closed=' + $e('fxStickerGrid').classList.contains('hidden') + ' sticker live=' + Array.from(layer.querySelectorAll('img.st-live')).map((i) => i.className).join(','));
  await log('effects=' + fx.effects.map((e) => e.type + '@' + (e.at === undefined ? '-' : e.at)).join(',') +
            ' rows=' + Array.from(document.querySelectorAll('#fxList .fx-item .fx-k')).map((k) => k.tagName === 'IMG' ? 'img' : k.textContent).join(''));
  // The sticker is live from 3 s up to but not including 5 s; its length 5 takes it to 8 s.
  await seek(4.9); const at49 = layer.querySelectorAll('img.st-live').length;
  await seek(5.2); const at52 = layer.querySelectorAll('img.st-live').length;
  const len = document.querySelector('#fxList .fx-item img.fx-k').closest('.fx-item').querySelector('select.fx-len');
  len.value = '5'; len.dispatchEvent(new Event('change', { bubbles: true }));
  await seek(5.3);
  await log('sticker at 4.9=' + at49 + ' at 5.2=' + at52 + ' after len 5=' + layer.querySelectorAll('img.st-live').length);
  // Slow motion and zoom live.
  await seek(1.2); const rate = v.playbackRate;
  await seek(4.5); const zoom = v.style.transform;
  await seek(6); await log('live slow=' + rate + ' after=' + v.playbackRate + ' zoom=' + zoom + ' after=' + (v.style.transform || 'none'));

  // Subtitles: the recognition's answer is edited and shown live. The
  // answer here is a fixed one, given in place of the bridge's call: what is
  // checked is the editor's handling of lines with chosen times (two that
  // overlap, one blanked), which a recogniser hearing real speech cannot be
  // made to produce. The real channel, from the editor's range through the
  // model download and the recogniser to clip-timed lines, is driven in
  // ClipToolsE2E.SubtitlesOfARangeThroughThePage.
  const realTranscribe = vor.lib.transcribe;
  let asked = null;
  vor.lib.transcribe = async (id, o) => { asked = o; return [{ s: 1, e: 2.5, t: 'hallo daar' }, { s: 2.4, e: 4, t: 'tweede regel' }, { s: 5, e: 6, t: 'weg' }]; };
  $e('edSubs').checked = true; $e('edSubs').dispatchEvent(new Event('change'));
  click($e('edSubsGen'));
  await until(() => document.querySelectorAll('#edSubsList .sub-row').length === 3);
  await log('subs note=' + $e('edSubsNote').textContent + ' asked=' + JSON.stringify(asked));
  const inputs = document.querySelectorAll('#edSubsList input');
  inputs[1].value = 'Tweede regel!'; inputs[1].dispatchEvent(new Event('input', { bubbles: true }));
  inputs[2].value = '   '; inputs[2].dispatchEvent(new Event('input', { bubbles: true }));
  await seek(2.45);
  const sub = $e('edSubLive');
  await log('live sub=' + sub.querySelector('span').textContent + ' shown=' + !sub.classList.contains('hidden'));
  await seek(5.5);
  await log('blank line hidden=' + (sub.querySelector('span').style.visibility === 'hidden'));
  $e('edSubsStyle').value = 'classic'; $e('edSubsStyle').dispatchEvent(new Event('change'));
  await log('classic=' + sub.classList.contains('classic') + ' export=' + JSON.stringify(exportOpts().subtitles));
  vor.lib.transcribe = realTranscribe;
  await seek(1.5);
  await log('shot:effects');
  await sleep(1500);

  // Export with everything: the new clip opens with empty lists.
  const id = state.current.id;
  state.sel.start = 0.5; state.sel.end = 6.5; renderTimeline();
  click($e('edExport'));
  await until(() => state.current.id !== id, 120000);
  await log('exported kind=' + state.current.kind + ' fx rows=' + document.querySelectorAll('#fxList .fx-item').length +
            ' subs=' + $e('edSubs').checked + ' live texts=' + layer.querySelectorAll('.fx-live').length);

  // GIF of a long selection: the warning first.
  state.sel.start = 0; state.sel.end = 20;
  click($e('edGif'));
  await sleep(100);
  await log('gif warning=' + toasts().includes('GIF wordt 15 secondenKies met [ In en Uit ] een korter stuk voor een kleinere GIF'));
  await until(() => !$e('edGif').disabled, 60000);
  await log('gif button back=' + !$e('edGif').disabled + ' bar hidden=' + $e('edExportBar').classList.contains('hidden'));

  // Montage dialog: videos only, oldest first; too few; trims kept in bounds; reorder.
  go('clips');
  await until(() => card('Eerste') && card('Tweede') && card('Plaatje'));
  state.picked.clear();
  state.picked.add(state.clips.find((c) => c.title === 'Plaatje').id);
  state.picked.add(state.clips.find((c) => c.title === 'Eerste').id);
  click($e('selMontage'));
  await log('one video: modal=' + !$e('montageModal').classList.contains('hidden') + ' toast=' + toasts().includes('Kies minimaal 2 clipsSelecteer clips met het vinkje linksboven'));
  state.picked.add(state.clips.find((c) => c.title === 'Tweede').id);
  const exported = state.clips.find((c) => c.kind === 'edit');
  if (exported) state.picked.add(exported.id);
  click($e('selMontage'));
  const short = { Eerste: 'A', Tweede: 'B' };
  const titles = () => Array.from(document.querySelectorAll('#mtList .mt-item b')).map((b) => short[b.textContent] || 'C');
  await log('montage open=' + !$e('montageModal').classList.contains('hidden') + ' order=' + titles().join(','));
  const end = document.querySelector('#mtList [data-w="1"]');
  end.value = '20'; end.dispatchEvent(new Event('change', { bubbles: true }));
  const start = document.querySelector('#mtList [data-w="0"]');
  start.value = '7.8'; start.dispatchEvent(new Event('change', { bubbles: true }));
  await log('trims=' + Object.values(mt.trims).map((p) => p.map((x) => x.toFixed(1)).join('-')).join(',') +
            ' fields=' + document.querySelector('#mtList [data-w="0"]').value + '-' + document.querySelector('#mtList [data-w="1"]').value);
  const items = () => document.querySelectorAll('#mtList .mt-item');
  items()[0].dispatchEvent(new DragEvent('dragstart', { bubbles: true }));
  items()[2].dispatchEvent(new DragEvent('drop', { bubbles: true, cancelable: true }));
  await log('dragged=' + titles().join(','));
  click(document.querySelector('#mtList [data-up="1"]'));
  await log('up=' + titles().join(','));
  await log('shot:montage');
  await sleep(1500);
  for (const c of state.clips) if (c.type === 'video' && !mt.ids.includes(c.id)) mt.ids.push(c.id);
  renderMontageList();
  click($e('mtAddClip'));
  await log('all in=' + toasts().includes('Geen andere clipsAlle video-clips zitten al in je project'));
  while (mt.ids.length > 1) click(document.querySelector('#mtList [data-rm="0"]'));
  let montageCalls = 0;
  const realMontage = vor.lib.montage;
  vor.lib.montage = (...a) => { montageCalls++; return realMontage(...a); };
  click($e('mtGo'));
  await log('one left calls=' + montageCalls + ' toast=' + toasts().includes('Kies minimaal 2 clips'));
  vor.lib.montage = realMontage;
  click(document.querySelector('#montageModal [data-close]'));
  await log('closed=' + $e('montageModal').classList.contains('hidden'));
  } catch (e) { await log('error ' + e + ' ' + (e && e.stack ? e.stack : '')); }
  await log('done');
})();
)JS"));
  ASSERT_FALSE(main_window().empty()) << p.all_err();
  // The effects screenshot comes before the montage one, the same order in which the script
  // announces them.
  shots(p, {"effects", "montage"});
  // 200 s covers two encodes: the export with every effect and the GIF.
  ASSERT_TRUE(p.wait_line("[test] done", 200s)) << p.all_err();
  EXPECT_FALSE(p.has_line("[test] error")) << p.all_err();
  // A text added at 1 s runs to 4.0, three seconds on. The one at 6.5 s ends at the clip's 8.0
  // end. At 7 s only the bottom text is live.
  EXPECT_TRUE(p.has_line("[test] texts=Wat een shot@1-4.0:top,GG@6.5-8.0:bottom live at 7=bottom:GG")) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] grid open=true"));
  EXPECT_TRUE(p.has_line("[test] grid closed=true sticker live=st-live p-tr"));
  // Music, which has no time, lists first, then effects by time. The second slow motion replaced
  // the first (only slow@1 is left), and two music picks give one entry. The rows show two texts,
  // the sound, music, slow, sticker image and zoom.
  EXPECT_TRUE(p.has_line("[test] effects=music@-,slow@1,sticker@3,zoom@4 rows=TT♪🎵🐢img🔍")) << p.all_err();
  // The sticker shows from 3 s up to, but not at, 5 s. Set to length 5, it shows at 5.3 again.
  EXPECT_TRUE(p.has_line("[test] sticker at 4.9=1 at 5.2=0 after len 5=1"));
  // The slow part plays at 0.5 and normal speed returns after it; the zoom reads scale(1.4) inside
  // and none after.
  EXPECT_TRUE(p.has_line("[test] live slow=0.5 after=1 zoom=scale(1.4) after=none"));
  // Recognition was asked for the whole 0–8 s clip, with the language left automatic.
  EXPECT_TRUE(p.has_line("[test] subs note=3 regels gevonden. Pas de tekst aan als dat nodig is, daarna Opslaan als nieuwe clip. "
                         "asked={\"lang\":\"auto\",\"start\":0,\"end\":8"))
      << p.all_err();
  EXPECT_TRUE(p.has_line("[test] live sub=hallo daar shown=true"));
  EXPECT_TRUE(p.has_line("[test] blank line hidden=true"));
  // The blanked line is left out of the export. The two overlapping lines are kept with their
  // times, the second with its edited text.
  EXPECT_TRUE(p.has_line("[test] classic=true export={\"style\":\"classic\",\"lines\":[{\"s\":1,\"e\":2.5,\"t\":\"hallo daar\"},"
                         "{\"s\":2.4,\"e\":4,\"t\":\"Tweede regel!\"}]}"));
  // The new clip opens with no effect rows, subtitles off and no live texts.
  EXPECT_TRUE(p.has_line("[test] exported kind=edit fx rows=0 subs=false live texts=0")) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] gif warning=true"));
  EXPECT_TRUE(p.has_line("[test] gif button back=true bar hidden=true"));
  // A picture plus one video is too few: no dialog opens, only the toast.
  EXPECT_TRUE(p.has_line("[test] one video: modal=false toast=true"));
  // Videos only, oldest first; the picture is not listed.
  EXPECT_TRUE(p.has_line("[test] montage open=true order=A,B,C")) << p.all_err();
  // An end of 20 is brought back to the clip's 8.0. A start of 7.8 becomes 7.5, half a second
  // before that end.
  EXPECT_TRUE(p.has_line("[test] trims=7.5-8.0 fields=7.5-8.0"));
  // Dropping the first item onto the third turns A,B,C into B,C,A.
  EXPECT_TRUE(p.has_line("[test] dragged=B,C,A"));
  // Moving the second item up turns B,C,A into C,B,A.
  EXPECT_TRUE(p.has_line("[test] up=C,B,A"));
  EXPECT_TRUE(p.has_line("[test] all in=true"));
  // With one clip left, starting the montage only toasts; the bridge's montage call is never made.
  EXPECT_TRUE(p.has_line("[test] one left calls=0 toast=true"));
  EXPECT_TRUE(p.has_line("[test] closed=true"));
}

}  // namespace
}  // namespace vorlek::test
