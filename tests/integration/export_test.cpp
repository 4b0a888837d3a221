// Export with edits on the real FFmpeg: layouts and the camera in each
// place, captions and subtitles burnt in, track volumes, sound effects,
// the effects pass (zoom, slow motion, music, stickers), the new clip in the
// library, failures that leave nothing behind, and the editor previews.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "core/ctx.h"
#include "core/dispatch.h"
#include "core/events.h"
#include "edit/channels.h"
#include "edit/export.h"
#include "edit/preview_decoder.h"
#include "edit/previews.h"
#include "library/library.h"
#include "media/ff.h"
#include "support/library_fixture.h"
#include "support/media_checks.h"
#include "support/process_util.h"
#include "support/test_util.h"

namespace vorlek {
namespace {

namespace fs = std::filesystem;
using test::LibraryFixture;
using test::run;

void ffmpeg_make(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = run(argv);
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

struct Rgb {
  int r = -1, g = -1, b = -1;
  bool red() const { return r > 150 && g < 90 && b < 90; }
  bool blue() const { return b > 150 && r < 90 && g < 90; }
};

// Average colour of a w x h box centred on (x, y) of the frame at `t` (a
// still picture: t below 0).
Rgb box_rgb(const fs::path& video, double t, int x, int y, int w = 20, int h = 20) {
  std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error"};
  if (t >= 0) argv.insert(argv.end(), {"-ss", fmt::format("{:.3f}", t)});
  argv.insert(argv.end(), {"-i", video.string(), "-frames:v", "1", "-vf",
                           fmt::format("crop={}:{}:{}:{},scale=1:1", w, h, x - w / 2, y - h / 2), "-f", "rawvideo",
                           "-pix_fmt", "rgb24", "-"});
  auto r = run(argv);
  if (r.exit_code != 0 || r.out.size() != 3) return {};
  return {static_cast<unsigned char>(r.out[0]), static_cast<unsigned char>(r.out[1]),
          static_cast<unsigned char>(r.out[2])};
}

// Brightest grey level inside a box of the frame at `t`.
int box_max_luma(const fs::path& video, double t, int x, int y, int w, int h) {
  auto r = run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-ss", fmt::format("{:.3f}", t), "-i", video.string(),
                "-frames:v", "1", "-vf", fmt::format("crop={}:{}:{}:{}", w, h, x, y), "-f", "rawvideo", "-pix_fmt",
                "gray", "-"});
  int best = -1;
  for (char c : r.out) best = std::max(best, static_cast<int>(static_cast<unsigned char>(c)));
  return best;
}

double stream_duration(const fs::path& file, const char* type) {
  json p = test::probe_streams(file);
  if (!p.is_object()) return -1;
  for (const auto& s : p["streams"]) {
    if (s.value("codec_type", "") == type) return std::stod(s.value("duration", "-1"));
  }
  return -1;
}

std::pair<int, int> video_size(const fs::path& file) {
  json p = test::probe_streams(file);
  if (!p.is_object()) return {0, 0};
  for (const auto& s : p["streams"]) {
    if (s.value("codec_type", "") == "video") return {s.value("width", 0), s.value("height", 0)};
  }
  return {0, 0};
}

// Files of the save folder (not the library's own folder).
std::vector<std::string> save_files(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.is_regular_file()) out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

class Export : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::have_program("ffmpeg") || !test::have_program("ffprobe")) GTEST_SKIP() << "no ffmpeg";
  }

  // A clip of `seconds` of a lavfi picture with optional lavfi sound (both
  // given without their duration), entered in the library; its id.
  std::string add_clip(const std::string& name, const std::string& picture, const std::string& sound,
                       double seconds, NewClipOptions opts = {}, const std::string& vf = "") {
    fs::path file = f.dir / name;
    std::vector<std::string> args = {"-f", "lavfi", "-i", fmt::format("{}:d={}", picture, seconds)};
    if (!sound.empty()) args.insert(args.end(), {"-f", "lavfi", "-i", fmt::format("{}:d={}", sound, seconds)});
    if (!vf.empty()) args.insert(args.end(), {"-vf", vf});
    args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g", "15"});
    if (!sound.empty()) args.insert(args.end(), {"-c:a", "aac"});
    args.push_back(file.string());
    ffmpeg_make(args);
    auto v = add_clip_record(*f.lib, file, opts);
    EXPECT_TRUE(v) << (v ? "" : v.error());
    return v ? (*v)["id"].get<std::string>() : std::string();
  }

  // A 2 s blue game picture with a red camera track of the given size.
  std::string add_camera_clip(const std::string& name, const std::string& cam_size = "320x180") {
    fs::path cam = f.root / (name + ".cam.mkv");
    ffmpeg_make({"-f", "lavfi", "-i", "color=c=red:s=" + cam_size + ":r=30:d=2", "-c:v", "libx264", "-preset",
                 "ultrafast", "-pix_fmt", "yuv420p", cam.string()});
    NewClipOptions opts;
    opts.camera_source = cam;
    return add_clip(name + ".mp4", "color=c=blue:s=640x360:r=30", "sine=f=440", 2, opts);
  }

  Result<ExportResult> export_of(const std::string& id, json options) {
    return export_clip(*f.lib, id, std::move(options), nullptr);
  }

  static fs::path path_of(const ExportResult& r) { return r.view["path"].get<std::string>(); }

  LibraryFixture f;
  PreviewDecoder previews;  // as the program's context keeps one
};

