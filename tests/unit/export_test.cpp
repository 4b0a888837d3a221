// Export with edits, as argument lists and file texts: the layout filter,
// the ASS file of captions and subtitles, the export's plan (range, tracks,
// sound effects, names, bit rate), the effects pass and the effect assets.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/ipc.h"
#include "core/paths.h"
#include "edit/effects.h"
#include "edit/export.h"
#include "edit/export_filter.h"
#include "edit/export_text.h"
#include "edit/fx_assets.h"
#include "edit/previews.h"
#include "support/test_util.h"

namespace vorlek {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// Adds sep only when out already has text. So {"", "b"} joins to "b", not ";b", and an empty
// vector gives "".
std::string joined(const std::vector<std::string>& v, const char* sep = ";") {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : sep) + s;
  return out;
}

bool has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// The value right after the first occurrence of key. Gives "" when key is missing or is the last
// argument.
std::string after(const std::vector<std::string>& v, const std::string& key) {
  auto it = std::find(v.begin(), v.end(), key);
  return it == v.end() || it + 1 == v.end() ? std::string() : *(it + 1);
}

// --- layout ------------------------------------------------------------------------

TEST(ExportLayout, WideSizes) {
  // Height is capped at maxHeight and width follows the aspect ratio, rounded to even. 2560x1440
  // at 720 gives 1280x720. 1366*480/768 = 853.75 gives 854. Missing size and options fall back to
  // 1920x1080.
  struct Case {
    json clip, options;
    std::uint32_t w, h;
  } cases[] = {
      {{{"width", 2560}, {"height", 1440}}, {{"maxHeight", 720}}, 1280, 720},
      {{{"width", 1366}, {"height", 768}}, {{"maxHeight", 480}}, 854, 480},
      {{{"width", 1920}, {"height", 1080}}, {{"maxHeight", 1080}}, 1920, 1080},
      {json::object(), json::object(), 1920, 1080},
  };
  for (const auto& c : cases) {
    // -1 means the clip has no camera input.
    LayoutFilter f = build_layout_filter(c.clip, c.options, -1);
    EXPECT_EQ(f.width, c.w) << c.clip;
    EXPECT_EQ(f.height, c.h) << c.clip;
    EXPECT_EQ(f.chains, std::vector<std::string>{fmt::format("[0:v:0]scale={}:{}[v0]", c.w, c.h)});
    EXPECT_EQ(f.label, "[v0]");
    // A wide export carries no layout name.
    EXPECT_FALSE(f.layout);
  }
}

TEST(ExportLayout, VerticalLayoutChoiceAndCameraStrip) {
  const json camera_clip = {{"camera", true}};
  // With a camera input, vertical defaults to camtop with a 1080-wide camera strip. Its height
  // follows camAspect: 16:9 gives 607.5 rounded to 608, and 4:3 gives 810. Aspect 1 and aspect 0
  // give 820, and aspect 3 gives 480. Without a camera input, or with camera.show false, camtop
  // becomes crop. fit and blur are kept as asked.
  struct Case {
    json options;
    int camera_input;
    std::string layout;
    std::string expect_in_graph;
  } cases[] = {
      {{{"vertical", true}}, 1, "camtop", "scale=1080:608:force_original_aspect_ratio=increase,crop=1080:608[camv]"},
      {{{"vertical", true}, {"camAspect", 4.0 / 3.0}}, 1, "camtop", "crop=1080:810[camv]"},
      {{{"vertical", true}, {"camAspect", 1}}, 1, "camtop", "crop=1080:820[camv]"},
      {{{"vertical", true}, {"camAspect", 3}}, 1, "camtop", "crop=1080:480[camv]"},
      {{{"vertical", true}, {"camAspect", 0}}, 1, "camtop", "crop=1080:820[camv]"},
      {{{"vertical", true}}, -1, "crop", "[0:v:0]crop=trunc(ih*9/16/2)*2:ih,scale=1080:1920:flags=lanczos[v0]"},
      {{{"vertical", true}, {"layout", "camtop"}}, -1, "crop", "[0:v:0]crop=trunc(ih*9/16/2)*2:ih"},
      {{{"vertical", true}, {"camera", {{"show", false}}}}, 1, "crop", "flags=lanczos[v0]"},
      {{{"vertical", true}, {"layout", "fit"}}, -1, "fit", "[0:v:0]crop=trunc(ih*9/16/2)*2:ih"},
      {{{"vertical", true}, {"layout", "blur"}}, 1, "blur", "boxblur=18:2"},
  };
  for (const auto& c : cases) {
    LayoutFilter f = build_layout_filter(camera_clip, c.options, c.camera_input);
    const std::string graph = joined(f.chains);
    // "-" stands for no layout at all.
    EXPECT_EQ(f.layout.value_or("-"), c.layout) << c.options;
    EXPECT_EQ(f.width, 1080u);
    EXPECT_EQ(f.height, 1920u);
    EXPECT_NE(graph.find(c.expect_in_graph), std::string::npos) << graph;
  }
  // camtop: the game fills what the camera leaves; no overlay on top.
  LayoutFilter top = build_layout_filter(camera_clip, {{"vertical", true}}, 1);
  // setpts restarts the camera's timestamps at zero before it is scaled to fill and cropped to the
  // 608-high strip.
  EXPECT_EQ(top.chains[0], "[1:v:0]setpts=PTS-STARTPTS,scale=1080:608:force_original_aspect_ratio=increase,crop=1080:608[camv]");
  // The game gets what the strip leaves: 1920 - 608 = 1312. It is cropped to the 1080:1312 aspect
  // first, so scaling does not distort it.
  EXPECT_EQ(top.chains[1], "[0:v:0]crop=trunc(ih*1080/1312/2)*2:ih,scale=1080:1312:flags=lanczos[gamev]");
  // vstack puts the camera above the game in one 1080x1920 picture.
  EXPECT_EQ(top.chains[2], "[camv][gamev]vstack=inputs=2[v0]");
  EXPECT_EQ(top.label, "[v0]");
  // blur with a camera track: the blur chains, then the camera in its corner.
  LayoutFilter blur = build_layout_filter(camera_clip, {{"vertical", true}, {"layout", "blur"}}, 1);
  // The camera is overlaid after the blur chains, so the final label becomes [vc].
  EXPECT_EQ(blur.label, "[vc]");
  // camera.show false: no overlay either.
  LayoutFilter hidden = build_layout_filter(camera_clip, {{"vertical", true}, {"camera", {{"show", false}}}}, 1);
  EXPECT_EQ(hidden.label, "[v0]");
}

