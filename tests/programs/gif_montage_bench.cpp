// Times a 10 s GIF and a three-clip montage with transitions through the
// library against hand-written FFmpeg commands for the same results (the
// same graphs, encoder options and lengths). The rounds alternate.
//
// usage: gif_montage_bench CLIP1 CLIP2 CLIP3 SECONDS ROUNDS   (data folder from XDG_DATA_HOME)
// The clips are SECONDS long, 1280x720 at 60 fps with sound.
// Prints one line per measurement, each median ratio, and the worse last.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/app_ctx.h"
#include "core/ctx.h"
#include "edit/export.h"
#include "edit/gif.h"
#include "edit/montage.h"
#include "library/library.h"
#include "media/ff.h"
#include "recorder/encoders.h"
#include "support/bench_stats.h"

namespace fs = std::filesystem;
using namespace vorlek;
using test::median;
using Clock = std::chrono::steady_clock;

namespace {

template <typename F>
double timed(F&& f) {
  auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: gif_montage_bench CLIP1 CLIP2 CLIP3 SECONDS ROUNDS\n");
    return 2;
  }
  const double seconds = std::atof(argv[4]);
  const int rounds = std::max(1, std::atoi(argv[5]));
  const fs::path work = fs::path(std::getenv("XDG_DATA_HOME")) / "bench";
  const fs::path save = work / "save";
  const fs::path hand_dir = work / "hand";
  fs::create_directories(save);
  fs::create_directories(hand_dir);
  std::ofstream(work / "settings.json", std::ios::trunc) << json{{"saveDir", save.string()}}.dump();
  AppCtxOptions ctx_options;
  ctx_options.settings_file = work / "settings.json";
  auto ctx = build_app_ctx(ctx_options);
  // The program's encoder choice, as set-up installs it: the same x264
  // options as the hand-written command.
  set_render_encoder_source([](std::string_view) {
    return RenderEncoder{"libx264", [](std::uint32_t kbps) { return encoder_render_args("libx264", kbps); }};
  });

  std::vector<std::string> ids, paths;
  for (int i = 1; i <= 3; ++i) {
    const fs::path target = save / fmt::format("Bron {}.mp4", i);
    fs::copy_file(argv[i], target, fs::copy_options::overwrite_existing);
    auto added = add_clip_record(*ctx->library, target, {});
    if (!added) {
      std::fprintf(stderr, "add: %s\n", added.error().c_str());
      return 1;
    }
    ids.push_back((*added)["id"]);
    paths.push_back(target.string());
  }
  const json first = *get_clip(*ctx->library, ids[0]);

  // GIF: 10 s from 1 s in, at the defaults (480 px, 15 fps).
  const json gif_options = {{"start", 1}, {"end", 11}};
  const std::vector<std::string> gif_hand = {
      "-ss", "1.000", "-t", "10.000", "-i", paths[0], "-filter_complex",
      "[0:v:0]fps=15,scale=480:-2:flags=lanczos,split[a][b];[a]palettegen=max_colors=192:stats_mode=diff[p];"
      "[b][p]paletteuse=dither=bayer:bayer_scale=4:diff_mode=rectangle",
      "-loop", "0", (hand_dir / "out.gif").string()};

  // Montage: the three clips with 0.6 s fades, in one run.
  const json montage_options = {{"transition", "fade"}, {"title", "Bench"}};
  const RenderEncoder encoder = render_encoder("libx264");
  // By hand: the clips already share their size and rate, so they go
  // straight into the fades.
  const double total = 3 * seconds - 2 * 0.6;
  std::vector<std::string> montage_hand = {
      "-i", paths[0], "-i", paths[1], "-i", paths[2], "-filter_complex",
      fmt::format("[0:v][1:v]xfade=transition=fade:duration=0.6:offset={:.3f}[x1];"
                  "[x1][2:v]xfade=transition=fade:duration=0.6:offset={:.3f}[v];"
                  "[0:a][1:a]acrossfade=d=0.6[a1];[a1][2:a]acrossfade=d=0.6[a]",
                  seconds - 0.6, 2 * seconds - 1.2),
      "-map", "[v]", "-map", "[a]"};
  for (const auto& a : encoder_output_args("libx264", 6272)) montage_hand.push_back(a);
  for (const std::string& a : {std::string("-c:a"), std::string("aac"), std::string("-b:a"), std::string("192k"),
                               std::string("-t"), fmt::format("{:.3f}", total), std::string("-movflags"),
                               std::string("+faststart"), (hand_dir / "out.mp4").string()}) {
    montage_hand.push_back(a);
  }

  // Each measurement alternates which of the pair runs first, so neither
  // always follows the heavy montage or finds the caches as the other left them.
  auto gif_by_program = [&] {
    Result<GifResult> gif = Err{std::string()};
    const double t = timed([&] { gif = export_gif(*ctx->library, first, gif_options, ids[0], nullptr, nullptr); });
    if (!gif) {
      std::fprintf(stderr, "gif: %s\n", gif.error().c_str());
      std::exit(1);
    }
    fs::remove(fs::path(gif->view["path"].get<std::string>()));
    return t;
  };
  auto montage_by_program = [&] {
    Result<json> montage = Err{std::string()};
    const double t = timed([&] { montage = render_montage(*ctx->library, ids, montage_options, encoder, nullptr); });
    if (!montage) {
      std::fprintf(stderr, "montage: %s\n", montage.error().c_str());
      std::exit(1);
    }
    fs::remove(fs::path((*montage)["path"].get<std::string>()));
    return t;
  };
  auto by_hand = [&](const std::vector<std::string>& args, const char* what) {
    Result<std::string> ran = Err{std::string()};
    const double t = timed([&] { ran = run_ffmpeg(args, std::chrono::minutes(30)); });
    if (!ran) {
      std::fprintf(stderr, "%s by hand: %s\n", what, ran.error().c_str());
      std::exit(1);
    }
    return t;
  };
  auto pair = [&](int round, auto&& program, auto&& hand) {
    double a = 0, b = 0;
    if (round % 2 == 0) {
      a = program();
      b = hand();
    } else {
      b = hand();
      a = program();
    }
    return std::make_pair(a, b);
  };

  std::vector<double> gif_ratio, montage_ratio;
  for (int r = 0; r < rounds; ++r) {
    auto [a, b] = pair(r, gif_by_program, [&] { return by_hand(gif_hand, "gif"); });
    std::printf("round %d: gif %.2f s, by hand %.2f s, ratio %.3f\n", r + 1, a, b, a / b);
    gif_ratio.push_back(a / b);
    std::tie(a, b) = pair(r, montage_by_program, [&] { return by_hand(montage_hand, "montage"); });
    std::printf("round %d: montage %.2f s, by hand %.2f s, ratio %.3f\n", r + 1, a, b, a / b);
    std::fflush(stdout);
    montage_ratio.push_back(a / b);
  }
  const double g = median(gif_ratio), m = median(montage_ratio);
  std::printf("gif ratio=%.2f, montage ratio=%.2f\n", g, m);
  std::printf("gif-montage ratio=%.2f target<=1.05\n", std::max(g, m));
  return 0;
}