TEST_F(Export, CameraInEachCornerOfAWidePicture) {
  const std::string id = add_camera_clip("Wide");
  struct Case {
    const char* pos;
    int cx, cy;    // the camera's box
    int ox, oy;    // the opposite corner
  } cases[] = {{"tl", 94, 63, 546, 296}, {"tr", 546, 63, 94, 296}, {"bl", 94, 296, 546, 63}, {"br", 546, 296, 94, 63}};
  for (const auto& c : cases) {
    auto r = export_of(id, {{"camera", {{"pos", c.pos}}}, {"title", std::string("Hoek ") + c.pos}});
    ASSERT_TRUE(r) << r.error();
    const fs::path out = path_of(*r);
    EXPECT_EQ(video_size(out), std::make_pair(640, 360));
    EXPECT_TRUE(box_rgb(out, 0.5, c.cx, c.cy).red()) << c.pos;
    EXPECT_TRUE(box_rgb(out, 0.5, c.ox, c.oy).blue()) << c.pos;
  }
  // Hidden: blue everywhere.
  auto hidden = export_of(id, {{"camera", {{"show", false}}}});
  ASSERT_TRUE(hidden) << hidden.error();
  EXPECT_TRUE(box_rgb(path_of(*hidden), 0.5, 546, 296).blue());
}

TEST_F(Export, VerticalLayoutsWithTheCamera) {
  const std::string id = add_camera_clip("Hoog");
  // camtop: the camera strip (16:9 -> 608 lines) above the game.
  auto top = export_of(id, {{"vertical", true}});
  ASSERT_TRUE(top) << top.error();
  fs::path out = path_of(*top);
  EXPECT_EQ(out.filename(), "Hoog (TikTok).mp4");
  EXPECT_EQ(video_size(out), std::make_pair(1080, 1920));
  EXPECT_TRUE(box_rgb(out, 0.5, 540, 300).red());
  EXPECT_TRUE(box_rgb(out, 0.5, 540, 640).blue());
  // crop with the camera in a corner, twice the wide share.
  for (auto [pos, cx, cy] : {std::tuple{"tl", 262, 158}, {"br", 818, 1762}}) {
    auto crop = export_of(id, {{"vertical", true}, {"layout", "crop"}, {"camera", {{"pos", pos}}}});
    ASSERT_TRUE(crop) << crop.error();
    EXPECT_TRUE(box_rgb(path_of(*crop), 0.5, cx, cy).red()) << pos;
    EXPECT_TRUE(box_rgb(path_of(*crop), 0.5, 540, 960).blue()) << pos;
  }
}