TEST(ExportLayout, BakedCameraIsCutOutOfTheFrame) {
  // camRect gives where the camera already sits inside the recorded picture.
  json clip = {{"camBaked", true}, {"camRect", {{"x", 1500}, {"y", 800}, {"w", 400}, {"h", 225}}}};
  LayoutFilter f = build_layout_filter(clip, {{"vertical", true}}, -1);
  ASSERT_EQ(f.layout.value_or(""), "camtop");
  // The single input is split so that one copy supplies the game and the other is cropped by
  // camRect into the camera strip.
  EXPECT_EQ(f.chains[0], "[0:v:0]split[game0][camraw]");
  EXPECT_EQ(f.chains[1], "[camraw]crop=400:225:1500:800,scale=1080:608:force_original_aspect_ratio=increase,crop=1080:608[camv]");
  EXPECT_EQ(f.chains[2].rfind("[game0]crop=", 0), 0u);
  // Wide: already in the picture, never overlaid again.
  LayoutFilter wide = build_layout_filter(clip, json::object(), -1);
  // The wide picture already shows the camera, so there is no overlay and the label stays [v0].
  EXPECT_EQ(wide.label, "[v0]");
}

TEST(ExportLayout, CameraOverlayCorners) {
  // Corners keep a 24-pixel margin. The camera is scaled to width 422 in wide pictures and 476 in
  // vertical ones. eof_action=pass keeps the picture going when the camera ends first.
  struct Case {
    bool vertical;
    const char* pos;
    std::string overlay;
  } cases[] = {
      {false, "br", "[1:v:0]setpts=PTS-STARTPTS,scale=422:-2[cam];[v0][cam]overlay=W-w-24:H-h-24:eof_action=pass[vc]"},
      {false, "tl", "scale=422:-2[cam];[v0][cam]overlay=24:24:eof_action=pass[vc]"},
      {false, "tr", "overlay=W-w-24:24:"},
      {false, "bl", "overlay=24:H-h-24:"},
      {true, "tl", "scale=476:-2[cam];[v0][cam]overlay=24:24:eof_action=pass[vc]"},
  };
  for (const auto& c : cases) {
    json options = {{"camera", {{"pos", c.pos}}}};
    // The vertical case forces the crop layout, since camtop would stack the camera instead of
    // overlaying it.
    if (c.vertical) options.update({{"vertical", true}, {"layout", "crop"}});
    LayoutFilter f = build_layout_filter({{"camera", true}}, options, 1);
    EXPECT_NE(joined(f.chains).find(c.overlay), std::string::npos) << joined(f.chains);
    EXPECT_EQ(f.label, "[vc]");
  }
}

// --- texts and subtitles ---------------------------------------------------------------

std::vector<std::string> lines_of(const std::string& text) {
  // Splits on '\n'. A trailing newline gives no empty last line, and empty text gives no lines.
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    out.push_back(text.substr(at, nl - at));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return out;
}

// Skips the ": " after the first colon and splits the rest on commas, so "Style: W,F,76" gives
// {"W","F","76"}. Field 0 is the style name.
std::vector<std::string> fields(const std::string& style_line) {
  std::vector<std::string> out;
  std::string rest = style_line.substr(style_line.find(':') + 2);
  std::size_t at = 0;
  for (std::size_t c; (c = rest.find(',', at)) != std::string::npos; at = c + 1) out.push_back(rest.substr(at, c - at));
  out.push_back(rest.substr(at));
  return out;
}

// Fields of the named style: Fontsize 2, BackColour 6, Bold 7, BorderStyle 15,
// Outline 16, Shadow 17, Alignment 18, MarginL 19, MarginV 21.
std::vector<std::string> style(const std::string& ass, const std::string& name) {
  for (const auto& l : lines_of(ass)) {
    // The comma after the name keeps "T2" from matching a style such as "T20".
    if (l.rfind("Style: " + name + ",", 0) == 0) return fields(l);
  }
  return {};
}

std::vector<std::string> events(const std::string& ass) {
  std::vector<std::string> out;
  for (const auto& l : lines_of(ass)) {
    if (l.rfind("Dialogue: ", 0) == 0) out.push_back(l);
  }
  return out;
}

