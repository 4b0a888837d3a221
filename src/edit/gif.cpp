/*
 * Reduces a clip and the user's GIF options to clamped settings, turns them into FFmpeg arguments
 * and runs the export. FFmpeg writes to a partial file beside a free name in the save folder; only
 * after a successful run is it moved into place, offered to the clipboard and added to the
 * library. next_free is handed to move_into_place as well, so it can pick another free name there.
 */
#include "edit/gif.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "core/paths.h"
#include "edit/export_filter.h"
#include "edit/output_file.h"
#include "library/media.h"
#include "media/ff.h"

namespace vorlek {
namespace fs = std::filesystem;

namespace {

// Truncated toward zero, then clamped; a value that is not a number in range
// of int first falls back to the default.
int whole_clamped(const json& options, const char* key, int fallback, int lo, int hi) {
  double v = std::trunc(member_number(options, key, fallback));
  // Example: a width of 1000.9 truncates to 1000 and clamps to 720; a missing width gives 480.
  return static_cast<int>(std::clamp(v, static_cast<double>(lo), static_cast<double>(hi)));
}

}  // namespace

GifSettings gif_settings(const json& clip, const json& options) {
  GifSettings g;
  const double duration = member_number(clip, "duration", 0);
  g.start = std::max(member_number(options, "start", 0), 0.0);
  double end = member_number(options, "end", duration);
  // A missing, non-numeric or not-later end falls back to the clip's duration. On a 30 s clip,
  // start 20 with end 18 gives 10 s; start 40 gives -10, held to 0.5 s.
  if (!(end > g.start)) end = duration;
  g.length = std::clamp(end - g.start, 0.5, 15.0);
  g.width = whole_clamped(options, "width", 480, 240, 720);
  g.fps = whole_clamped(options, "fps", 15, 8, 25);
  return g;
}

std::string gif_base_name(const json& clip) {
  const json title = clip.is_object() ? clip.value("title", json()) : json();
  return (title.is_string() ? title.get<std::string>() : std::string("Clip")) + " (GIF)";
}

std::vector<std::string> gif_args(const GifSettings& gif, const std::string& source, const fs::path& output) {
  // -ss and -t before -i seek the input and limit how much is read; a scale height of -2 keeps the
  // aspect with an even height; -loop 0 makes the GIF repeat endlessly.
  return {"-ss",
          fmt::format("{:.3f}", gif.start),
          "-t",
          fmt::format("{:.3f}", gif.length),
          "-i",
          source,
          "-filter_complex",
          fmt::format("[0:v:0]fps={},scale={}:-2:flags=lanczos,split[a][b];[a]palettegen=max_colors=192:"
                      "stats_mode=diff[p];[b][p]paletteuse=dither=bayer:bayer_scale=4:diff_mode=rectangle",
                      gif.fps, gif.width),
          "-loop",
          "0",
          output.string()};
}

Result<GifResult> export_gif(ClipLibrary& lib, const json& clip, const json& options, const std::string& clip_id,
                             std::function<void(double)> progress,
                             const std::function<bool(const std::string&)>& copy_file) {
  const GifSettings gif = gif_settings(clip, options);
  std::error_code ec;
  const fs::path save = fs::absolute(save_dir(lib), ec);
  const std::string base = gif_base_name(clip);
  auto next_free = [&] { return unique_path(save, base, "gif"); };
  // Rendering to the partial name keeps a failed run from leaving a file under the final name.
  const fs::path partial = partial_path_for(next_free());
  const json path = clip.is_object() ? clip.value("path", json()) : json();
  auto ran = run_ffmpeg(gif_args(gif, path.is_string() ? path.get<std::string>() : std::string(), partial),
                        std::chrono::seconds(180),
                        progress ? FfProgress(clamp_progress(std::move(progress), gif.length)) : FfProgress());
  if (!ran) {
    fs::remove(partial, ec);
    return Err{ran.error()};
  }
  auto placed = move_into_place(partial, next_free(), next_free);
  if (!placed) return Err{placed.error()};

  GifResult result;
  // An empty copy_file counts as not copied, and a failed copy does not stop the record from being
  // added.
  result.copied = copy_file && copy_file(path_to_string(*placed));
  NewClipOptions opts;
  opts.kind = "gif";
  const json game = clip.is_object() ? clip.value("game", json()) : json();
  if (game.is_string()) opts.game = game.get<std::string>();
  opts.parent = clip_id;
  auto added = add_clip_record(lib, *placed, opts);
  if (!added) return Err{added.error()};
  result.view = *added;
  return result;
}

}  // namespace vorlek
