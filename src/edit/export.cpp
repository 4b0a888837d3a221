/*
 * Renders a time range of a library clip into a new clip. export_clip resolves the range, encoder,
 * bit rate and layout, plus the subtitle folder when needed. It gets a single FFmpeg argument list
 * from build_export_plan and runs it into a partial file. It then applies the effects pass to that
 * file, renames it to a free name without replacing anything, and records the result as an edit of
 * its source. The encoder choice is a process-wide callback guarded by a mutex. The JSON helpers
 * fall back to defaults on missing or mistyped members.
 */
#include "edit/export.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>

#include <cerrno>
#include <cmath>
#include <memory>
#include <mutex>
#include <system_error>

#include "core/log.h"
#include "core/paths.h"
#include "core/sys.h"
#include "edit/effects.h"
#include "edit/export_text.h"
#include "library/media.h"
#include "media/ff.h"

namespace vorlek {
namespace fs = std::filesystem;

namespace {

// The callback sits in a shared_ptr so render_encoder can copy it under the lock and call it
// outside. A concurrent set then only swaps the pointer and does not destroy a callback that is
// still running.
std::mutex g_encoder_mu;
std::shared_ptr<RenderEncoderSource> g_encoder_source;

// Returns a reference to a static null for non-objects and missing keys, so callers can chain type
// checks on the result.
const json& member(const json& object, const char* key) {
  static const json null;
  if (!object.is_object()) return null;
  auto it = object.find(key);
  return it == object.end() ? null : *it;
}

std::string text_member(const json& object, const char* key) {
  const json& v = member(object, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// Times reach FFmpeg with three decimals, which is millisecond precision.
std::string seconds3(double v) { return fmt::format("{:.3f}", v); }

// Moves `from` to `to` unless `to` exists; errno EEXIST when it does.
bool rename_no_replace(const fs::path& from, const fs::path& to) {
  // With RENAME_NOREPLACE, the existence check and the move are one step, so a file that appears
  // after the name was chosen is never overwritten.
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

// First 300 bytes of an error text, cut back to a character boundary.
std::string error_head(const std::string& text) {
  if (text.size() <= 300) return text;
  std::size_t cut = 300;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

}  // namespace

void set_render_encoder_source(RenderEncoderSource source) {
  // An empty callback is stored as null, so clearing the source brings back the x264 default.
  auto shared = source ? std::make_shared<RenderEncoderSource>(std::move(source)) : nullptr;
  std::lock_guard<std::mutex> g(g_encoder_mu);
  g_encoder_source = std::move(shared);
}

RenderEncoder render_encoder(std::string_view setting) {
  std::shared_ptr<RenderEncoderSource> source;
  {
    std::lock_guard<std::mutex> g(g_encoder_mu);
    source = g_encoder_source;
  }
  // Without an installed, non-empty source, the result is x264 veryfast at the requested bit rate
  // with variable frame rate.
  if (source && *source) return (*source)(setting);
  return {"libx264", [](std::uint32_t kbps) {
            return VideoEncoderArgs{.output = {"-c:v", "libx264", "-preset:v", "veryfast", "-b:v",
                                                fmt::format("{}k", kbps), "-pix_fmt:v", "yuv420p", "-fps_mode", "vfr"}};
          }};
}

ExportRange export_range(const json& clip, const json& options) {
  // Example: duration 60, start 58 and end 70 give end 60 and length 2, while start 59.8 gives the
  // 0.5 floor. When the duration is 0, end defaults to 0 and is not capped.
  const double duration = member_number(clip, "duration", 0);
  const double start = std::max(member_number(options, "start", 0), 0.0);
  double end = member_number(options, "end", duration);
  if (duration > 0) end = std::min(end, duration);
  return {start, std::max(end - start, 0.5)};
}

ExportInputs build_export_inputs(const json& clip, const json& options, double start, double length) {
  ExportInputs in;
  // -ss and -t are written before -i, so they apply to the input that follows. The camera gets the
  // same seek, so both inputs start at the same moment.
  auto seek = [&](std::vector<std::string>& a) {
    a.insert(a.end(), {"-ss", seconds3(start)});
    if (length > 0) a.insert(a.end(), {"-t", seconds3(length)});
  };
  seek(in.args);
  in.args.insert(in.args.end(), {"-i", text_member(clip, "path")});
  const json& camera = member(options, "camera");
  // Only an explicit boolean show: false hides the camera; a missing or non-boolean show leaves it
  // visible.
  const bool hidden = camera.is_object() && member(camera, "show").is_boolean() && !member(camera, "show").get<bool>();
  const std::string cam_path = text_member(clip, "camPath");
  std::error_code ec;
  // The camera input is added only when the clip flags a camera and names a non-empty camPath that
  // exists. Otherwise camera_input stays -1.
  if (!hidden && member_true(clip, "camera") && member(clip, "camPath").is_string() && !cam_path.empty() &&
      fs::exists(cam_path, ec)) {
    seek(in.args);
    in.args.insert(in.args.end(), {"-i", cam_path});
    in.camera_input = 1;
  }
  return in;
}

std::optional<ResolvedSound> resolve_sound_effect(const json& sounds, std::size_t& index, double start,
                                                  double length, const fs::path& sfx) {
  if (!sounds.is_array()) return std::nullopt;
  while (index < sounds.size()) {
    // The index moves past every entry looked at, so the caller can loop until nullopt and visit
    // each sound once.
    const json& s = sounds[index++];
    std::error_code ec;
    std::optional<fs::path> file;
    const json& path = member(s, "path");
    if (path.is_string() && !path.get_ref<const std::string&>().empty()) {
      fs::path p = fs::absolute(fs::path(path.get<std::string>()), ec);
      if (!ec && fs::is_regular_file(p, ec)) file = p;
    }
    const json& id = member(s, "id");
    if (!file && id.is_string()) {
      // Built-in sounds by their id only: an id cannot point elsewhere.
      const std::string& name = id.get_ref<const std::string&>();
      fs::path p = sfx / (name + ".m4a");
      if (is_plain_file_name(name) && fs::is_regular_file(p, ec)) file = fs::absolute(p, ec);
    }
    if (!file) continue;
    // Offsets count from the export start, and sounds before it or at or after its end are
    // dropped. Example: start 10, length 5, at 14.5 gives 4.5, while at 15 is skipped.
    double offset = member_number(s, "at", 0) - start;
    if (offset < 0 || offset >= length) continue;
    return ResolvedSound{*file, offset, member_number(s, "volume", 1)};
  }
  return std::nullopt;
}

std::uint32_t export_bitrate(const json& clip, bool vertical) {
  if (vertical) return 12000;
  const double h = member_number(clip, "height", 1080);
  const double duration = member_number(clip, "duration", 0);
  const double size = member_number(clip, "size", 0);
  // Example: height 1440 gives a cap of 40000 × (4/3)^1.6, about 63400. Heights at or below 1080
  // clamp to 40000, and very large heights clamp to 100000.
  double cap = std::round(40000.0 * std::pow(std::max(h, 1.0) / 1080.0, 1.6));
  cap = std::clamp(cap, 40000.0, 100000.0);
  // Example: size 300000000 over 60 s gives 40000, which is kept within 6000..cap. A missing size
  // gives 0 and so the 6000 floor.
  const double rate = size * 8.0 / 1000.0 / std::max(duration, 1.0);
  return static_cast<std::uint32_t>(std::round(std::clamp(rate, 6000.0, cap)));
}

std::chrono::seconds export_timeout(const json& clip, double length) {
  const double h = std::max(member_number(clip, "height", 1080), 1.0);
  const double r = h / 1080.0;
  // Example: 30 s at height 2160 gives r = 2, so 15 × 30 × 4 = 1800 s, while at 1080 or below it
  // gives 450 s. Short ranges get the 180 s floor.
  const double s = std::max(15.0 * length * std::max(1.0, r * r), 180.0);
  // The min with 1e9 keeps the cast to int64 in range.
  return std::chrono::seconds(static_cast<std::int64_t>(std::round(std::min(s, 1e9))));
}

fs::path export_output_path(const fs::path& save_dir, const json& clip, const json& options) {
  // A non-empty title from options wins. Otherwise the clip's title is used when it is a string,
  // even an empty one; otherwise the default is kept.
  std::string title = "Clip";
  const json& given = member(options, "title");
  if (given.is_string() && !given.get_ref<const std::string&>().empty()) {
    title = given.get<std::string>();
  } else if (member(clip, "title").is_string()) {
    title = member(clip, "title").get<std::string>();
  }
  const std::string name = clean_file_base(title);
  const char* suffix = member_true(options, "vertical") ? "TikTok" : "bewerkt";
  // Any path for which symlink_status reports no error counts as taken. Links are not followed, so
  // a dangling link also occupies a name.
  auto taken = [](const fs::path& p) {
    std::error_code ec;
    (void)fs::symlink_status(p, ec);
    return !ec;
  };
  fs::path candidate = save_dir / fmt::format("{} ({}).mp4", name, suffix);
  for (std::uint64_t n = 2; taken(candidate); ++n) candidate = save_dir / fmt::format("{} ({} {}).mp4", name, suffix, n);
  return candidate;
}

ExportPlan build_export_plan(const json& clip, const json& options, const ExportRange& range, bool source_audio,
                             bool subtitles, const VideoEncoderArgs& encoder_output, const fs::path& output,
                             const fs::path& sfx) {
  ExportPlan plan;
  ExportInputs inputs = build_export_inputs(clip, options, range.start, range.length);
  // The layout's chains start the graph, and its label is the picture that every later stage
  // builds on.
  plan.layout = build_layout_filter(clip, options, inputs.camera_input);
  std::vector<std::string> chains = plan.layout.chains;
  std::string picture = plan.layout.label;
  if (subtitles) {
    // subs.ass and the fonts are relative names resolved in FFmpeg's working folder. export_clip
    // passes the subtitle folder to run_ffmpeg for this.
    chains.push_back(picture + "subtitles=subs.ass:fontsdir=.[vsub]");
    picture = "[vsub]";
  }

  // The source's own sound: with several tracks, stream 0 is their premix
  // and track i is stream i + 1.
  std::string sound;
  const json& tracks = member(clip, "tracks");
  const json& volumes = member(options, "volumes");
  auto volume_of = [&](std::size_t i) {
    // A volume beyond the array, or one that is not finite, falls back to 1.0, so a short list
    // leaves the remaining tracks at full level.
    if (!volumes.is_array() || i >= volumes.size()) return 1.0;
    double v = json_as_f64(volumes[i], 1.0);
    return std::isfinite(v) ? v : 1.0;
  };
  if (!member_true(options, "mute") && text_member(clip, "type") == "video") {
    // With two or more tracks, each one is read as stream i + 1, skipping the premix at 0, and
    // gets its own volume. The unnormalized amix keeps the set levels, and no probe result is
    // needed here.
    if (tracks.is_array() && tracks.size() >= 2) {
      std::string labels;
      for (std::size_t i = 0; i < tracks.size(); ++i) {
        chains.push_back(fmt::format("[0:a:{}]volume={}[t{}]", i + 1, filter_number2(volume_of(i)), i));
        labels += fmt::format("[t{}]", i);
      }
      chains.push_back(
          fmt::format("{}amix=inputs={}:normalize=0:dropout_transition=0[aout]", labels, tracks.size()));
      sound = "[aout]";
    } else if (source_audio) {
      chains.push_back(fmt::format("[0:a:0]volume={}[aout]", filter_number2(volume_of(0))));
      sound = "[aout]";
    }
  }

  // Sound effects, each its own input after the clip (and camera).
  int input_count = inputs.camera_input >= 0 ? 2 : 1;
  std::vector<std::string> sound_inputs;
  std::string mix = sound;
  // Counts the streams in mix: the source sound if there is one, plus one per sound effect.
  int mixed = sound.empty() ? 0 : 1;
  std::size_t cursor = 0;
  const json& sounds = member(options, "sounds");
  for (int n = 0;; ++n) {
    std::optional<ResolvedSound> fx = resolve_sound_effect(sounds, cursor, range.start, range.length, sfx);
    if (!fx) break;
    sound_inputs.insert(sound_inputs.end(), {"-i", fx->file.string()});
    long ms = std::lround(fx->offset * 1000.0);
    // Each effect is brought to 48 kHz stereo and delayed by its offset on both channels. Example:
    // offset 4.5 gives adelay=4500|4500.
    chains.push_back(fmt::format("[{}:a:0]aresample=48000,aformat=channel_layouts=stereo,adelay={}|{},volume={}[sx{}]",
                                 input_count + n, ms, ms, filter_number2(fx->volume), n));
    mix += fmt::format("[sx{}]", n);
    ++mixed;
  }
  // Two or more streams are mixed with duration=longest. A single effect without source sound
  // passes through anull to get a label, and source sound alone stays as it is.
  if (mixed > 1 && mix != sound) {
    chains.push_back(fmt::format("{}amix=inputs={}:normalize=0:duration=longest[afx]", mix, mixed));
    sound = "[afx]";
  } else if (mixed == 1 && sound.empty()) {
    chains.push_back(mix + "anull[afx]");
    sound = "[afx]";
  }

  picture = encoder_video_label(chains, picture, encoder_output);
  std::string graph;
  for (const auto& c : chains) graph += (graph.empty() ? "" : ";") + c;
  std::vector<std::string>& a = plan.args;
  // The device arguments come first, then the clip and camera inputs, then the sound inputs,
  // matching the input numbers used in the graph.
  a = encoder_output.device;
  a.insert(a.end(), inputs.args.begin(), inputs.args.end());
  a.insert(a.end(), sound_inputs.begin(), sound_inputs.end());
  a.insert(a.end(), {"-filter_complex", graph, "-map", picture});
  if (!sound.empty()) {
    a.insert(a.end(), {"-map", sound, "-c:a", "aac", "-b:a", "192k"});
    plan.has_audio = true;
  } else {
    a.push_back("-an");
  }
  a.insert(a.end(), encoder_output.output.begin(), encoder_output.output.end());
  // -t cuts the output at the range length, since a delayed effect or a longest-duration mix can
  // run past it.
  a.insert(a.end(), {"-t", seconds3(range.length), "-movflags", "+faststart", output.string()});
  return plan;
}

Result<ExportResult> export_clip(ClipLibrary& lib, const std::string& id, json options,
                                 std::function<void(double)> progress) {
  std::optional<json> found = get_clip(lib, id);
  if (!found) return Err{std::string("Clip niet gevonden")};
  const json& clip = *found;
  // A non-object options becomes an empty object, so camAspect can be stored in it below.
  if (!options.is_object()) options = json::object();
  const ExportRange range = export_range(clip, options);
  const RenderEncoder encoder = render_encoder(lib.settings->get_string("encoder"));
  if (member_true(clip, "camera")) {
    double aspect = camera_aspect(clip);
    // The camera aspect is passed on to build_layout_filter through options; a non-finite aspect
    // is stored as null.
    options["camAspect"] = std::isfinite(aspect) ? json(aspect) : json();
  }
  const bool vertical = member_true(options, "vertical");
  const std::uint32_t kbps = export_bitrate(clip, vertical);
  const VideoEncoderArgs encoder_output = encoder.output_args(kbps);

  // The picture size decides the text sizes, so the layout comes first.
  ExportInputs inputs = build_export_inputs(clip, options, range.start, range.length);
  LayoutFilter layout = build_layout_filter(clip, options, inputs.camera_input);
  std::optional<fs::path> ass_folder;
  if (export_has_texts(options)) {
    // The texts are written for the layout's picture size. A failure ends the export before FFmpeg
    // runs.
    auto made = write_ass_folder(options, range.start, range.length, layout.width, layout.height);
    if (!made) return Err{made.error()};
    ass_folder = *made;
  }
  const json& tracks = member(clip, "tracks");
  bool source_audio = false;
  // The audio probe runs only for unmuted video with fewer than two tracks; multi-track clips map
  // their tracks directly.
  if (!member_true(options, "mute") && text_member(clip, "type") == "video" &&
      !(tracks.is_array() && tracks.size() >= 2)) {
    source_audio = probe_media(fs::path(text_member(clip, "path"))).has_audio;
  }

  std::error_code ec;
  const fs::path save = fs::absolute(save_dir(lib), ec);
  fs::path final_path = export_output_path(save, clip, options);
  // FFmpeg writes under a name the scan passes over; the file takes its
  // real name only once both passes are done.
  const fs::path partial = save / (path_to_string(final_path.stem()) + "." + random_id(4) + ".part.mp4");
  ExportPlan plan = build_export_plan(clip, options, range, source_audio, ass_folder.has_value(), encoder_output,
                                      partial, sfx_dir());
  auto ran = run_ffmpeg(plan.args, export_timeout(clip, range.length),
                        progress ? FfProgress(clamp_progress(progress, range.length)) : FfProgress(), ass_folder);
  // The subtitle folder is removed before the run's outcome is checked, so it is gone in both
  // cases.
  if (ass_folder) fs::remove_all(*ass_folder, ec);
  if (!ran) {
    fs::remove(partial, ec);
    return Err{ran.error()};
  }

  ExportResult result;
  const json& effects = member(options, "effects");
  if (effects.is_array() && !effects.empty()) {
    // An effects failure is logged and returned in the result but does not fail the export, and
    // the partial file keeps the first pass's output.
    auto fx = render_effects(partial, effects, range.start, range.length, encoder_output);
    if (!fx) {
      log_warn("Effecten toepassen mislukt: {}", error_head(fx.error()));
      result.effects_error = fx.error();
    }
  }

  // Another export may have taken the name meanwhile: never replace it.
  while (!rename_no_replace(partial, final_path)) {
    // Only EEXIST means the name was taken, in which case a fresh name is chosen and the rename
    // retried. The message is read before remove, which could change errno.
    if (errno != EEXIST) {
      std::string why = std::generic_category().message(errno);
      fs::remove(partial, ec);
      return Err{why};
    }
    final_path = export_output_path(save, clip, options);
  }

  NewClipOptions opts;
  opts.kind = "edit";
  opts.title = path_to_string(final_path.stem());
  if (member(clip, "game").is_string()) opts.game = member(clip, "game").get<std::string>();
  opts.parent = id;
  // The record takes the renamed file with kind edit, the file stem as title, the source's game,
  // and the source id as parent.
  auto added = add_clip_record(lib, final_path, opts);
  if (!added) return Err{added.error()};
  result.view = *added;
  return result;
}

}  // namespace vorlek