TEST_F(Export, CaptionsAndSubtitlesAreBurntIn) {
  const std::string id = add_clip("Tekst.mp4", "color=c=black:s=640x360:r=30", "", 3);
  test::TempDir tmp;
  test::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  json options = {{"texts", {{{"s", 1.0}, {"e", 2.0}, {"t", "gg {ez}"}, {"pos", "top"}}}},
                  {"subtitles", {{"style", "tiktok"}, {"lines", {{{"s", 0.0}, {"e", 3.0}, {"t", "hallo \\N daar"}}}}}}};
  auto r = export_of(id, options);
  ASSERT_TRUE(r) << r.error();
  const fs::path out = path_of(*r);
  // The caption in the top third only while it runs; the subtitle low.
  EXPECT_LT(box_max_luma(out, 0.4, 0, 0, 640, 110), 60);
  EXPECT_GT(box_max_luma(out, 1.5, 0, 0, 640, 110), 200);
  EXPECT_LT(box_max_luma(out, 2.7, 0, 0, 640, 110), 60);
  EXPECT_GT(box_max_luma(out, 0.4, 0, 250, 640, 110), 200);
  EXPECT_LT(box_max_luma(out, 0.4, 0, 120, 640, 110), 60);
  // The folder of the ASS file and its font is gone again.
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST_F(Export, TrackVolumesAndASoundEffectAtItsMoment) {
  // Stream 0 is the premix of the two tracks; the tracks follow it.
  fs::path file = f.dir / "Sporen.mp4";
  ffmpeg_make({"-f", "lavfi", "-i", "color=c=gray:s=320x180:r=30:d=3", "-f", "lavfi", "-i", "sine=f=440:d=3", "-f",
               "lavfi", "-i", "sine=f=1500:d=3", "-filter_complex", "[1:a][2:a]amix=inputs=2[m]", "-map", "0:v",
               "-map", "[m]", "-map", "1:a", "-map", "2:a", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
               "yuv420p", "-c:a", "aac", file.string()});
  NewClipOptions opts;
  opts.tracks = {"Game", "Microfoon"};
  auto v = add_clip_record(*f.lib, file, opts);
  ASSERT_TRUE(v) << v.error();
  const std::string id = (*v)["id"];
  auto r = export_of(id, {{"volumes", {1, 0}}});
  ASSERT_TRUE(r) << r.error();
  std::string pcm = test::decode_audio(path_of(*r), 0, 0.5, 2);
  EXPECT_GT(test::tone_level(pcm, 440), 0.05);
  EXPECT_LT(test::tone_level(pcm, 1500), 0.005);

  // A beep laid 1 s into a range that starts at 0.5 s, over a muted clip.
  fs::path beep = f.root / "beep.wav";
  ffmpeg_make({"-f", "lavfi", "-i", "sine=f=1000:d=0.2", beep.string()});
  auto fx = export_of(id, {{"start", 0.5}, {"mute", true}, {"sounds", {{{"path", beep.string()}, {"at", 1.5}}}}});
  ASSERT_TRUE(fx) << fx.error();
  auto onsets = test::beep_onsets(path_of(*fx), 0);
  ASSERT_EQ(onsets.size(), 1u);
  EXPECT_NEAR(onsets[0], 1.0, 0.06);
  EXPECT_NEAR(stream_duration(path_of(*fx), "video"), 2.5, 0.1);
}

TEST_F(Export, ZoomSlowMotionMusicAndStickers) {
  // Black with a white box in the middle: a zoom makes the box bigger.
  const std::string id =
      add_clip("Effect.mp4", "color=c=black:s=640x360:r=30", "", 3, {}, "drawbox=x=288:y=162:w=64:h=36:c=white:t=fill");
  auto zoom = export_of(id, {{"effects", {{{"type", "zoom"}, {"at", 0.5}, {"len", 2}, {"factor", 2}}}}});
  ASSERT_TRUE(zoom) << zoom.error();
  ASSERT_FALSE(zoom->effects_error) << *zoom->effects_error;
  const fs::path z = path_of(*zoom);
  // 2x: the box reaches 64 px from the centre instead of 32.
  EXPECT_LT(box_max_luma(z, 0.2, 370, 170, 20, 20), 60);
  EXPECT_GT(box_max_luma(z, 1.5, 370, 170, 20, 20), 200);
  EXPECT_LT(box_max_luma(z, 2.9, 370, 170, 20, 20), 60);

  // Slow motion from 1 s to 2 s at half speed: 1 s longer, sound too.
  const std::string with_sound = add_clip("Traag.mp4", "color=c=gray:s=320x180:r=30", "sine=f=440", 3);
  auto slow = export_of(with_sound, {{"effects", {{{"type", "slow"}, {"at", 1}, {"len", 1}, {"speed", 0.5}}}}});
  ASSERT_TRUE(slow) << slow.error();
  EXPECT_NEAR(stream_duration(path_of(*slow), "video"), 4.0, 0.1);
  EXPECT_NEAR(stream_duration(path_of(*slow), "audio"), 4.0, 0.1);
  EXPECT_NEAR((*slow).view["duration"].get<double>(), 4.0, 0.1);

  // Music under a clip without sound, and a sticker from 1 s to 2 s.
  const fs::path res = fs::path(VORLEK_BINARY_DIR) / "resources";
  ASSERT_TRUE(fs::exists(res / "music" / "Rustig.m4a"));
  auto both = export_of(id, {{"effects",
                              {{{"type", "music"}, {"path", (res / "music" / "Rustig.m4a").string()}, {"volume", 0.6}},
                               {{"type", "sticker"}, {"path", (res / "stickers" / "Hart.png").string()}, {"at", 1},
                                {"len", 1}, {"pos", "tl"}}}}});
  ASSERT_TRUE(both) << both.error();
  const fs::path m = path_of(*both);
  EXPECT_NEAR(stream_duration(m, "audio"), 3.0, 0.15);
  std::string pcm = test::decode_audio(m, 0, 0.5, 1);
  int loud = 0;
  for (std::size_t i = 0; i + 1 < pcm.size(); i += 4) loud = std::max(loud, std::abs(static_cast<int>(static_cast<std::int16_t>(
                                                                                 (static_cast<unsigned char>(pcm[i + 1]) << 8) | static_cast<unsigned char>(pcm[i])))));
  EXPECT_GT(loud, 1000);
  // The heart (101 px high, 18 px in) only in its window.
  EXPECT_FALSE(box_rgb(m, 0.5, 68, 60, 10, 10).red());
  EXPECT_TRUE(box_rgb(m, 1.5, 68, 60, 10, 10).red());
  EXPECT_FALSE(box_rgb(m, 2.5, 68, 60, 10, 10).red());
}

TEST_F(Export, TheNewClipJoinsTheLibraryAsAnEditOfItsSource) {
  const std::string id = add_clip("Bron.mp4", "testsrc2=s=320x180:r=30", "sine=f=440", 2);
  {
    std::lock_guard<std::mutex> g(f.lib->clips_mu);
    f.lib->clips[id]["folder"] = "map1";
    f.lib->clips[id]["game"] = "Counter-Strike 2";
    note_clip_changed(*f.lib, id);
  }
  double seen = -1;
  auto r = export_clip(*f.lib, id, {{"title", "  Mijn: actie?  "}, {"start", 0.5}, {"end", 1.5}},
                       [&](double p) { seen = std::max(seen, p); });
  ASSERT_TRUE(r) << r.error();
  const json& v = r->view;
  EXPECT_EQ(v["kind"], "edit");
  EXPECT_EQ(v["parent"], id);
  EXPECT_EQ(v["folder"], "map1");
  EXPECT_EQ(v["game"], "Counter-Strike 2");
  EXPECT_EQ(v["title"], "  Mijn actie   (bewerkt)");
  EXPECT_NEAR(v["duration"].get<double>(), 1.0, 0.1);
  EXPECT_GT(seen, 0.5);
  EXPECT_LE(seen, 1.0);
  auto listed = get_clip(*f.lib, v["id"]);
  ASSERT_TRUE(listed);
  EXPECT_EQ(save_files(f.dir), (std::vector<std::string>{"  Mijn actie   (bewerkt).mp4", "Bron.mp4"}));
}

TEST_F(Export, FailedRendersLeaveNothingTheScanCouldAdopt) {
  // The first pass fails: no file at all in the save folder.
  const std::string broken = add_clip("Kapot.mp4", "color=c=black:s=320x180:r=30", "", 1);
  test::write_file(f.dir / "Kapot.mp4", "geen video");
  auto bad = export_of(broken, json::object());
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("ffmpeg stopte met code"), std::string::npos) << bad.error();
  EXPECT_EQ(save_files(f.dir), std::vector<std::string>{"Kapot.mp4"});

  // The effects pass fails (a "picture" that is not one): the clip stays
  // without effects, the failure is reported, nothing partial remains.
  const std::string id = add_clip("Goed.mp4", "color=c=blue:s=320x180:r=30", "", 1);
  test::write_file(f.root / "nep.png", "geen plaatje");
  auto r = export_of(id, {{"effects", {{{"type", "sticker"}, {"path", (f.root / "nep.png").string()}}}}});
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->effects_error);
  EXPECT_NE(r->effects_error->find("ffmpeg"), std::string::npos);
  EXPECT_TRUE(box_rgb(path_of(*r), 0.5, 160, 90).blue());
  EXPECT_EQ(save_files(f.dir), (std::vector<std::string>{"Goed (bewerkt).mp4", "Goed.mp4", "Kapot.mp4"}));

  // The page hears it: not "Bewerking opgeslagen" but a warning.
  AppCtx ctx;
  ctx.store = f.store;
  ctx.library = f.lib;
  ChannelTable table;
  register_edit_channels(table);
  std::vector<json> toasts;
  set_event_sink([&](EventTarget, const std::string& name, const json& p) {
    if (name == "toast") toasts.push_back({p["title"], p["sub"], p["kind"]});
  });
  auto via = dispatch_ipc_call(ctx, table, "lib:export",
                               {id, {{"effects", {{{"type", "sticker"}, {"path", (f.root / "nep.png").string()}}}}}});
  auto good = dispatch_ipc_call(ctx, table, "lib:export", {id, "geen object"});
  set_event_sink(nullptr);
  ASSERT_TRUE(via) << via.error();
  ASSERT_TRUE(good) << good.error();
  ASSERT_EQ(toasts.size(), 2u);
  EXPECT_EQ(toasts[0], (json{"Bewerking opgeslagen zonder effecten",
                             "De effecten konden niet worden toegepast op Goed (bewerkt 2)", "warn"}));
  EXPECT_EQ(toasts[1], (json{"Bewerking opgeslagen", "Goed (bewerkt 3)", "ok"}));
  EXPECT_FALSE(dispatch_ipc_call(ctx, table, "lib:export", json::array({"onbekend"})));
}