TEST(ExportText, StyleSizesFollowThePicture) {
  // In wide 1920x1080, tiktok W is size 76 with a 130 bottom margin, and classic is 54 with 65. At
  // 9:16, W sits far higher, at margin 576. T8 and T2 are the top and bottom caption styles.
  struct Case {
    std::uint32_t w, h;
    bool vertical;
    const char* style;
    const char* name;
    std::vector<std::string> size_outline_marginl_marginv;
  } cases[] = {
      {1920, 1080, false, "tiktok", "W", {"76", "5", "134", "130"}},
      {1920, 1080, false, "classic", "W", {"54", "6", "134", "65"}},
      {1920, 1080, false, "tiktok", "T8", {"97", "8", "40", "130"}},
      {1080, 1920, true, "tiktok", "W", {"100", "9", "76", "576"}},
      {1080, 1920, true, "tiktok", "T2", {"144", "13", "40", "230"}},
      {854, 480, false, "tiktok", "W", {"34", "3", "60", "58"}},
      {640, 360, false, "tiktok", "W", {"25", "3", "45", "43"}},
  };
  for (const auto& c : cases) {
    // One text makes the T styles appear. Subtitles with no lines still choose the subtitle style.
    json options = {{"vertical", c.vertical}, {"texts", {{{"s", 0}, {"e", 1}, {"t", "x"}}}},
                    {"subtitles", {{"style", c.style}, {"lines", json::array()}}}};
    std::string ass = build_ass_script(options, 0, 10, c.w, c.h, "F");
    auto s = style(ass, c.name);
    // Each style line has 23 fields.
    ASSERT_EQ(s.size(), 23u) << ass;
    EXPECT_EQ((std::vector<std::string>{s[2], s[16], s[19], s[21]}), c.size_outline_marginl_marginv)
        << c.w << "x" << c.h << " " << c.style << " " << c.name;
  }
  json classic = {{"subtitles", {{"style", "classic"}, {"lines", {{{"s", 0}, {"e", 1}, {"t", "a"}}}}}}};
  auto w = style(build_ass_script(classic, 0, 10, 1920, 1080, "DejaVu Sans"), "W");
  EXPECT_EQ(w[1], "DejaVu Sans");
  // Classic draws a semi-opaque black box: BorderStyle 3 in ASS is an opaque box, and Bold -1 is
  // ASS's true.
  EXPECT_EQ(w[6], "&H8C000000");
  EXPECT_EQ(w[7], "-1");
  EXPECT_EQ(w[15], "3");
  std::string ass = build_ass_script(classic, 0, 10, 1920, 1080, "F");
  // PlayRes equals the output size, so every size and margin above is in output pixels.
  EXPECT_NE(ass.find("PlayResX: 1920\nPlayResY: 1080\n"), std::string::npos);
}

TEST(ExportText, WideBottomCaptionStaysAboveTheSubtitles) {
  // Both sit at 12 % of the height by default; with subtitles the bottom
  // caption moves up by two subtitle lines, in a wide picture only.
  json subs = {{"lines", {{{"s", 0}, {"e", 2}, {"t", "hallo"}}}}};
  json texts = {{{"s", 0}, {"e", 2}, {"t", "gg"}}};
  // T2's margin is field 21, MarginV.
  struct Case {
    bool vertical;
    json subtitles;
    std::uint32_t w, h;
    const char* t2_margin;
  } cases[] = {
      {false, subs, 1920, 1080, "302"},       // 130 + 2 x (76 + 2 x 5)
      {false, {{"style", "classic"}, {"lines", subs["lines"]}}, 1920, 1080, "197"},  // 65 + 2 x (54 + 12)
      {false, nullptr, 1920, 1080, "130"},    // no subtitles: the usual place
      {true, subs, 1080, 1920, "230"},        // 9:16: subtitles are high up already
  };
  for (const auto& c : cases) {
    json options = {{"vertical", c.vertical}, {"texts", texts}, {"subtitles", c.subtitles}};
    auto t2 = style(build_ass_script(options, 0, 5, c.w, c.h, "F"), "T2");
    ASSERT_EQ(t2.size(), 23u);
    EXPECT_EQ(t2[21], c.t2_margin) << options;
  }
}

TEST(ExportText, SubtitleTimes) {
  // Rounded to centiseconds: 3.456 gives 3.46, and 3725.999 rounds up to 1:02:06.00. Negative
  // times clamp to zero.
  struct Case {
    double s;
    const char* t;
  } cases[] = {{0, "0:00:00.00"}, {3.456, "0:00:03.46"}, {75.5, "0:01:15.50"}, {3725.999, "1:02:06.00"}, {-2, "0:00:00.00"}};
  for (const auto& c : cases) EXPECT_EQ(format_subtitle_time(c.s), c.t) << c.s;
}

TEST(ExportText, EventsWithinTheRange) {
  json options = {{"subtitles",
                   {{"style", "tiktok"},
                    {"lines", {{{"s", 8}, {"e", 12}, {"t", "eerst"}},
                               {{"s", 16}, {"e", 18}, {"t", "te laat"}},
                               {{"s", 5}, {"e", 10}, {"t", "eindigt bij de start"}},
                               {{"s", 11}, {"e", 12}, {"t", "   "}},
                               "geen object"}}}},
                  {"texts", {{{"s", 10}, {"e", 13}, {"t", "  gg {ez} "}, {"pos", "top"}},
                             {{"s", 10}, {"e", 13}, {"t", "{ } {}"}},
                             {{"s", 11}, {"e", 12}, {"t", "midden"}, {"pos", "middle"}},
                             {{"s", 11}, {"e", 12}, {"t", "één"}}}}};
  // The range starts at 10 and lasts 5, so times shift by -10 and are clipped to 0..5. 8-12
  // becomes 0-2. 16-18 lies outside, and 5-10 ends at the start, so both drop. The blank line
  // stays as an empty event. Texts are uppercased (accents included) with their braces stripped.
  // Top goes to T8, middle to T5, the default to T2, and "{ } {}" becomes empty and drops.
  // Non-object lines are skipped. Texts come first on layer 1 with a fade.
  auto ev = events(build_ass_script(options, 10, 5, 1920, 1080, "F"));
  EXPECT_EQ(ev, (std::vector<std::string>{
                    "Dialogue: 1,0:00:00.00,0:00:03.00,T8,,0,0,0,,{\\fad(120,120)}GG EZ",
                    "Dialogue: 1,0:00:01.00,0:00:02.00,T5,,0,0,0,,{\\fad(120,120)}MIDDEN",
                    "Dialogue: 1,0:00:01.00,0:00:02.00,T2,,0,0,0,,{\\fad(120,120)}ÉÉN",
                    "Dialogue: 0,0:00:00.00,0:00:02.00,W,,0,0,0,,EERST",
                    "Dialogue: 0,0:00:01.00,0:00:02.00,W,,0,0,0,,",
                }));
  // Texts only: the W style is there, no layer-0 events.
  std::string only_texts = build_ass_script({{"texts", {{{"s", 0}, {"e", 1}, {"t", "a"}}}}}, 0, 5, 1920, 1080, "F");
  // Texts alone still define W, but produce no layer-0 events.
  EXPECT_EQ(style(only_texts, "W").size(), 23u);
  for (const auto& e : events(only_texts)) EXPECT_EQ(e.rfind("Dialogue: 1,", 0), 0u) << e;
  // Classic subtitles keep their case.
  json classic = {{"subtitles", {{"style", "classic"}, {"lines", {{{"s", 0}, {"e", 1}, {"t", "Hallo daar"}}}}}}};
  EXPECT_EQ(events(build_ass_script(classic, 0, 5, 1920, 1080, "F")).at(0), "Dialogue: 0,0:00:00.00,0:00:01.00,W,,0,0,0,,Hallo daar");
  EXPECT_FALSE(export_has_texts(json::object()));
  EXPECT_FALSE(export_has_texts({{"texts", json::array()}, {"subtitles", {{"lines", json::array()}}}}));
  // Any entry in subtitle lines counts, even a number.
  EXPECT_TRUE(export_has_texts({{"subtitles", {{"lines", {1}}}}}));
}

