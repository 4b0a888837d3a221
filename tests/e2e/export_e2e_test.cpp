// An edit exported through the real program: the page asks for the built-in
// sounds and assets, a preview frame and an export (9:16, a caption, a
// built-in sound, a sticker), and gets the new clip, progress and the toast.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "core/json.h"
#include "support/e2e_session.h"
#include "support/media_checks.h"

namespace vorlek::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Builds a two-second blue 640x360 source clip with a silent stereo track in the program's save
// folder and seeds an encoder list, then runs the program with a page script. The script calls the
// library channels in a fixed order: scan, list, built-in sounds and assets, a preview frame, and
// export. Each result is reported as a "[test]" log line. The toast and progress listeners are
// registered before any call, so events fired during the export are caught. The C++ side checks
// the logged values, then probes the exported file for its size and for the sound's onset.
class ExportE2E : public E2ETest {};

TEST_F(ExportE2E, AnEditBecomesANewClipThroughThePage) {
  // Without either tool the test is skipped instead of failed.
  if (!have_program("ffmpeg") || !have_program("ffprobe")) GTEST_SKIP() << "no ffmpeg";
  // The export is expected in this same folder, named after the export's title.
  const fs::path save = s.root() / "home" / "Videos" / "Vorlek";
  fs::create_directories(save);
  const fs::path source = save / "Ruwe clip.mp4";
  // lavfi makes 2 s of solid colour at 30 fps and 2 s of silence at 48 kHz; -shortest keeps both
  // streams the same length. The silent track is what lets the later onset check find the added
  // sound.
  RunResult made = run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=blue:s=640x360:r=30:d=2", "-f",
                        "lavfi", "-i", "anullsrc=r=48000:cl=stereo:d=2", "-c:v", "libx264", "-preset", "ultrafast",
                        "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", source.string()});
  // On failure the message shows ffmpeg's stderr.
  ASSERT_EQ(made.exit_code, 0) << made.err;
  fs::last_write_time(source, fs::last_write_time(source) - std::chrono::minutes(1));
  // x264 only, so no encoder probe runs in the test.
  fs::create_directories(s.root() / "data" / "Vorlek");
  write_file(s.root() / "data" / "Vorlek" / "encoders.json", R"({"encoders":["libx264"],"version":"2.3.2"})");

  // In the script, call wraps host.invoke('call', {ch, args}). progress keeps the highest value
  // seen, so a late, lower event cannot lower it. load resolves false on an error event, otherwise
  // with whatever the ok callback passes to done. The clip is looked up by the file name without
  // its extension. The 300 ms sleep after export gives the toast time to arrive before the final
  // line is logged.
  VorlekProcess p({}, s.env(R"JS(
(async () => {
  const host = window.__VORLEK_HOST__;
  const call = (ch, ...args) => host.invoke('call', { ch, args });
  const toasts = [];
  let progress = 0;
  await host.listen('toast', (e) => toasts.push(e.payload.title + '|' + e.payload.sub + '|' + e.payload.kind));
  await host.listen('export:progress', (e) => { progress = Math.max(progress, e.payload.progress || 0); });
  const load = (el, ok) => new Promise((done) => { el.onerror = () => done(false); ok(el, done); });
  try {
    await call('lib:scan');
    const clip = (await call('lib:list')).find((c) => c.title === 'Ruwe clip');
    const sfx = await call('lib:sfx');
    await log('sfx=' + sfx.map((x) => x.id + ':' + x.name).join(','));
    const assets = await call('lib:fxAssets');
    await log('music=' + assets.music.map((x) => x.name).join(',') + ' stickers=' + assets.stickers.map((x) => x.name).join(','));
    // The media server serves the built-in material to the page.
    const img = await load(new Image(), (el, done) => { el.onload = () => done(el.naturalWidth); el.src = host.convertFileSrc(assets.stickers[0].path); });
    const audio = await load(document.createElement('audio'), (el, done) => { el.onloadedmetadata = () => done(el.duration > 0); el.preload = 'auto'; el.src = host.convertFileSrc(sfx[0].path); });
    await log('served sticker=' + img + ' sound=' + audio);
    const options = { vertical: true, layout: 'auto', title: 'Mijn edit', mute: false, volumes: [1],
                      camera: { show: true, pos: 'br', size: 0.22 }, subtitles: null,
                      texts: [{ s: 0.2, e: 1.8, t: 'GG', pos: 'top' }],
                      sounds: [{ id: 'ding', path: '', at: 0.5, volume: 1 }],
                      effects: [{ type: 'sticker', path: assets.stickers[0].path, name: assets.stickers[0].name, at: 0.5, len: 1, pos: 'br', size: 0.28 }] };
    const frame = await call('lib:previewFrame', clip.id, options, 1);
    const shown = await load(new Image(), (el, done) => { el.onload = () => done(el.naturalWidth + 'x' + el.naturalHeight); el.src = host.convertFileSrc(frame.path) + '?v=' + frame.v; });
    await log('preview layout=' + frame.layout + ' size=' + shown);
    const made = await call('lib:export', clip.id, options);
    await sleep(300);
    await log('export title=' + made.title + ' kind=' + made.kind + ' parent=' + (made.parent === clip.id) + ' path=' + made.path);
    await log('progress=' + progress.toFixed(2) + ' toasts=' + toasts.join(';'));
  } catch (e) {
    await log('error ' + (e && e.message ? e.message : e));
  }
})();
)JS"));
  // The progress line comes last and is logged only when no call threw; after an error the catch
  // logs "error" instead, and this wait times out.
  ASSERT_TRUE(p.wait_line("[test] progress=", 120s)) << p.all_err();
  EXPECT_FALSE(p.has_line("[test] error")) << p.all_err();
  // All six built-in sounds, as id:name, in the order the channel returns them.
  EXPECT_TRUE(p.has_line("[test] sfx=ding:Ding,whoosh:Whoosh,boem:Boem,toeter:Toeter,fail:Fail,applaus:Applaus"));
  EXPECT_TRUE(p.has_line("[test] music=Energie,Rustig stickers=Hart,Smiley,Ster"));
  // 256 is the first sticker's natural width; sound=true means the audio's metadata loaded with a
  // duration above zero.
  EXPECT_TRUE(p.has_line("[test] served sticker=256 sound=true"));
  // With vertical true and layout 'auto', the 640x360 source previews as a crop at 360x640.
  EXPECT_TRUE(p.has_line("[test] preview layout=crop size=360x640"));
  // The export title is options.title plus " (TikTok)", and parent is the source clip's id; the
  // path is logged but not checked.
  EXPECT_TRUE(p.has_line("[test] export title=Mijn edit (TikTok) kind=edit parent=true"));
  // Toast fields are joined as title|sub|kind.
  EXPECT_TRUE(p.has_line("toasts=Bewerking opgeslagen|Mijn edit (TikTok)|ok")) << p.all_err();
  // toFixed(2) of the highest progress value, so this needs progress to have reached 1.
  EXPECT_TRUE(p.has_line("[test] progress=1.00")) << p.all_err();

  const fs::path out = save / "Mijn edit (TikTok).mp4";
  ASSERT_TRUE(fs::exists(out));
  json probe = probe_streams(out);
  ASSERT_TRUE(probe.is_object());
  // Stream 0 is read as the video stream; the vertical export is full 1080x1920.
  EXPECT_EQ(probe["streams"][0]["width"], 1080);
  EXPECT_EQ(probe["streams"][0]["height"], 1920);
  // The built-in "ding" half a second in, over the clip's silence.
  auto beeps = beep_onsets(out, 0);
  ASSERT_FALSE(beeps.empty());
  // The sound was placed at 0.5 s; 0.06 s of slack allows for onset detection.
  EXPECT_NEAR(beeps[0], 0.5, 0.06);
}

}  // namespace
}  // namespace vorlek::test