TEST_F(Export, PreviewFrameShowsTheLayout) {
  const std::string id = add_camera_clip("Voorbeeld", "320x240");
  struct Case {
    json options;
    double at;
    std::pair<int, int> size;
    json layout;
  } cases[] = {
      {{{"vertical", true}}, 1.0, {360, 640}, "camtop"},
      {{{"vertical", true}, {"layout", "blur"}}, -3, {360, 640}, "blur"},
      {json::object(), 0.5, {640, 360}, nullptr},
  };
  for (const auto& c : cases) {
    auto r = render_preview_frame(*f.lib, previews, id, c.options, c.at);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["layout"], c.layout);
    EXPECT_GT((*r)["v"].get<std::uint64_t>(), 0u);
    fs::path frame = (*r)["path"].get<std::string>();
    EXPECT_EQ(frame.filename(), id + "-frame.jpg");
    EXPECT_EQ(video_size(frame), c.size) << c.options;
  }
  // The 4:3 camera was measured: its strip is 810 of 1920 lines (270 of 640).
  auto r = render_preview_frame(*f.lib, previews, id, {{"vertical", true}}, 0);
  ASSERT_TRUE(r);
  fs::path frame = (*r)["path"].get<std::string>();
  EXPECT_TRUE(box_rgb(frame, -1, 180, 250, 10, 10).red());
  EXPECT_TRUE(box_rgb(frame, -1, 180, 290, 10, 10).blue());
  // The measure is kept for the next preview, but a camera file made anew
  // (16:9 now) is measured again: its strip is 608 of 1920 lines (203 of 640).
  const fs::path cam = get_clip(*f.lib, id)->at("camPath").get<std::string>();
  const fs::path wide = f.root / "breder.cam.mkv";
  ffmpeg_make({"-f", "lavfi", "-i", "color=c=red:s=320x180:r=30:d=2", "-c:v", "libx264", "-preset", "ultrafast",
               "-pix_fmt", "yuv420p", wide.string()});
  fs::rename(wide, cam);
  r = render_preview_frame(*f.lib, previews, id, {{"vertical", true}}, 0);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(box_rgb(frame, -1, 180, 180, 10, 10).red());
  EXPECT_TRUE(box_rgb(frame, -1, 180, 250, 10, 10).blue());
  EXPECT_FALSE(render_preview_frame(*f.lib, previews, "onbekend", json::object(), 0));
  // Only the finished frame is in the preview folder.
  for (const auto& e : fs::directory_iterator(f.meta() / "preview")) {
    EXPECT_EQ(e.path().string().find(".part."), std::string::npos) << e.path();
  }
}