TEST(ExportText, UserTextCannotChangeTheFile) {
  // Newlines, CR and tabs become spaces, so user text cannot start a new line or section. Braces
  // are dropped. A backslash gets U+2060 after it, so override tags and escapes such as \N or \h
  // lose their effect.
  struct Case {
    const char* in;
    const char* words;
  } cases[] = {
      {"a\nDialogue: 0,0:00:00.00,9:00:00.00,W,,0,0,0,,gehackt", "a Dialogue: 0,0:00:00.00,9:00:00.00,W,,0,0,0,,gehackt"},
      {"x\r\n[Events]", "x  [Events]"},
      {"{\\pos(0,0)}hoi", "\\\u2060pos(0,0)hoi"},
      {"C:\\new\\Nu \\h", "C:\\\u2060new\\\u2060Nu \\\u2060h"},
      {"tab\there", "tab here"},
  };
  for (const auto& c : cases) {
    // Each case must still yield exactly one event, and no carriage return may be left anywhere in
    // the file.
    EXPECT_EQ(ass_words(c.in), c.words) << c.in;
    json options = {{"subtitles", {{"style", "classic"}, {"lines", {{{"s", 0}, {"e", 1}, {"t", c.in}}}}}}};
    std::string ass = build_ass_script(options, 0, 5, 1920, 1080, "F");
    EXPECT_EQ(events(ass).size(), 1u) << ass;
    EXPECT_EQ(ass.find("\r"), std::string::npos);
  }
  // Only the brace characters go; the text between them stays.
  EXPECT_EQ(strip_braces("gg {ez}"), "gg ez");
}

// --- the export's plan --------------------------------------------------------------------

TEST(ExportPlan, Range) {
  // An end before the start gives a length of 0.5. An end past the duration is clipped to 30. A
  // duration of 0 keeps the end as given. A negative start becomes 0, and the string "6" is read
  // as a number. Without options the whole clip is used.
  struct Case {
    json clip, options;
    double start, length;
  } cases[] = {
      {{{"duration", 30}}, {{"start", 5}, {"end", 3}}, 5, 0.5},
      {{{"duration", 30}}, {{"start", 20}, {"end", 99}}, 20, 10},
      {{{"duration", 0}}, {{"start", 2}, {"end", 40}}, 2, 38},
      {{{"duration", 30}}, {{"start", -4}, {"end", "6"}}, 0, 6},
      {{{"duration", 12}}, json::object(), 0, 12},
  };
  for (const auto& c : cases) {
    ExportRange r = export_range(c.clip, c.options);
    EXPECT_DOUBLE_EQ(r.start, c.start) << c.options;
    EXPECT_DOUBLE_EQ(r.length, c.length) << c.options;
  }
}

// Plain libx264 output with no device or upload, so these plans contain no hwupload chain.
const VideoEncoderArgs kEnc = {.output = {"-c:v", "libx264"}};

