/*
 * Builds the editor's preview frame and the per-track sound files, each written under a random
 * part name and then renamed into the preview folder. render_preview_frame first tries the kept
 * PreviewDecoder. If that fails, it runs FFmpeg with the same inputs and layout graph, using
 * preview_frame_output_args and single_threaded_inputs. preview_tracks splits out every missing
 * track in a single FFmpeg run.
 */
#include "edit/previews.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <system_error>
#include <tuple>
#include <utility>

#include "core/log.h"
#include "core/paths.h"
#include "core/sys.h"
#include "edit/export.h"
#include "edit/export_filter.h"
#include "library/media.h"
#include "media/ff.h"

namespace vorlek {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {
// JPEG quality of a preview frame, as FFmpeg's -q:v.
constexpr int kPreviewQuality = 4;
}  // namespace

std::string preview_frame_graph(const std::vector<std::string>& chains, const std::string& label, bool vertical) {
  std::string graph;
  // For chains {"a","b"}, label "[v]" and a wide frame, the result is "a;b;[v]scale=640:-2[pv]".
  // The -2 keeps the aspect ratio with an even height.
  for (const auto& c : chains) graph += (graph.empty() ? "" : ";") + c;
  return fmt::format("{};{}scale={}[pv]", graph, label, vertical ? "360:640" : "640:-2");
}

std::vector<std::string> preview_frame_output_args(const std::vector<std::string>& chains, const std::string& label,
                                                   bool vertical, const fs::path& frame) {
  return {"-filter_complex_threads", "1", "-filter_complex", preview_frame_graph(chains, label, vertical),
          "-map", "[pv]", "-frames:v", "1", "-threads", "1", "-q:v", std::to_string(kPreviewQuality), frame.string()};
}

std::vector<std::string> single_threaded_inputs(const std::vector<std::string>& input_args) {
  std::vector<std::string> out;
  out.reserve(input_args.size() + 4);
  for (std::size_t i = 0; i < input_args.size(); ++i) {
    // "-threads 1" goes right before each "-i" because FFmpeg input options apply to the input
    // that follows. For example, {"-ss","3","-i","a.mp4"} becomes
    // {"-ss","3","-threads","1","-i","a.mp4"}.
    if (input_args[i] == "-i" && i + 1 < input_args.size()) out.insert(out.end(), {"-threads", "1"});
    out.push_back(input_args[i]);
  }
  return out;
}

namespace {

// The camera file's shape, probed once per version of the file: the editor
// asks for a frame at every pause of the trim handles, and a probe is a whole
// FFmpeg run of its own.
double preview_camera_aspect(const json& clip) {
  auto cam = clip.find("camPath");
  // Without a camPath string, or when the file cannot be inspected, the aspect is probed on every
  // call and nothing is cached.
  if (cam == clip.end() || !cam->is_string()) return camera_aspect(clip);
  const std::string path = cam->get<std::string>();
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  const auto mtime = ec ? fs::file_time_type() : fs::last_write_time(path, ec);
  if (ec) return camera_aspect(clip);
  using Version = std::tuple<std::uintmax_t, fs::file_time_type, double>;
  static std::mutex mu;
  static std::map<std::string, Version> cache;
  {
    std::lock_guard<std::mutex> g(mu);
    auto it = cache.find(path);
    // A hit needs both the size and the modification time to match, so a rewritten camera file is
    // probed again.
    if (it != cache.end() && std::get<0>(it->second) == size && std::get<1>(it->second) == mtime) {
      return std::get<2>(it->second);
    }
  }
  // The probe runs outside the lock, so other previews are not held up while it runs. When two
  // misses happen at once, both probe and the later write stays.
  const double aspect = camera_aspect(clip);
  std::lock_guard<std::mutex> g(mu);
  // Emptying the whole map keeps it at most 64 entries without tracking their age.
  if (cache.size() >= 64) cache.clear();  // a long session's clips, not all of them
  cache[path] = Version{size, mtime, aspect};
  return aspect;
}

// The frame from the kept decoder, written to `partial`.
Result<void> decoded_frame(PreviewDecoder& decoder, const ExportInputs& inputs, double at, const LayoutFilter& layout,
                           bool vertical, const fs::path& partial) {
  std::vector<fs::path> files;
  for (std::size_t i = 0; i + 1 < inputs.args.size(); ++i) {
    // Every path that follows "-i" is collected. This is the list the decoder compares with its
    // open files.
    if (inputs.args[i] == "-i") files.emplace_back(inputs.args[i + 1]);
  }
#ifdef VORLEK_TESTING
  // The editor bench times the FFmpeg run beside the decoder.
  if (const char* off = std::getenv("VORLEK_TEST_PREVIEW_BY_FFMPEG"); off && *off) return Err{std::string("uit")};
#endif
  // The graph ends in [pv], so that is the label the decoder reads the picture from.
  auto jpeg = decoder.jpeg_at(files, at, preview_frame_graph(layout.chains, layout.label, vertical), "[pv]",
                              kPreviewQuality);
  if (!jpeg) return Err{jpeg.error()};
  std::ofstream out(partial, std::ios::binary | std::ios::trunc);
  out.write(jpeg->data(), static_cast<std::streamsize>(jpeg->size()));
  out.close();
  // The stream is checked after close, so a failed final flush also counts as a failure.
  if (!out) return Err{partial.string() + ": schrijven mislukt"};
  return {};
}

}  // namespace

Result<json> render_preview_frame(ClipLibrary& lib, PreviewDecoder& decoder, const std::string& id, json options,
                                  double seconds) {
  std::optional<json> clip = get_clip(lib, id);
  if (!clip) return Err{std::string("Clip niet gevonden")};
  if (!options.is_object()) options = json::object();
  // The camera aspect is filled in only for a clip with a camera when the options leave it unset.
  // A non-finite probe result becomes null.
  if (member_true(*clip, "camera") && (!options.contains("camAspect") || options["camAspect"].is_null())) {
    const double aspect = preview_camera_aspect(*clip);
    options["camAspect"] = std::isfinite(aspect) ? json(aspect) : json();
  }
  // NaN and infinity become 0, and negative times become 0.
  const double at = std::isfinite(seconds) ? std::max(seconds, 0.0) : 0.0;
  ExportInputs inputs = build_export_inputs(*clip, options, at, 0);
  LayoutFilter layout = build_layout_filter(*clip, options, inputs.camera_input);

  const fs::path dir = preview_dir(lib);
  std::error_code ec;
  fs::create_directories(dir, ec);
  const fs::path frame = dir / (id + "-frame.jpg");
  // Two previews of one clip at once each write their own file.
  const fs::path partial = dir / (id + "-frame." + random_id(4) + ".part.jpg");
  const bool vertical = member_true(options, "vertical");
  // On any decoder error, one FFmpeg run with a 30 second limit writes the same frame to the same
  // part file.
  if (auto made = decoded_frame(decoder, inputs, at, layout, vertical, partial); !made) {
    // The FFmpeg program reads what the libraries could not.
    log_warn("[preview] Voorbeeldbeeld via ffmpeg: {}", made.error());
    std::vector<std::string> args = single_threaded_inputs(inputs.args);
    auto out = preview_frame_output_args(layout.chains, layout.label, vertical, partial);
    args.insert(args.end(), out.begin(), out.end());
    auto ran = run_ffmpeg(args, 30s);
    if (!ran) {
      fs::remove(partial, ec);
      return Err{ran.error()};
    }
  }
  // The rename replaces the previous frame of this clip, so the fixed name always holds a whole
  // JPEG. The last preview to finish is the one that stays.
  fs::rename(partial, frame, ec);
  if (ec) {
    std::error_code rm;
    fs::remove(partial, rm);
    return Err{ec.message()};
  }
  // The path is the same on every call, while v changes with each render.
  return json{{"path", path_to_string(frame)},
              {"layout", layout.layout ? json(*layout.layout) : json()},
              {"v", now_ms()}};
}

Result<json> preview_tracks(ClipLibrary& lib, const std::string& id) {
  std::optional<json> clip = get_clip(lib, id);
  if (!clip) return Err{std::string("Clip niet gevonden")};
  std::vector<std::string> titles;
  if (auto it = clip->find("tracks"); it != clip->end() && it->is_array()) {
    for (const json& t : *it) {
      if (t.is_string()) titles.push_back(t.get<std::string>());
    }
  }
  json list = json::array();
  // With fewer than two titles the result is [] and no files are made.
  if (titles.size() < 2) return list;

  const fs::path dir = preview_dir(lib);
  std::error_code ec;
  fs::create_directories(dir, ec);
  std::string path;
  if (auto it = clip->find("path"); it != clip->end() && it->is_string()) path = it->get<std::string>();
  // There is one input and one output per missing track, so a single run writes them all.
  std::vector<std::string> args = {"-i", path};
  std::vector<std::pair<fs::path, fs::path>> pending;  // partial, target
  const std::string run_tag = random_id(4);
  for (std::size_t n = 0; n < titles.size(); ++n) {
    const fs::path target = dir / fmt::format("{}-{}.m4a", id, n);
    list.push_back({{"index", n}, {"title", titles[n]}, {"path", path_to_string(target)}});
    // An existing file is listed and reused but left out of the run.
    if (fs::exists(target, ec)) continue;
    const fs::path partial = dir / fmt::format("{}-{}.{}.part.m4a", id, n, run_tag);
    // Track n maps to audio stream n + 1, so track 0 becomes "0:a:1". Streams are copied without
    // re-encoding, and -vn drops the video.
    args.insert(args.end(), {"-map", fmt::format("0:a:{}", n + 1), "-c", "copy", "-vn", partial.string()});
    pending.emplace_back(partial, target);
  }
  if (pending.empty()) return list;
  auto ran = run_ffmpeg(args, 60s);
  if (!ran) {
    for (const auto& [partial, target] : pending) fs::remove(partial, ec);
    return Err{ran.error()};
  }
  // If one rename fails, all part names are removed. Targets already renamed stay, and removing
  // their old names fails harmlessly.
  for (const auto& [partial, target] : pending) {
    fs::rename(partial, target, ec);
    if (ec) {
      std::string why = ec.message();
      for (const auto& [p, t] : pending) fs::remove(p, ec);
      return Err{why};
    }
  }
  return list;
}

}  // namespace vorlek
