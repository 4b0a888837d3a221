/*
 * Builds the video layout stage of an export's filter graph, along with number and JSON helpers
 * shared with the export and effects code. build_layout_filter chooses either a 1080×1920 vertical
 * layout (crop, blur or camera on top) or a scaled landscape picture. When a separate camera input
 * is shown, it then overlays that camera in a corner. It returns the chains, the label of the last
 * stage and the output size. The JSON helpers return the given fallback for any missing or
 * mistyped member.
 */
#include "edit/export_filter.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/store.h"
#include "library/media.h"

namespace vorlek {

namespace {

constexpr std::uint32_t kVerticalW = 1080;
constexpr std::uint32_t kVerticalH = 1920;

// A number clamped to the unsigned 32-bit range and cut to a whole number.
std::uint32_t to_u32(double v) {
  // NaN, zero and negatives give 0. The !(v > 0) form catches NaN, which fails every comparison.
  if (!(v > 0)) return 0;
  // Values at or above the 32-bit maximum saturate instead of overflowing the cast.
  if (v >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

// llround rounds halves away from zero, so 303.5 becomes 304.
std::int64_t round_half_away(double v) { return static_cast<std::int64_t>(std::llround(v)); }

}  // namespace

// "{}" gives the shortest form that reads back exactly, such as 1.5 or 0.25; filter_number2 fixes
// two decimals, so 1.5 becomes 1.50.
std::string filter_number(double v) { return fmt::format("{}", v); }
std::string filter_number2(double v) { return fmt::format("{:.2f}", v); }

double member_number(const json& object, const char* key, double fallback) {
  if (!object.is_object()) return fallback;
  auto it = object.find(key);
  if (it == object.end()) return fallback;
  double v = json_as_f64(*it, fallback);
  // Infinite or NaN results also fall back, so no inf or nan reaches the filter text.
  return std::isfinite(v) ? v : fallback;
}

bool member_true(const json& object, const char* key) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  // Only a boolean true counts; the string "true" or the number 1 does not.
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

LayoutFilter build_layout_filter(const json& clip, const json& options, int camera_input) {
  LayoutFilter out;
  const json empty = json::object();
  const json& camera_opts = options.is_object() && options.contains("camera") ? options["camera"] : empty;

  // Camera state.
  std::optional<json> cam_rect;
  if (clip.is_object() && clip.contains("camRect") && clip["camRect"].is_object()) cam_rect = clip["camRect"];
  const bool has_input = camera_input >= 0;
  // A camera baked into the main picture counts only when there is no separate input and a camRect
  // exists to crop it from.
  const bool baked = !has_input && member_true(clip, "camBaked") && cam_rect.has_value();
  const bool has_camera = has_input || baked;
  bool show_flag = true;
  if (camera_opts.is_object() && camera_opts.contains("show") && camera_opts["show"].is_boolean()) {
    show_flag = camera_opts["show"].get<bool>();
  }
  const bool show = has_camera && show_flag;

  const bool vertical = member_true(options, "vertical");
  std::string name;
  if (vertical) {
    name = "auto";
    if (options.contains("layout") && options["layout"].is_string()) name = options["layout"].get<std::string>();
    // An empty or auto name picks camtop when a camera is shown, otherwise crop, and camtop
    // without a shown camera also becomes crop. Names other than blur and camtop end in the crop
    // branch.
    if (name.empty() || name == "auto") name = show ? "camtop" : "crop";
    if (name == "camtop" && !show) name = "crop";
    out.layout = name;
    out.width = kVerticalW;
    out.height = kVerticalH;

    std::string game = "[0:v:0]";
    if (baked && name == "camtop") {
      // A baked camera needs the main video twice: one copy is the game picture, and the other is
      // cropped to camRect.
      out.chains.push_back("[0:v:0]split[game0][camraw]");
      game = "[game0]";
    }
    if (name == "blur") {
      // blur: a 540×960 copy is cropped to 9:16, blurred and scaled back up as the background, and
      // the picture scaled to 1080 wide is centred on it.
      out.chains.push_back(game + "split[bga][bgb]");
      out.chains.push_back("[bga]scale=540:960:force_original_aspect_ratio=increase,crop=540:960,boxblur=18:2,"
                           "scale=1080:1920[bg]");
      out.chains.push_back("[bgb]scale=1080:-2[fg]");
      out.chains.push_back("[bg][fg]overlay=0:(H-h)/2[v0]");
    } else if (name == "camtop") {
      double aspect = 16.0 / 9.0;
      std::string source;
      if (has_input) {
        aspect = member_number(options, "camAspect", 16.0 / 9.0);
        source = fmt::format("[{}:v:0]setpts=PTS-STARTPTS", camera_input);
      } else {
        const json& r = *cam_rect;
        std::uint32_t x = to_u32(member_number(r, "x", 0)), y = to_u32(member_number(r, "y", 0));
        std::uint32_t w = to_u32(member_number(r, "w", 0)), h = to_u32(member_number(r, "h", 0));
        aspect = static_cast<double>(w) / std::max<std::uint32_t>(h, 1);
        source = fmt::format("[camraw]crop={}:{}:{}:{}", w, h, x, y);
      }
      // An aspect of 0 (or below) gives the tallest strip.
      std::int64_t cam_h = aspect > 0 ? 2 * round_half_away(1080.0 / aspect / 2.0) : 820;
      cam_h = std::clamp<std::int64_t>(cam_h, 480, 820);
      std::int64_t game_h = 1920 - cam_h;
      out.chains.push_back(fmt::format(
          "{},scale=1080:{}:force_original_aspect_ratio=increase,crop=1080:{}[camv]", source, cam_h, cam_h));
      // The game crop keeps the full height and takes the even width with the 1080:game_h shape,
      // then scales to exactly that size.
      out.chains.push_back(
          fmt::format("{}crop=trunc(ih*1080/{}/2)*2:ih,scale=1080:{}:flags=lanczos[gamev]", game, game_h, game_h));
      out.chains.push_back("[camv][gamev]vstack=inputs=2[v0]");
    } else {
      // crop: a centred 9:16 cut at full height with even width, scaled to 1080×1920.
      out.chains.push_back(game + "crop=trunc(ih*9/16/2)*2:ih,scale=1080:1920:flags=lanczos[v0]");
    }
  } else {
    std::uint32_t w = std::max<std::uint32_t>(to_u32(member_number(clip, "width", 1920)), 2);
    std::uint32_t h = std::max<std::uint32_t>(to_u32(member_number(clip, "height", 1080)), 2);
    std::uint32_t mh = to_u32(std::max(member_number(options, "maxHeight", 0), 0.0));
    // maxHeight only shrinks the picture, and the width follows the aspect rounded to even.
    // Example: 2560×1440 with maxHeight 1080 gives 1920×1080.
    if (mh > 0 && h > mh) {
      out.width = static_cast<std::uint32_t>(2 * round_half_away(static_cast<double>(mh) * w / h / 2.0));
      out.height = mh;
    } else {
      out.width = w;
      out.height = h;
    }
    out.chains.push_back(fmt::format("[0:v:0]scale={}:{}[v0]", out.width, out.height));
  }
  out.label = "[v0]";

  // The separate camera track over the picture; a baked one is already in it.
  if (has_input && show && name != "camtop") {
    std::string pos = "br";
    if (camera_opts.is_object() && camera_opts.contains("pos") && camera_opts["pos"].is_string()) {
      pos = camera_opts["pos"].get<std::string>();
    }
    double size = member_number(camera_opts, "size", 0.22);
    // Vertical doubles the camera's share of the width. Example: size 0.22 at 1920 gives 422 px,
    // and at vertical 1080 gives 476 px.
    double f = vertical ? 2.0 : 1.0;
    double cam_w = 2.0 * std::round(size * out.width * f / 2.0);
    auto [x, y] = overlay_position(pos);
    out.chains.push_back(fmt::format("[{}:v:0]setpts=PTS-STARTPTS,scale={}:-2[cam]", camera_input, to_u32(cam_w)));
    // eof_action=pass keeps the picture going without the camera once the camera input ends.
    out.chains.push_back(fmt::format("{}[cam]overlay={}:{}:eof_action=pass[vc]", out.label, x, y));
    out.label = "[vc]";
  }
  return out;
}

}  // namespace vorlek