TEST(ExportPlan, TracksAtTheirVolumesAndSoundEffects) {
  TempDir d;
  write_file(d / "beep.wav", "x");
  fs::create_directories(d / "sfx");
  write_file(d / "sfx" / "ding.m4a", "x");
  const json clip = {{"path", "/c.mp4"}, {"type", "video"}, {"tracks", {"Game", "Discord"}}};
  const std::string beep = (d / "beep.wav").string();
  const std::string ding = (d / "sfx" / "ding.m4a").string();

  // Tracks: stream 0 is the premix, track i is stream i + 1.
  ExportPlan p = build_export_plan(clip, {{"volumes", {0.5, 0}}}, {10, 5}, false, false, kEnc, "/o.mp4", d / "sfx");
  // Volumes are written with two decimals and mixed with normalize=0, so amix does not scale the
  // levels down further.
  std::string graph = after(p.args, "-filter_complex");
  EXPECT_NE(graph.find("[0:a:1]volume=0.50[t0];[0:a:2]volume=0.00[t1];[t0][t1]amix=inputs=2:normalize=0:dropout_transition=0[aout]"),
            std::string::npos) << graph;
  EXPECT_EQ(after(p.args, "-map"), "[v0]");
  EXPECT_TRUE(has(p.args, "[aout]"));

  // Sounds: at 12 s in a range from 10 s is 2000 ms in; 9.9 s and 15 s are
  // outside; a built-in one by id; an id that tries to leave the folder.
  json sounds = {{{"path", beep}, {"at", 12.0}, {"volume", 0.8}},
                 {{"path", beep}, {"at", 9.9}},
                 {{"path", beep}, {"at", 15}},
                 {{"id", "ding"}, {"at", 11}},
                 {{"id", "../sfx/ding"}, {"at", 11}},
                 {{"path", (d / "weg.wav").string()}, {"at", 11}}};
  // The range is start 10, length 5. Only the sounds at 12 s and the id "ding" at 11 s remain; the
  // missing file and the id pointing outside the folder are dropped.
  p = build_export_plan(clip, {{"sounds", sounds}}, {10, 5}, false, false, kEnc, "/o.mp4", d / "sfx");
  graph = after(p.args, "-filter_complex");
  // adelay takes one value per stereo channel. The default volume is 1.00, and each sound is
  // brought to 48 kHz stereo before mixing.
  EXPECT_NE(graph.find("[1:a:0]aresample=48000,aformat=channel_layouts=stereo,adelay=2000|2000,volume=0.80[sx0]"),
            std::string::npos) << graph;
  EXPECT_NE(graph.find("[2:a:0]aresample=48000,aformat=channel_layouts=stereo,adelay=1000|1000,volume=1.00[sx1]"),
            std::string::npos) << graph;
  // duration=longest keeps a sound that runs past the clip's audio from being cut.
  EXPECT_NE(graph.find("[aout][sx0][sx1]amix=inputs=3:normalize=0:duration=longest[afx]"), std::string::npos);
  // Three inputs: the clip plus the two surviving sounds.
  EXPECT_EQ(std::count(p.args.begin(), p.args.end(), "-i"), 3);
  EXPECT_TRUE(has(p.args, ding));

  // Muted, with two sounds: only the sounds.
  p = build_export_plan(clip, {{"mute", true}, {"sounds", {sounds[0], sounds[3]}}}, {10, 5}, false, false, kEnc,
                        "/o.mp4", d / "sfx");
  // Muted: the clip's tracks are left out of the graph entirely.
  graph = after(p.args, "-filter_complex");
  EXPECT_NE(graph.find("[sx0][sx1]amix=inputs=2:normalize=0:duration=longest[afx]"), std::string::npos) << graph;
  EXPECT_EQ(graph.find("[aout]"), std::string::npos);
  // One sound alone: passed through.
  p = build_export_plan(clip, {{"mute", true}, {"sounds", {sounds[0]}}}, {10, 5}, false, false, kEnc, "/o.mp4", d / "sfx");
  EXPECT_NE(after(p.args, "-filter_complex").find("[sx0]anull[afx]"), std::string::npos);
  // Muted without sounds, or a clip without sound: no audio at all.
  p = build_export_plan(clip, {{"mute", true}}, {10, 5}, false, false, kEnc, "/o.mp4", d / "sfx");
  // With nothing to mix, audio is dropped with -an.
  EXPECT_TRUE(has(p.args, "-an"));
  // With no tracks and the fifth argument false, the clip counts as silent.
  p = build_export_plan({{"path", "/c.mp4"}, {"type", "video"}}, json::object(), {0, 5}, false, false, kEnc, "/o.mp4", d / "sfx");
  EXPECT_TRUE(has(p.args, "-an"));
  // With the fifth argument true, a trackless clip uses stream 0:a:0 at the first volume.
  p = build_export_plan({{"path", "/c.mp4"}, {"type", "video"}}, {{"volumes", {2}}}, {0, 5}, true, false, kEnc, "/o.mp4", d / "sfx");
  EXPECT_NE(after(p.args, "-filter_complex").find("[0:a:0]volume=2.00[aout]"), std::string::npos);
}

TEST(ExportPlan, ArgumentOrderAndSubtitles) {
  json clip = {{"path", "/c.mp4"}, {"type", "video"}, {"width", 1920}, {"height", 1080}};
  // Seek and length go before "-i" and are repeated as "-t" before the output. The subtitle filter
  // names subs.ass and the fonts folder by relative path. faststart moves the index to the front
  // of the MP4.
  ExportPlan p = build_export_plan(clip, {{"vertical", true}}, {10, 5}, true, true, kEnc, "/out/x.part.mp4", "/none");
  EXPECT_EQ(p.args, (std::vector<std::string>{
                        "-ss", "10.000", "-t", "5.000", "-i", "/c.mp4", "-filter_complex",
                        "[0:v:0]crop=trunc(ih*9/16/2)*2:ih,scale=1080:1920:flags=lanczos[v0];"
                        "[v0]subtitles=subs.ass:fontsdir=.[vsub];[0:a:0]volume=1.00[aout]",
                        "-map", "[vsub]", "-map", "[aout]", "-c:a", "aac", "-b:a", "192k", "-c:v", "libx264", "-t",
                        "5.000", "-movflags", "+faststart", "/out/x.part.mp4"}));
}

TEST(ExportPlan, InputsSeekTheCameraTrackToo) {
  TempDir d;
  write_file(d / "cam.mkv", "x");
  json clip = {{"path", "/c.mp4"}, {"camera", true}, {"camPath", (d / "cam.mkv").string()}};
  // The camera file gets the same seek and length as the clip, so both stay in step.
  ExportInputs in = build_export_inputs(clip, json::object(), 2.5, 4);
  EXPECT_EQ(in.camera_input, 1);
  EXPECT_EQ(in.args, (std::vector<std::string>{"-ss", "2.500", "-t", "4.000", "-i", "/c.mp4", "-ss", "2.500", "-t",
                                               "4.000", "-i", (d / "cam.mkv").string()}));
  EXPECT_EQ(build_export_inputs(clip, {{"camera", {{"show", false}}}}, 0, 0).camera_input, -1);
  // A length of 0 leaves out "-t": two inputs of "-ss", value, "-i", path give 8 arguments.
  EXPECT_EQ(build_export_inputs(clip, json::object(), 1, 0).args.size(), 8u);  // no -t
  clip["camPath"] = (d / "weg.mkv").string();
  // A camera file that does not exist gives no camera input.
  EXPECT_EQ(build_export_inputs(clip, json::object(), 0, 1).camera_input, -1);
}