// The grey levels of a picture, one byte a pixel.
std::string gray_pixels(const fs::path& picture) {
  const fs::path raw = picture.string() + ".gray";
  ffmpeg_make({"-i", picture.string(), "-f", "rawvideo", "-pix_fmt", "gray", raw.string()});
  std::string bytes = test::read_file(raw);
  fs::remove(raw);
  return bytes;
}

// How many pixels differ by more than a JPEG's rounding.
std::size_t pixels_apart(const std::string& a, const std::string& b) {
  if (a.size() != b.size() || a.empty()) return std::max(a.size(), b.size()) + 1;
  std::size_t n = 0;
  for (std::size_t i = 0; i < a.size(); ++i) n += std::abs(int(std::uint8_t(a[i])) - int(std::uint8_t(b[i]))) > 24;
  return n;
}

TEST_F(Export, PreviewFrameIsTheFrameFFmpegMakes) {
  // A moving picture with a key frame every 15 frames: a frame off by one,
  // or one decoded from the wrong key frame, shows.
  NewClipOptions opts;
  opts.camera_source = f.root / "Beweging.cam.mkv";
  ffmpeg_make({"-f", "lavfi", "-i", "testsrc2=s=320x240:r=30:d=3", "-c:v", "libx264", "-preset", "ultrafast",
               "-pix_fmt", "yuv420p", "-g", "15", opts.camera_source->string()});
  const std::string id = add_clip("Beweging.mp4", "testsrc2=s=640x360:r=30", "", 3, opts);
  const json clip = *get_clip(*f.lib, id);
  struct Case {
    json options;
    double at;
  } cases[] = {
      {{{"vertical", true}}, 1.37},
      {{{"vertical", true}, {"layout", "blur"}}, 0.5},
      {{{"vertical", true}, {"layout", "crop"}, {"camera", {{"pos", "tl"}}}}, 2.9},
      {json::object(), 1.0},
      {{{"camera", {{"show", false}}}}, 0.033},
  };
  for (const auto& c : cases) {
    auto r = render_preview_frame(*f.lib, previews, id, c.options, c.at);
    ASSERT_TRUE(r) << r.error();
    const fs::path frame = (*r)["path"].get<std::string>();
    // The same picture from one FFmpeg run, as the preview was made before.
    json options = c.options;
    options["camAspect"] = 320.0 / 240.0;
    ExportInputs inputs = build_export_inputs(clip, options, c.at, 0);
    LayoutFilter layout = build_layout_filter(clip, options, inputs.camera_input);
    const fs::path expected = f.root / "ffmpeg.jpg";
    std::vector<std::string> args = single_threaded_inputs(inputs.args);
    auto out = preview_frame_output_args(layout.chains, layout.label, member_true(options, "vertical"), expected);
    args.insert(args.end(), out.begin(), out.end());
    auto ran = run_ffmpeg(args, std::chrono::seconds(60));
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(video_size(frame), video_size(expected)) << c.options;
    EXPECT_LT(pixels_apart(gray_pixels(frame), gray_pixels(expected)), 50u) << c.options << " at " << c.at;
  }
  // All of them from the decoder opened for the clip and its camera, and
  // once more for the picture without the camera.
  EXPECT_EQ(previews.opens(), 2u);
}

