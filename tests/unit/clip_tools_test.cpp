// GIF export, montage, import and subtitle generation as plans and texts:
// ranges and limits, filter graphs, names, the speech helper's lines and the
// model's sources.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>

#include "edit/gif.h"
#include "edit/import.h"
#include "edit/montage.h"
#include "edit/speech_model.h"
#include "edit/transcribe.h"
#include "support/test_util.h"

namespace vorlek {
namespace {

namespace fs = std::filesystem;

// Returns the element right after the first occurrence of key, or an empty string when key is
// absent or last, so a test can read an option's value.
std::string after(const std::vector<std::string>& v, const std::string& key) {
  auto it = std::find(v.begin(), v.end(), key);
  return it == v.end() || it + 1 == v.end() ? std::string() : *(it + 1);
}
bool has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// --- GIF ------------------------------------------------------------------------------

TEST(Gif, RangeSizeAndRateLimits) {
  // The clip is 60 s long, which the case starting at 50 s relies on.
  const json clip = {{"duration", 60.0}, {"title", "Ace"}};
  struct Case {
    json options;
    double start, length;
    int width, fps;
  } cases[] = {
      {json::object(), 0, 15, 480, 15},                                  // whole clip, capped at 15 s
      {{{"start", 5}, {"end", 45}}, 5, 15, 480, 15},                    // 40 s selection
      {{{"start", 5}, {"end", 5.2}}, 5, 0.5, 480, 15},                  // 0.2 s selection
      {{{"start", 50}, {"end", 50}}, 50, 10, 480, 15},                  // end = start: to the clip's end
      {{{"start", -3}, {"end", 2}}, 0, 2, 480, 15},
      {{{"width", 100}, {"fps", 60}}, 0, 15, 240, 25},
      {{{"width", 2000}, {"fps", 3}}, 0, 15, 720, 8},
      {{{"width", "333.9"}, {"fps", true}}, 0, 15, 333, 8},
  };
  // Besides the capped lengths: a 0.2 s selection grows to 0.5 s, end equal to start runs to the
  // clip's end (60 − 50 = 10), a start of −3 clamps to 0 leaving 2 s, width is held to 240..720
  // and fps to 8..25, the width text "333.9" reads as 333, and a boolean fps lands on the floor of
  // 8.
  for (const auto& c : cases) {
    GifSettings g = gif_settings(clip, c.options);
    EXPECT_DOUBLE_EQ(g.start, c.start) << c.options;
    EXPECT_DOUBLE_EQ(g.length, c.length) << c.options;
    EXPECT_EQ(g.width, c.width) << c.options;
    EXPECT_EQ(g.fps, c.fps) << c.options;
  }
}

// One filter graph splits the scaled video, builds the palette from one branch and applies it to
// the other, so a single pass makes the GIF; times are written with three decimals and "-loop 0".
TEST(Gif, OnePassPaletteGraphAndName) {
  GifSettings g{2.5, 4, 480, 15};
  auto args = gif_args(g, "/v/clip.mp4", "/v/out.gif");
  EXPECT_EQ(after(args, "-ss"), "2.500");
  EXPECT_EQ(after(args, "-t"), "4.000");
  EXPECT_EQ(after(args, "-filter_complex"),
            "[0:v:0]fps=15,scale=480:-2:flags=lanczos,split[a][b];[a]palettegen=max_colors=192:stats_mode=diff[p];"
            "[b][p]paletteuse=dither=bayer:bayer_scale=4:diff_mode=rectangle");
  EXPECT_EQ(after(args, "-loop"), "0");
  EXPECT_EQ(args.back(), "/v/out.gif");
  EXPECT_FALSE(has(args, "-an"));  // a GIF has no sound to drop
  EXPECT_EQ(gif_base_name(json{{"title", "Ace"}}), "Ace (GIF)");
  // A title that is not a string falls back to "Clip".
  EXPECT_EQ(gif_base_name(json{{"title", 5}}), "Clip (GIF)");
}

// --- montage -----------------------------------------------------------------------

VideoEncoderArgs fake_encoder(std::uint32_t kbps) {
  // Only the bitrate option is filled in, so "-b:v" in a plan reveals the kbps the plan passed to
  // the encoder.
  return {.output = {"-c:v", "libx264", "-b:v", std::to_string(kbps) + "k"}};
}

// The path is built from the id, which lets tests predict each "-i" value.
MontageClip clip(std::string id, double dur, std::uint32_t height = 1080, bool audio = true) {
  return MontageClip{id, "/v/" + id + ".mp4", dur, height, audio};
}

// Unknown words, numbers and null all fall back to "fade"; only "none" gives an empty name, and
// the next test shows that leads to a plain concat.
TEST(Montage, TransitionTable) {
  const std::pair<json, std::string> cases[] = {{"fade", "fade"},       {"black", "fadeblack"}, {"wipe", "wiperight"},
                                                {"slide", "slideleft"}, {"zoom", "zoomin"},     {"none", ""},
                                                {"spin", "fade"},       {json(3), "fade"},      {json(), "fade"}};
  for (const auto& [given, want] : cases) EXPECT_EQ(montage_transition(given), want) << given;
}

// With the default 0.60 s transition the second clip starts at 10 − 0.6 = 9.4 s and the total is
// 10 + 10 − 0.6 = 19.4 s, also written as "-t"; 1080-high inputs give a 1920-wide frame at 12000
// kbps, mapped as one video and one audio stream.
TEST(Montage, FadeBetweenTwoTenSecondClips) {
  auto plan = build_montage_plan({clip("a", 10), clip("b", 10)}, json{{"transition", "fade"}}, fake_encoder,
                                 std::nullopt, "/out.mp4");
  const std::string graph = after(plan.args, "-filter_complex");
  EXPECT_NE(graph.find("[v0][v1]xfade=transition=fade:duration=0.60:offset=9.400[vx1]"), std::string::npos) << graph;
  EXPECT_NE(graph.find("[a0][a1]acrossfade=d=0.60[ax1]"), std::string::npos) << graph;
  EXPECT_EQ(after(plan.args, "-t"), "19.400");
  EXPECT_DOUBLE_EQ(plan.total, 19.4);
  EXPECT_FALSE(has(plan.args, "-ss"));  // no trims: whole inputs
  EXPECT_EQ(plan.width, 1920);
  EXPECT_EQ(plan.kbps, 12000u);
  EXPECT_EQ(std::count(plan.args.begin(), plan.args.end(), "-map"), 2);
  EXPECT_EQ(after(plan.args, "-b:v"), "12000k");
  EXPECT_EQ(plan.args.back(), "/out.mp4");
}

// With no transition the lengths simply add up: 4 + 3 + 2 = 9.
TEST(Montage, NoneConcatenatesAndSumsLengths) {
  auto plan = build_montage_plan({clip("a", 4), clip("b", 3, 1080, false), clip("c", 2)}, json{{"transition", "none"}},
                                 fake_encoder, std::nullopt, "/out.mp4");
  const std::string graph = after(plan.args, "-filter_complex");
  EXPECT_EQ(graph.find("xfade"), std::string::npos);
  EXPECT_NE(graph.find("[v0][a0][v1][a1][v2][a2]concat=n=3:v=1:a=1[vc][ac]"), std::string::npos) << graph;
  // The clip without sound gets silence of its length.
  EXPECT_NE(graph.find("anullsrc=r=48000:cl=stereo,atrim=0:3.000[a1]"), std::string::npos) << graph;
  EXPECT_DOUBLE_EQ(plan.total, 9);
}

// A requested 5 s is held to 2.00 s and 0.1 s raised to 0.20 s; each offset is the running length
// minus one transition per join, 10 − 2 = 8 and 20 − 2·2 = 16, and the total is 30 − 2·2 = 26.
TEST(Montage, TransitionSecondsClampedAndThreeClipOffsets) {
  auto long_t = build_montage_plan({clip("a", 10), clip("b", 10), clip("c", 10)},
                                   json{{"transition", "zoom"}, {"transitionSeconds", 5}}, fake_encoder, std::nullopt,
                                   "/o.mp4");
  const std::string graph = after(long_t.args, "-filter_complex");
  EXPECT_NE(graph.find("[v0][v1]xfade=transition=zoomin:duration=2.00:offset=8.000[vx1]"), std::string::npos);
  EXPECT_NE(graph.find("[vx1][v2]xfade=transition=zoomin:duration=2.00:offset=16.000[vx2]"), std::string::npos);
  EXPECT_NE(graph.find("[ax1][a2]acrossfade=d=2.00[ax2]"), std::string::npos);
  // The first "-map" takes the last label of the chain, vx2.
  EXPECT_EQ(after(long_t.args, "-map"), "[vx2]");
  EXPECT_DOUBLE_EQ(long_t.total, 26);
  auto short_t = build_montage_plan({clip("a", 10), clip("b", 10)}, json{{"transitionSeconds", 0.1}}, fake_encoder,
                                    std::nullopt, "/o.mp4");
  EXPECT_NE(after(short_t.args, "-filter_complex").find("duration=0.20:offset=9.800"), std::string::npos);
}

// Each trim becomes "-ss"/"-to" placed before that clip's "-i": a trim of [0, 10] covers the whole
// clip and adds no seek, b's 0.2 s trim is widened to 0.5 s, and c's one-element trim is ignored,
// so the total is 10 + 0.5 + 10 = 20.5.
TEST(Montage, TrimsBecomeInputOptions) {
  json trims = {{"a", json::array({0, 10})}, {"b", json::array({3, 3.2})}, {"c", json::array({-2})}};
  auto plan = build_montage_plan({clip("a", 10), clip("b", 10), clip("c", 10)},
                                 json{{"transition", "none"}, {"trims", trims}}, fake_encoder, std::nullopt, "/o.mp4");
  // a: the whole clip, no seek; b: 3.000 .. 3.500; c: from 0 to its end.
  const std::vector<std::string> expect_inputs = {"-i", "/v/a.mp4", "-ss", "3.000", "-to", "3.500", "-i", "/v/b.mp4",
                                                  "-i", "/v/c.mp4"};
  EXPECT_EQ(std::vector<std::string>(plan.args.begin(), plan.args.begin() + 10), expect_inputs);
  EXPECT_DOUBLE_EQ(plan.total, 20.5);
}

// The frame follows the tallest clip (1440 gives 2560x1440) with a floor of 480 (854x480), and a
// clip of height 0 gives 1920x1080; the kbps values match 12000 × (height / 1080)^1.6 rounded, so
// 720 gives 6272, and vertical output is always 1080x1920 at 12000.
TEST(Montage, FrameSizes) {
  struct Case {
    std::vector<std::uint32_t> heights;
    bool vertical;
    int w, h;
    std::uint32_t kbps;
  } cases[] = {
      {{720, 1440}, false, 2560, 1440, 19014}, {{360, 240}, false, 854, 480, 3279},
      {{720, 720}, false, 1280, 720, 6272},    {{0, 720}, false, 1920, 1080, 12000},
      {{720, 720}, true, 1080, 1920, 12000},
  };
  for (const auto& c : cases) {
    std::vector<MontageClip> clips;
    for (auto h : c.heights) clips.push_back(clip("x" + std::to_string(clips.size()), 5, h));
    auto plan = build_montage_plan(clips, json{{"vertical", c.vertical}}, fake_encoder, std::nullopt, "/o.mp4");
    EXPECT_EQ(plan.width, c.w);
    EXPECT_EQ(plan.height, c.h);
    EXPECT_EQ(plan.kbps, c.kbps) << c.h;
    const std::string graph = after(plan.args, "-filter_complex");
    // Vertical output crops a centred 9:16 strip with an even width, scales it to 1080x1920 at 60
    // fps; otherwise each clip is padded to the centre of the frame.
    if (c.vertical) {
      EXPECT_NE(graph.find("crop=trunc(ih*9/16/2)*2:ih,scale=1080:1920:flags=lanczos,fps=60"), std::string::npos);
    } else {
      EXPECT_NE(graph.find(fmt::format("pad={}:{}:(ow-iw)/2:(oh-ih)/2", c.w, c.h)), std::string::npos);
    }
  }
}

TEST(Montage, MusicUnderTheWholeMontage) {
  auto plan = build_montage_plan({clip("a", 10), clip("b", 10)},
                                 json{{"musicVolume", 9}, {"muteClips", true}}, fake_encoder, fs::path("/m/song.mp3"),
                                 "/o.mp4");
  const std::string graph = after(plan.args, "-filter_complex");
  EXPECT_EQ(after(plan.args, "-stream_loop"), "-1");
  EXPECT_NE(graph.find("[2:a:0]aresample=48000,aformat=channel_layouts=stereo,atrim=0:19.400,afade=t=out:st=17.400:d=2,"
                       "volume=1.50[mus];[ax1]volume=0.00[gam];[gam][mus]amix=inputs=2:normalize=0:duration=first[am]"),
            std::string::npos)
      << graph;
  // After the first "-map" come its video label, the second "-map" and its label, so three places
  // on is the audio output, [am].
  EXPECT_EQ(plan.args[std::find(plan.args.begin(), plan.args.end(), "-map") - plan.args.begin() + 3], "[am]");
  // muteClips without music changes nothing.
  auto quiet = build_montage_plan({clip("a", 10), clip("b", 10)}, json{{"muteClips", true}}, fake_encoder, std::nullopt,
                                  "/o.mp4");
  // Without music, muteClips adds no volume filter at all.
  EXPECT_EQ(after(quiet.args, "-filter_complex").find("volume="), std::string::npos);
}

// A non-blank title is kept as given, spaces included; a blank or missing title yields "Montage "
// followed by a time stamp, which the blank case checks to begin with "20".
TEST(Montage, NameFromTitleOrTimeStamp) {
  EXPECT_EQ(montage_name(json{{"title", " Beste "}}), " Beste ");
  EXPECT_EQ(montage_name(json{{"title", "   "}}).rfind("Montage 20", 0), 0u);
  EXPECT_EQ(montage_name(json()).rfind("Montage ", 0), 0u);
}

// --- import --------------------------------------------------------------------------

TEST(Import, DialogAndToastTexts) {
  auto spec = import_dialog_spec();
  EXPECT_EQ(spec.title, "Clips importeren (bijv. van je console of telefoon)");
  EXPECT_EQ(spec.filter_name, "Video's en afbeeldingen");
  EXPECT_EQ(spec.extensions, (std::vector<std::string>{"mp4", "mov", "mkv", "webm", "png", "jpg", "jpeg", "gif"}));
  platform::FileDialogSpec other{"x", "f", {"a"}};
  // Only the title is replaced; the extensions passed in are kept.
  EXPECT_EQ(set_import_dialog_title(other).title, spec.title);
  EXPECT_EQ(set_import_dialog_title(other).extensions, other.extensions);
  // One file takes the singular "bestand", any other count the plural.
  EXPECT_EQ(import_toast_title(1), "1 bestand geïmporteerd");
  EXPECT_EQ(import_toast_title(3), "3 bestanden geïmporteerd");
}

// --- subtitles -----------------------------------------------------------------------

TEST(Subtitles, RangeLanguageAndThreads) {
  // On a 30 s clip an end of 0 or no end runs to the clip's end, 30 − 10 = 20; a 0.2 s range grows
  // to 0.5 s and a negative start becomes 0.
  const json clip = {{"duration", 30.0}};
  EXPECT_DOUBLE_EQ(speech_range(clip, json{{"start", 10}, {"end", 0}}).length, 20);
  EXPECT_DOUBLE_EQ(speech_range(clip, json{{"start", 10}}).length, 20);
  EXPECT_DOUBLE_EQ(speech_range(clip, json{{"start", 10}, {"end", 10.2}}).length, 0.5);
  EXPECT_DOUBLE_EQ(speech_range(clip, json{{"start", -4}, {"end", 3}}).start, 0);
  // A short code passes through; a full language name, an empty string or a non-string gives
  // "auto".
  EXPECT_EQ(speech_language(json{{"lang", "nl"}}), "nl");
  EXPECT_EQ(speech_language(json{{"lang", "Nederlands"}}), "auto");
  EXPECT_EQ(speech_language(json{{"lang", ""}}), "auto");
  EXPECT_EQ(speech_language(json{{"lang", 3}}), "auto");
  // The values match three quarters of the CPU count rounded down, never below 2, so 1 and 2 both
  // give 2; a count of 0 gives 3.
  const std::pair<unsigned, unsigned> threads[] = {{1, 2}, {2, 2}, {4, 3}, {6, 4}, {8, 6}, {16, 12}, {0, 3}};
  for (auto [cpus, want] : threads) EXPECT_EQ(speech_threads(cpus), want) << cpus;
}

// Three of the nine lines survive: the non-JSON line, the array, text wholly in brackets or
// parentheses, blank text and non-string text are dropped, and a line without times gets 0 plus
// the offset.
TEST(Subtitles, HelperLinesBecomeSegments) {
  const std::string out =
      "{\"s\":1.234,\"e\":2.5,\"t\":\"  hallo daar \"}\n"
      "niet json\n"
      "{\"s\":3,\"e\":4,\"t\":\"[muziek]\"}\n"
      "{\"s\":3,\"e\":4,\"t\":\" (lacht)\"}\n"
      "{\"s\":3,\"e\":4,\"t\":\"   \"}\n"
      "{\"s\":3,\"e\":4,\"t\":7}\n"
      "[1,2]\n"
      "{\"t\":\"zonder tijd\"}\n"
      "{\"s\":5.005,\"e\":6.125,\"t\":\"\\\"quote\\\"\"}";
  json segs = parse_speech_lines(out, 10);
  ASSERT_EQ(segs.size(), 3u) << segs;
  // The offset of 10 is added and times are rounded to two decimals, so 1.234 becomes 11.23 and
  // 6.125 becomes 16.13, and the text is trimmed.
  EXPECT_EQ(segs[0], (json{{"s", 11.23}, {"e", 12.5}, {"t", "hallo daar"}}));
  EXPECT_EQ(segs[1], (json{{"s", 10.0}, {"e", 10.0}, {"t", "zonder tijd"}}));
  EXPECT_EQ(segs[2]["t"], "\"quote\"");
  EXPECT_DOUBLE_EQ(segs[2]["e"].get<double>(), 16.13);
  EXPECT_TRUE(parse_speech_lines("", 0).empty());
}

// Closing the write end lets the reader hit end of file instead of blocking; "progress N" lines,
// extra spaces allowed, reach the slot as N / 100, "progress x" does not, and the last other line
// is returned.
TEST(Subtitles, ProgressLinesGoToTheSlotAndTheLastOtherLineIsKept) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string err = "progress 10\nladen\nprogress  55 \nprogress x\nmodel niet geladen\nprogress 100\n";
  ASSERT_EQ(write(fds[1], err.data(), err.size()), static_cast<ssize_t>(err.size()));
  close(fds[1]);
  std::vector<double> seen;
  set_subtitle_progress([&](double f) { seen.push_back(f); });
  EXPECT_EQ(read_speech_progress(fds[0]), "model niet geladen");
  // Clearing the slot keeps later code from calling a lambda that refers to this test's local
  // vector.
  set_subtitle_progress(nullptr);
  EXPECT_EQ(seen, (std::vector<double>{0.1, 0.55, 1.0}));
}

TEST(SpeechModel, SourcesMustBeHttpsUnlessLocal) {
  const std::pair<const char*, bool> cases[] = {
      {"https://example.org/m.bin", true},     {"http://example.org/m.bin", false},
      {"http://127.0.0.1:8080/m.bin", true},   {"http://localhost/m.bin", true},
      {"http://[::1]:9/m.bin", true},          {"http://127.0.0.1.evil.net/m.bin", false},
      {"http://localhost.evil.net/m.bin", false}, {"ftp://127.0.0.1/m.bin", false},
      {"file:///etc/passwd", false},
  };
  for (auto [url, ok] : cases) EXPECT_EQ(model_url_allowed(url), ok) << url;
  // The partial download sits beside the model with ".part" in place of ".bin".
  EXPECT_EQ(speech_model_part_path("/d/models/ggml-small-q5_1.bin"), fs::path("/d/models/ggml-small-q5_1.part"));
}

// A model counts as present only when its file is strictly larger than kSpeechModelMinBytes; a
// missing file does not count.
TEST(SpeechModel, PresentOnlyAboveTheMinimumSize) {
  test::TempDir dir;
  const fs::path model = dir / kSpeechModelName;
  EXPECT_FALSE(speech_model_present(model));
  { std::ofstream(model) << "x"; }
  fs::resize_file(model, kSpeechModelMinBytes);
  EXPECT_FALSE(speech_model_present(model));
  fs::resize_file(model, kSpeechModelMinBytes + 1);
  EXPECT_TRUE(speech_model_present(model));
}

}  // namespace
}  // namespace vorlek