TEST(ExportPlan, NamesBitrateAndTimeOut) {
  TempDir d;
  // A vertical export is suffixed "(TikTok)", any other "(bewerkt)". The option title wins unless
  // it is empty. Characters such as ':', '/' and '?' are removed, so the path-like title keeps
  // only its dots. With no title anywhere the name is "Clip".
  struct Case {
    json clip, options;
    const char* name;
  } cases[] = {
      {{{"title", "Ace"}}, {{"vertical", true}}, "Ace (TikTok).mp4"},
      {{{"title", "Ace"}}, {{"title", "Win: 1/2?"}}, "Win 12 (bewerkt).mp4"},
      {{{"title", ""}}, json::object(), " (bewerkt).mp4"},
      {json::object(), {{"title", ""}}, "Clip (bewerkt).mp4"},
      {json::object(), {{"title", "../../etc/passwd"}}, "....etcpasswd (bewerkt).mp4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(export_output_path(d.path(), c.clip, c.options).filename().string(), c.name);
  }
  write_file(d / "Ace (TikTok).mp4", "x");
  // A taken name gets a number inside the parentheses.
  EXPECT_EQ(export_output_path(d.path(), {{"title", "Ace"}}, {{"vertical", true}}).filename(), "Ace (TikTok 2).mp4");
  // Long titles of wide characters still make a valid Linux name.
  std::string emoji;
  for (int i = 0; i < 90; ++i) emoji += "🎮";
  // 90 four-byte emoji make 360 bytes, which must be cut to the 255-byte Linux limit.
  EXPECT_LE(export_output_path(d.path(), json::object(), {{"title", emoji}}).filename().string().size(), 255u);

  // 60000000 bytes over 30 s is 16000 kbps. A 1440p source gets 16000 wide and 12000 vertical.
  json big = {{"height", 1440}, {"size", 60000000}, {"duration", 30}};
  EXPECT_EQ(export_bitrate(big, false), 16000u);
  EXPECT_EQ(export_bitrate(big, true), 12000u);
  EXPECT_EQ(export_bitrate({{"height", 1080}, {"size", 1000}, {"duration", 30}}, false), 6000u);
  // A tiny 1080p source still gets 6000, and a very large one 63381.
  EXPECT_EQ(export_bitrate({{"height", 1440}, {"size", 600000000}, {"duration", 30}}, false), 63381u);
  // The time-out grows with size and length: 800 for the 1440p 30 s clip, 180 for 720p at 2 s.
  EXPECT_EQ(export_timeout(big, 30).count(), 800);
  EXPECT_EQ(export_timeout({{"height", 720}}, 2).count(), 180);
}

// --- effects pass ----------------------------------------------------------------------------

MediaProbe probe_of(std::uint32_t w, std::uint32_t h, bool audio) {
  // Duration is fixed at 10 s, matching the default range these helpers pass.
  MediaProbe p;
  p.width = w;
  p.height = h;
  p.has_audio = audio;
  p.duration = 10;
  return p;
}

// after() returns "" when there is no "-filter_complex", so "" means every effect was dropped.
std::string fx_graph(const json& effects, bool audio = true, double start = 0, double length = 10) {
  EffectsPlan plan = build_effects_plan("/p.mp4", probe_of(1920, 1080, audio), effects, start, length, kEnc, "/p.fx.part.mp4");
  return after(plan.args, "-filter_complex");
}

TEST(Effects, Zooms) {
  // Zoom rises over 0.25 s at each end of 2..4 and holds at 1.8 in between. d=1 makes one output
  // frame per input frame at 30 fps.
  EXPECT_NE(fx_graph({{{"type", "zoom"}, {"at", 2}, {"len", 2}, {"factor", 1.8}}})
                .find("[0:v]fps=30,zoompan=z='max(1,1+(1.8-1)*clip(min((it-2)/0.25,(4-it)/0.25),0,1))':"
                      "x='iw/2-(iw/zoom/2)':y='ih/2-(ih/zoom/2)':d=1:s=1920x1080:fps=30[vz]"),
            std::string::npos);
  // Factor 5 is lowered to 3 and factor 1 raised to 1.1. Without len a zoom lasts 2 s, so 1 gives
  // 1..3. Overlapping zooms combine by max.
  std::string two = fx_graph({{{"type", "zoom"}, {"at", 1}, {"factor", 5}}, {{"type", "zoom"}, {"at", 2}, {"factor", 1}}});
  EXPECT_NE(two.find("z='max(max(1,1+(3-1)*clip(min((it-1)/0.25,(3-it)/0.25),0,1)),1+(1.1-1)*clip(min((it-2)/0.25,(4-it)/0.25),0,1))'"),
            std::string::npos) << two;
  // A zoom before the range, or at its very end, is empty.
  EXPECT_EQ(fx_graph({{{"type", "zoom"}, {"at", 20}}}), "");
}

TEST(Effects, StickersSlowMotionAndMusic) {
  TempDir d;
  write_file(d / "s.png", "x");
  write_file(d / "m.mp3", "x");
  const std::string png = (d / "s.png").string(), mp3 = (d / "m.mp3").string();
  // Without size the sticker is 302 high in a 1080 picture, and size 0.9 gives 648. Margins are
  // 54, an unknown pos centers, and each lasts 2 s from its start. Every sticker is its own input,
  // and the overlays chain [vst0] into [vst1].
  std::string g = fx_graph({{{"type", "sticker"}, {"path", png}, {"at", 1}, {"pos", "br"}},
                            {{"type", "sticker"}, {"path", png}, {"at", 3}, {"pos", "x"}, {"size", 0.9}}});
  EXPECT_NE(g.find("[1:v]format=rgba,scale=-1:302[st0];[0:v][st0]overlay=x=W-w-54:y=H-h-54:enable='between(t,1.00,3.00)'[vst0]"),
            std::string::npos) << g;
  EXPECT_NE(g.find("[2:v]format=rgba,scale=-1:648[st1];[vst0][st1]overlay=x=(W-w)/2:y=(H-h)/2:enable='between(t,3.00,5.00)'[vst1]"),
            std::string::npos) << g;
  // A sticker whose file is missing, or an unknown type, produces no graph.
  EXPECT_EQ(fx_graph({{{"type", "sticker"}, {"path", (d / "weg.png").string()}}}), "");
  EXPECT_EQ(fx_graph({{{"type", "onbekend"}}}), "");

  // Slow motion from 3 to 5 s at half speed adds 2 s; later ones are ignored.
  EffectsPlan slow = build_effects_plan("/p.mp4", probe_of(1920, 1080, true),
                                        {{{"type", "slow"}, {"at", 3}, {"len", 2}, {"speed", 0.3}},
                                         {{"type", "slow"}, {"at", 6}}},
                                        0, 10, kEnc, "/o.mp4");
  // Speed 0.3 is raised to 0.5, so 2 s become 4 s and 10 grows to 12. Only the first slow effect
  // is used.
  EXPECT_DOUBLE_EQ(slow.output_seconds, 12);
  std::string sg = after(slow.args, "-filter_complex");
  // The range is cut into before, slowed and after parts, and concat joins them again.
  EXPECT_NE(sg.find("[v1]trim=3:5,setpts=(PTS-STARTPTS)/0.5[w1]"), std::string::npos) << sg;
  EXPECT_NE(sg.find("[a1]atrim=3:5,asetpts=PTS-STARTPTS,atempo=0.5[b1]"), std::string::npos);
  EXPECT_NE(sg.find("concat=n=3:v=1:a=1[vs][as]"), std::string::npos);
  EXPECT_EQ(sg.find("trim=6"), std::string::npos);
  EXPECT_EQ(after(slow.args, "-map"), "[vs]");
  // Without sound: the picture alone; a span of 0.2 s or less does nothing.
  EXPECT_NE(fx_graph({{{"type", "slow"}, {"at", 3}, {"speed", 1}}}, false).find("[w0][w1][w2]concat=n=3:v=1:a=0[vs]"),
            std::string::npos);
  // Speed 1 is lowered to 0.9, and a missing len means 2 s.
  EXPECT_NE(fx_graph({{{"type", "slow"}, {"at", 3}, {"speed", 1}}}, false).find("/0.9[w1]"), std::string::npos);
  // From 9.85 only 0.15 s of the range remains, which is not more than 0.2, so nothing is done.
  EXPECT_EQ(fx_graph({{{"type", "slow"}, {"at", 9.85}}}), "");

  // Music alone over a clip with sound: the picture copied through 0:v.
  EffectsPlan music = build_effects_plan("/p.mp4", probe_of(1920, 1080, true),
                                         {{{"type", "music"}, {"path", mp3}, {"volume", 0}}}, 0, 10, kEnc, "/o.mp4");
  // Volume 0 is raised to 0.05. The fade starts 1.5 s before the end (10 - 1.5 = 8.50), and
  // duration=first ends the mix with the clip's own sound.
  EXPECT_EQ(after(music.args, "-filter_complex"),
            "[1:a]atrim=0:10.00,asetpts=PTS-STARTPTS,volume=0.05,afade=t=out:st=8.50:d=1.5[mus];"
            "[0:a][mus]amix=inputs=2:duration=first:normalize=0[amx]");
  // With no video filter, the picture is mapped straight from 0:v.
  EXPECT_EQ(after(music.args, "-map"), "0:v");
  EXPECT_TRUE(has(music.args, "-stream_loop"));
  // -stream_loop -1 repeats the music without end; atrim then cuts it to the output length.
  EXPECT_EQ(after(music.args, "-stream_loop"), "-1");
  // Without sound: the music alone; a short clip fades from 0.
  EXPECT_NE(fx_graph({{{"type", "music"}, {"path", mp3}}}, false, 0, 1).find("afade=t=out:st=0.00:d=1.5[mus];[mus]anull[amx]"),
            std::string::npos);
  // Music after slow motion lasts the longer output.
  std::string both = fx_graph({{{"type", "slow"}, {"at", 3}, {"len", 2}}, {{"type", "music"}, {"path", mp3}}});
  // After slow motion the output is 12 s, and the music mixes with the concat's [as] instead of
  // 0:a.
  EXPECT_NE(both.find("atrim=0:12.00"), std::string::npos) << both;
  EXPECT_NE(both.find("[as][mus]amix"), std::string::npos);

  // ".fx.part" goes before the extension.
  EXPECT_EQ(effects_temp_path("/v/Ace (bewerkt).mp4"), fs::path("/v/Ace (bewerkt).fx.part.mp4"));
}

TEST(Effects, SpanAndStickerSource) {
  // An "at" of 12 in a range starting at 10 gives 2; a "len" of 20 is clipped to the range end, 5.
  auto [a, b] = effect_span(10, 5, {{"at", 12}, {"len", 20}});
  EXPECT_DOUBLE_EQ(a, 2);
  EXPECT_DOUBLE_EQ(b, 5);
  // A start before the range clamps to 0; a len of 0.1 still gives a span that ends at 0.5.
  std::tie(a, b) = effect_span(10, 5, {{"at", 3}, {"len", 0.1}});
  EXPECT_DOUBLE_EQ(a, 0);
  EXPECT_DOUBLE_EQ(b, 0.5);
  TempDir d;
  write_file(d / "s.png", "x");
  json effects = {{{"type", "zoom"}}, {{"type", "sticker"}, {"path", (d / "weg.png").string()}},
                  {{"type", "sticker"}, {"path", (d / "s.png").string()}}};
  std::size_t i = 0;
  // Skips the zoom and the sticker whose file is missing, and advances i past the sticker it
  // returns.
  auto s = sticker_source(effects, i);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["path"], (d / "s.png").string());
  // Starting after the last sticker, no source is left.
  EXPECT_FALSE(sticker_source(effects, i));
}