TEST_F(Export, PreviewDecoderStaysOpenForItsClip) {
  const std::string a = add_camera_clip("Eerste");
  const std::string b = add_clip("Tweede.mp4", "color=c=green:s=640x360:r=30", "", 2);
  struct Step {
    std::string id;
    json options;
    std::uint64_t opens;  // after the frame
  } steps[] = {
      {a, {{"vertical", true}}, 1},
      {a, {{"vertical", true}, {"layout", "blur"}}, 1},  // another layout, the same files
      {a, {{"vertical", true}}, 1},
      {b, {{"vertical", true}}, 2},  // the editor moved to another clip
      {b, json::object(), 2},
      {a, {{"vertical", true}}, 3},
  };
  double at = 0.1;
  for (const auto& s : steps) {
    auto r = render_preview_frame(*f.lib, previews, s.id, s.options, at += 0.2);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(previews.opens(), s.opens) << s.id << " " << s.options;
  }
  // The clip's file made anew under the same name: opened again, and the
  // frame shows the new picture.
  const fs::path file = get_clip(*f.lib, a)->at("path").get<std::string>();
  const fs::path redone = f.root / "opnieuw.mp4";
  ffmpeg_make({"-f", "lavfi", "-i", "color=c=red:s=640x360:r=30:d=2", "-c:v", "libx264", "-preset", "ultrafast",
               "-pix_fmt", "yuv420p", redone.string()});
  fs::rename(redone, file);
  auto r = render_preview_frame(*f.lib, previews, a, {{"camera", {{"show", false}}}}, 1);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(previews.opens(), 4u);
  EXPECT_TRUE(box_rgb((*r)["path"].get<std::string>(), -1, 320, 180).red());
}

