// Times an export with edits through the library (a 9:16 export of a clip
// with a caption and its camera track) against the hand-written FFmpeg
// command for the same result: the same layout, the same caption through an
// ASS file, the same sound and encoder options. The rounds alternate.
//
// usage: export_bench CLIP CAMERA SECONDS ROUNDS   (data folder from XDG_DATA_HOME)
// Prints one line per measurement and, last, the median ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/app_ctx.h"
#include "core/ctx.h"
#include "core/store.h"
#include "edit/export.h"
#include "library/library.h"
#include "media/ff.h"
#include "recorder/encoders.h"
#include "support/bench_stats.h"

namespace fs = std::filesystem;
using namespace vorlek;
using test::median;
using Clock = std::chrono::steady_clock;

namespace {

// Caption script for the hand-made command: a 1080x1920 play area to match the vertical output,
// and one dialogue line from 2 s to 12 s, the same span as the "texts" entry passed to
// export_clip.
const char* kAss =
    "[Script Info]\nScriptType: v4.00+\nPlayResX: 1080\nPlayResY: 1920\nWrapStyle: 0\nScaledBorderAndShadow: yes\n\n"
    "[V4+ Styles]\nFormat: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, "
    "Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, "
    "MarginL, MarginR, MarginV, Encoding\n"
    "Style: T8,Inter Black,144,&H00FFFFFF,&H00FFFFFF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,1,13,3,8,40,40,230,1\n\n"
    "[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
    "Dialogue: 1,0:00:02.00,0:00:12.00,T8,,0,0,0,,{\\fad(120,120)}WAT EEN ACTIE\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: export_bench CLIP CAMERA SECONDS ROUNDS\n");
    return 2;
  }
  const fs::path clip = argv[1], camera = argv[2];
  const double seconds = std::atof(argv[3]);
  // At least one round, so the medians at the end always have data.
  const int rounds = std::max(1, std::atoi(argv[4]));
  const fs::path work = fs::path(std::getenv("XDG_DATA_HOME")) / "bench";
  const fs::path save = work / "save";
  fs::create_directories(save);

  {
    // A settings file holding only the save folder; build_app_ctx reads it through ctx_options
    // below.
    std::ofstream settings(work / "settings.json", std::ios::trunc);
    settings << json{{"saveDir", save.string()}}.dump();
  }
  AppCtxOptions ctx_options;
  ctx_options.settings_file = work / "settings.json";
  auto ctx = build_app_ctx(ctx_options);

  // Overwriting lets the bench rerun in the same data folder without failing on the copies left by
  // the last run.
  fs::copy_file(clip, save / "Bron.mp4", fs::copy_options::overwrite_existing);
  fs::copy_file(camera, work / "cam.mkv", fs::copy_options::overwrite_existing);
  NewClipOptions opts;
  opts.camera_source = work / "cam.mkv";
  auto added = add_clip_record(*ctx->library, save / "Bron.mp4", opts);
  if (!added) {
    std::fprintf(stderr, "add: %s\n", added.error().c_str());
    return 1;
  }
  const std::string id = (*added)["id"];
  // The hand-made command reads the camera from the path the library recorded, so both sides
  // decode the same camera file.
  const std::string cam_path = (*added)["camPath"];
  const json options = {{"vertical", true},
                        {"camera", {{"show", true}, {"pos", "br"}, {"size", 0.22}}},
                        {"texts", {{{"s", 2}, {"e", 12}, {"t", "Wat een actie"}, {"pos", "top"}}}},
                        {"title", "Bench"}};

  // By hand: the same picture, caption, sound and encoder options.
  const fs::path hand_dir = work / "hand";
  fs::create_directories(hand_dir);
  fs::copy_file("/usr/share/fonts/opentype/inter/Inter-Black.otf", hand_dir / "Inter-Black.otf",
                fs::copy_options::overwrite_existing);
  std::ofstream(hand_dir / "subs.ass") << kAss;
  const std::string t = fmt::format("{:.3f}", seconds);
  // Camera filled and cropped to 1080x608, game cropped to the matching aspect and scaled to
  // 1080x1312, then stacked: 608 + 1312 = 1920. For a 1080-high game, trunc(1080*1080/1312/2)*2 =
  // trunc(444.5)*2 = 888 pixels wide, kept even for the encoder.
  std::vector<std::string> hand = {"-ss", "0", "-t", t, "-i", (save / "Bron.mp4").string(), "-ss", "0", "-t", t,
                                   "-i", cam_path, "-filter_complex",
                                   "[1:v]scale=1080:608:force_original_aspect_ratio=increase,crop=1080:608[cam];"
                                   "[0:v]crop=trunc(ih*1080/1312/2)*2:ih,scale=1080:1312:flags=lanczos[game];"
                                   "[cam][game]vstack[v];[v]subtitles=subs.ass:fontsdir=.[out]",
                                   "-map", "[out]", "-map", "0:a", "-c:a", "aac", "-b:a", "192k"};
  // The same encoder options the library's exports take, at the same bitrate, so only the pipeline
  // differs.
  for (const auto& a : encoder_output_args("libx264", 12000)) hand.push_back(a);
  // "-t" gets an empty placeholder that the next line fills with the duration string.
  for (const char* a : {"-t", "", "-movflags", "+faststart"}) hand.push_back(a);
  // After the push the last four are "-t", "", "-movflags", "+faststart", so size() - 3 is the
  // placeholder.
  hand[hand.size() - 3] = t;
  hand.push_back((hand_dir / "out.mp4").string());

  std::vector<double> ours, theirs;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    auto exported = export_clip(*ctx->library, id, options, nullptr);
    double a = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!exported) {
      std::fprintf(stderr, "export: %s\n", exported.error().c_str());
      return 1;
    }
    // The export's output is deleted so each round starts without the previous round's file.
    fs::remove(fs::path(exported->view["path"].get<std::string>()));
    t0 = Clock::now();
    // Run from hand_dir so the relative "subs.ass" and "fontsdir=." in the filter find the copied
    // script and font.
    auto ran = run_ffmpeg(hand, std::chrono::minutes(30), nullptr, hand_dir);
    double b = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!ran) {
      std::fprintf(stderr, "by hand: %s\n", ran.error().c_str());
      return 1;
    }
    // Flushed per round so progress is visible while later rounds still run.
    std::printf("round %d: export %.2f s, by hand %.2f s, ratio %.3f\n", r + 1, a, b, a / b);
    std::fflush(stdout);
    ours.push_back(a);
    theirs.push_back(b);
  }
  std::vector<double> ratios;
  // Each round's ratio pairs two back-to-back runs under similar load; the median of these is less
  // sensitive to one slow round than a ratio of totals.
  for (std::size_t i = 0; i < ours.size(); ++i) ratios.push_back(ours[i] / theirs[i]);
  std::printf("median: export %.2f s, by hand %.2f s\n", median(ours), median(theirs));
  // The target is only printed; the exit status stays 0 whatever the ratio.
  std::printf("export ratio=%.2f target<=1.05\n", median(ratios));
  return 0;
}