// --- assets, previews, asset_url ---------------------------------------------------------------

TEST(EffectAssets, FoldersAndLists) {
  TempDir d;
  const fs::path program = d / "prog";
  fs::create_directories(program / "resources" / "sfx");
  fs::create_directories(program / "resources" / "music");
  write_file(program / "resources" / "sfx" / "fail.m4a", "x");
  write_file(program / "resources" / "sfx" / "ding.m4a", "x");
  write_file(program / "resources" / "music" / "B.mp3", "x");
  write_file(program / "resources" / "music" / "a.M4A", "x");
  write_file(program / "resources" / "music" / "c.wav", "x");
  write_file(program / "resources" / "music" / "geen-extensie", "x");
  // With no "sfx" folder beside the program, resources/sfx is used.
  const fs::path sfx = sfx_dir_in(program, d / "elders");
  EXPECT_EQ(sfx, program / "resources" / "sfx");
  // Sorted by id; the name is the capitalized file stem.
  json sounds = list_sound_effects_in(sfx);
  ASSERT_EQ(sounds.size(), 2u);
  EXPECT_EQ(sounds[0], (json{{"id", "ding"}, {"name", "Ding"}, {"path", (sfx / "ding.m4a").string()}}));
  EXPECT_EQ(sounds[1]["id"], "fail");
  // Music is filtered by extension regardless of case, so a.M4A counts while c.wav and the file
  // without an extension do not. A missing stickers folder gives an empty list.
  json assets = list_fx_assets_in(sfx, program);
  ASSERT_EQ(assets["music"].size(), 2u);
  // Sorting is by byte order, so "B" comes before "a".
  EXPECT_EQ(assets["music"][0]["name"], "B");
  EXPECT_EQ(assets["music"][1]["name"], "a");
  EXPECT_EQ(assets["music"][1]["path"], (program / "resources" / "music" / "a.M4A").string());
  EXPECT_EQ(assets["stickers"], json::array());
  // An own "sfx" beside the program wins; none at all names it anyway.
  fs::create_directories(program / "sfx");
  EXPECT_EQ(sfx_dir_in(program, d / "elders"), program / "sfx");
  // Without either folder the path beside the program is still returned.
  EXPECT_EQ(sfx_dir_in(d / "leeg", d / "elders"), d / "leeg" / "sfx");
  // The named asset folder sits next to the given sfx folder, beside the program.
  EXPECT_EQ(asset_folder_of(program / "sfx", program, "stickers"), program / "stickers");
}