TEST(PreviewDecoder, ClosesAfterAQuietWhile) {
  if (!test::have_program("ffmpeg")) GTEST_SKIP() << "no ffmpeg";
  test::TempDir dir;
  const fs::path clip = dir.path() / "kort.mp4";
  ffmpeg_make({"-f", "lavfi", "-i", "color=c=blue:s=64x64:r=10:d=1", "-c:v", "libx264", "-preset", "ultrafast",
               "-pix_fmt", "yuv420p", clip.string()});
  PreviewDecoder decoder(std::chrono::milliseconds(50));
  auto jpeg = decoder.jpeg_at({clip}, 0.5, "[0:v:0]scale=32:32[pv]", "[pv]", 4);
  ASSERT_TRUE(jpeg) << jpeg.error();
  EXPECT_EQ(jpeg->substr(0, 2), "\xFF\xD8");
  ASSERT_TRUE(test::wait_until([&] { return !decoder.is_open(); }, std::chrono::seconds(60)));
  ASSERT_TRUE(decoder.jpeg_at({clip}, 0.2, "[0:v:0]scale=32:32[pv]", "[pv]", 4));
  EXPECT_EQ(decoder.opens(), 2u);
  // A graph that names an input the decoder does not have fails (the
  // caller then runs FFmpeg) and closes the decoder.
  EXPECT_FALSE(decoder.jpeg_at({clip}, 0.2, "[1:v:0]scale=32:32[pv]", "[pv]", 4));
  EXPECT_FALSE(decoder.is_open());
}