TEST(Previews, FrameArguments) {
  // The chains are joined with ';', and one scale to 640 wide (even height) is appended. Then one
  // frame is written single-threaded at JPEG quality 4.
  EXPECT_EQ(preview_frame_output_args({"[0:v:0]scale=1920:1080[v0]"}, "[v0]", false, "/p/f.jpg"),
            (std::vector<std::string>{"-filter_complex_threads", "1", "-filter_complex",
                                      "[0:v:0]scale=1920:1080[v0];[v0]scale=640:-2[pv]", "-map", "[pv]", "-frames:v",
                                      "1", "-threads", "1", "-q:v", "4", "/p/f.jpg"}));
  // A vertical preview is scaled to 360x640 instead.
  EXPECT_EQ(preview_frame_output_args({"a[v0]", "b[vc]"}, "[vc]", true, "/f.jpg")[3], "a[v0];b[vc];[vc]scale=360:640[pv]");
  // Each input's decoder, the camera's too, gets its own option before its "-i".
  EXPECT_EQ(single_threaded_inputs({"-ss", "1.500", "-i", "/a.mp4", "-ss", "1.500", "-i", "/cam.mp4"}),
            (std::vector<std::string>{"-ss", "1.500", "-threads", "1", "-i", "/a.mp4", "-ss", "1.500", "-threads", "1",
                                      "-i", "/cam.mp4"}));
}

TEST(AssetUrl, RemoteValueOrServerAsset) {
  // A string that is not blank is returned unchanged, surrounding spaces included. Blank,
  // non-string, non-object or null values give the server's /assets/ path for the file.
  struct Case {
    json remote;
    const char* url;
  } cases[] = {
      {{{"discord_rpc_large", "https://cdn/x.png"}}, "https://cdn/x.png"},
      {{{"discord_rpc_large", " https://cdn/x.png "}}, " https://cdn/x.png "},
      {{{"discord_rpc_large", "  \t "}}, "https://srv/assets/discord.png"},
      {{{"discord_rpc_large", 5}}, "https://srv/assets/discord.png"},
      {json::array(), "https://srv/assets/discord.png"},
      {nullptr, "https://srv/assets/discord.png"},
  };
  for (const auto& c : cases) EXPECT_EQ(asset_url(c.remote, "discord_rpc_large", "https://srv", "discord.png"), c.url) << c.remote;
}

}  // namespace
}  // namespace vorlek