TEST_F(Export, PreviewTracksPlayTheirOwnTrack) {
  fs::path file = f.dir / "Twee sporen.mp4";
  ffmpeg_make({"-f", "lavfi", "-i", "color=c=gray:s=320x180:r=30:d=2", "-f", "lavfi", "-i", "sine=f=440:d=2", "-f",
               "lavfi", "-i", "sine=f=1500:d=2", "-filter_complex", "[1:a][2:a]amix=inputs=2[m]", "-map", "0:v",
               "-map", "[m]", "-map", "1:a", "-map", "2:a", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
               "yuv420p", "-c:a", "aac", file.string()});
  NewClipOptions opts;
  opts.tracks = {"Game", "Microfoon"};
  auto v = add_clip_record(*f.lib, file, opts);
  ASSERT_TRUE(v);
  const std::string id = (*v)["id"];
  auto r = preview_tracks(*f.lib, id);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0]["index"], 0);
  EXPECT_EQ((*r)[0]["title"], "Game");
  EXPECT_EQ((*r)[1]["title"], "Microfoon");
  std::string game = test::decode_audio((*r)[0]["path"].get<std::string>(), 0);
  std::string mic = test::decode_audio((*r)[1]["path"].get<std::string>(), 0);
  EXPECT_GT(test::tone_level(game, 440), 0.05);
  EXPECT_LT(test::tone_level(game, 1500), 0.005);
  EXPECT_GT(test::tone_level(mic, 1500), 0.05);
  EXPECT_LT(test::tone_level(mic, 440), 0.005);

  // A second call reuses the files.
  struct stat before {};
  ASSERT_EQ(::stat((*r)[0]["path"].get<std::string>().c_str(), &before), 0);
  auto again = preview_tracks(*f.lib, id);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *r);
  struct stat after {};
  ASSERT_EQ(::stat((*r)[0]["path"].get<std::string>().c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

  // One track or none: nothing to split.
  const std::string single = add_clip("Een.mp4", "color=c=gray:s=320x180:r=30", "sine=f=300", 1);
  EXPECT_EQ(*preview_tracks(*f.lib, single), json::array());

  // A failed split leaves no file that a later call would take as done.
  NewClipOptions three;
  three.tracks = {"A", "B", "C"};
  fs::path copy = f.dir / "Drie.mp4";
  fs::copy_file(file, copy);
  auto t = add_clip_record(*f.lib, copy, three);
  ASSERT_TRUE(t);
  const std::string tid = (*t)["id"];
  EXPECT_FALSE(preview_tracks(*f.lib, tid));
  for (const auto& e : fs::directory_iterator(f.meta() / "preview")) {
    EXPECT_NE(e.path().filename().string().rfind(tid + "-", 0), 0u) << e.path();
  }
}

}  // namespace
}  // namespace vorlek
