/*
 * Joins two or more video clips into one MP4, with transitions, optional looped background music
 * and a thumbnail written by the same FFmpeg run. render_montage looks up and probes the clips in
 * parallel, picks a free output name and passes everything to build_montage_plan. The plan brings
 * every clip to one size, 60 fps and 48 kHz stereo, chains them with xfade and acrossfade or with
 * concat, and assembles the arguments and a timeout. The result is rendered to a partial name,
 * moved into place and added as a "montage" record whose length and size come from the plan.
 */
#include "edit/montage.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <utility>

#include "core/paths.h"
#include "core/store.h"
#include "core/sys.h"
#include "edit/export_filter.h"
#include "edit/output_file.h"
#include "library/media.h"
#include "media/ff.h"

namespace vorlek {
namespace fs = std::filesystem;

namespace {

// Every clip is resampled to this rate so xfade and concat see matching frame rates.
constexpr int kFps = 60;

std::string s3(double v) { return fmt::format("{:.3f}", v); }
std::string s2(double v) { return fmt::format("{:.2f}", v); }

std::string text_of(const json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

struct Range {
  double start = 0;
  double end = 0;
};

// Trims come as {id: [from, to]}; missing or non-finite values keep the clip's bounds. The range
// is held to at least 0.5 s inside the clip: with duration 10, [9.8, 9.9] gives 9.5 to 10 and [2,
// 1] gives 2 to 2.5.
Range clip_range(const MontageClip& clip, const json& trims) {
  const double dur = clip.duration;
  double from = 0, to = dur;
  if (trims.is_object()) {
    auto it = trims.find(clip.id);
    if (it != trims.end() && it->is_array()) {
      if (it->size() > 0) from = json_as_f64((*it)[0], 0);
      if (it->size() > 1) to = json_as_f64((*it)[1], dur);
      if (!std::isfinite(from)) from = 0;
      if (!std::isfinite(to)) to = dur;
    }
  }
  // A clip shorter than half a second has no valid trimmed range: it is
  // used whole.
  if (dur < 0.5) return {0, dur};
  // The early return above guarantees r.start + 0.5 <= dur, which std::clamp requires of its
  // bounds.
  Range r;
  r.start = std::min(std::max(dur - 0.5, 0.0), std::max(from, 0.0));
  r.end = std::clamp(to, r.start + 0.5, dur);
  return r;
}

}  // namespace

// An empty result means no transition and selects concat in the plan; a missing or unknown value
// gives "fade".
std::string montage_transition(const json& transition) {
  if (!transition.is_string()) return "fade";
  const std::string& t = transition.get_ref<const std::string&>();
  if (t == "none") return "";
  if (t == "black") return "fadeblack";
  if (t == "wipe") return "wiperight";
  if (t == "slide") return "slideleft";
  if (t == "zoom") return "zoomin";
  return "fade";
}

MontagePlan build_montage_plan(const std::vector<MontageClip>& clips, const json& options,
                               const std::function<VideoEncoderArgs(std::uint32_t)>& encoder_output,
                               const std::optional<fs::path>& music, const fs::path& output,
                               const std::optional<fs::path>& thumb) {
  MontagePlan plan;
  const bool vertical = member_true(options, "vertical");
  if (vertical) {
    plan.width = 1080;
    plan.height = 1920;
  } else {
    std::uint32_t h0 = 0;
    // A height of 0 counts as 1080; the tallest clip, held to 480..1440, sets a 16:9 frame with an
    // even width: 1080 gives 1920, 720 gives 1280.
    for (const auto& c : clips) h0 = std::max(h0, c.height == 0 ? 1080u : c.height);
    plan.height = static_cast<int>(std::clamp<std::uint32_t>(h0, 480, 1440));
    plan.width = 2 * static_cast<int>(std::round(8.0 * plan.height / 9.0));
  }
  const std::string xfade = montage_transition(options.is_object() ? options.value("transition", json()) : json());
  // T is 0 only without a transition, which selects the concat path below; otherwise 0.2 to 2 s,
  // 0.6 by default.
  const double T = xfade.empty() ? 0.0 : std::clamp(member_number(options, "transitionSeconds", 0.6), 0.2, 2.0);
  const json trims = options.is_object() ? options.value("trims", json()) : json();

  std::vector<std::string> inputs;
  std::vector<std::string> chains;
  std::vector<double> lens;
  // Vertical crops the centre to 9:16 at an even width and then scales; wide scales to fit and
  // pads the rest evenly on both sides.
  const std::string fit =
      vertical ? fmt::format("crop=trunc(ih*9/16/2)*2:ih,scale={}:{}:flags=lanczos", plan.width, plan.height)
               : fmt::format("scale={}:{}:force_original_aspect_ratio=decrease:flags=lanczos,pad={}:{}:(ow-iw)/2:(oh-ih)/2",
                             plan.width, plan.height, plan.width, plan.height);
  for (std::size_t i = 0; i < clips.size(); ++i) {
    const MontageClip& c = clips[i];
    const Range r = clip_range(c, trims);
    const double len = r.end - r.start;
    lens.push_back(len);
    // Seek options are added only when the range differs from the whole clip by more than 10 ms.
    if (r.start > 0.01 || r.end < c.duration - 0.01) inputs.insert(inputs.end(), {"-ss", s3(r.start), "-to", s3(r.end)});
    inputs.insert(inputs.end(), {"-i", c.path});
    chains.push_back(
        fmt::format("[{}:v:0]{},fps={},setsar=1,format=yuv420p,settb=AVTB,setpts=PTS-STARTPTS[v{}]", i, fit, kFps, i));
    if (c.has_audio) {
      chains.push_back(
          fmt::format("[{}:a:0]aresample=48000,aformat=channel_layouts=stereo,asetpts=PTS-STARTPTS[a{}]", i, i));
    } else {
      // A clip without sound gets silence of its trimmed length, so every clip has an [aN] to
      // join.
      chains.push_back(fmt::format("anullsrc=r=48000:cl=stereo,atrim=0:{}[a{}]", s3(len), i));
    }
  }
  const std::size_t n = clips.size();
  double sum = 0;
  for (double l : lens) sum += l;
  // Each transition overlaps two clips by T: three 5 s clips with T 0.6 give 15 - 2 * 0.6 = 13.8
  // s.
  plan.total = sum - static_cast<double>(n > 0 ? n - 1 : 0) * T;

  std::string video, audio;
  if (T > 0) {
    double offset = 0;
    std::string pv = "[v0]", pa = "[a0]";
    for (std::size_t k = 1; k < n; ++k) {
      // The offset is where clip k starts fading in on the joined timeline: for 5 s clips and T
      // 0.6, 4.4 and then 8.8.
      offset += lens[k - 1] - T;
      chains.push_back(fmt::format("{}[v{}]xfade=transition={}:duration={}:offset={}[vx{}]", pv, k, xfade, s2(T),
                                   s3(offset), k));
      chains.push_back(fmt::format("{}[a{}]acrossfade=d={}[ax{}]", pa, k, s2(T), k));
      pv = fmt::format("[vx{}]", k);
      pa = fmt::format("[ax{}]", k);
    }
    video = pv;
    audio = pa;
  } else {
    std::string labels;
    for (std::size_t i = 0; i < n; ++i) labels += fmt::format("[v{}][a{}]", i, i);
    // concat expects each segment's video and audio labels side by side, [v0][a0][v1][a1], in clip
    // order.
    chains.push_back(fmt::format("{}concat=n={}:v=1:a=1[vc][ac]", labels, n));
    video = "[vc]";
    audio = "[ac]";
  }

  std::vector<std::string> music_input;
  if (music) {
    // The music is input n, after the clip inputs; -stream_loop -1 repeats it, atrim cuts it to
    // the montage length and afade fades it over the final 2 s.
    music_input = {"-stream_loop", "-1", "-i", music->string()};
    const double fade = std::max(plan.total - 2.0, 0.0);
    const double mv = std::clamp(member_number(options, "musicVolume", 0.35), 0.0, 1.5);
    chains.push_back(fmt::format("[{}:a:0]aresample=48000,aformat=channel_layouts=stereo,atrim=0:{},afade=t=out:st={}:d=2,"
                                 "volume={}[mus]",
                                 n, s3(plan.total), s3(fade), s2(mv)));
    chains.push_back(fmt::format("{}volume={}[gam]", audio, s2(member_true(options, "muteClips") ? 0.0 : 1.0)));
    // normalize=0 keeps both volumes as set, and duration=first ends the mix with the clip audio.
    chains.push_back("[gam][mus]amix=inputs=2:normalize=0:duration=first[am]");
    audio = "[am]";
  }

  std::optional<ThumbnailBranch> branch;
  if (thumb) {
    // The thumbnail is taken at thumbnail_seek of the total length, and the main picture continues
    // as [vmain].
    branch = thumbnail_branch(video, "[vmain]", thumbnail_seek(plan.total), *thumb);
    chains.push_back(branch->graph);
    video = "[vmain]";
  }

  plan.kbps = vertical ? 12000u
                       : static_cast<std::uint32_t>(std::round(12000.0 * std::pow(plan.height / 1080.0, 1.6)));
  const VideoEncoderArgs enc = encoder_output ? encoder_output(plan.kbps) : VideoEncoderArgs{};
  video = encoder_video_label(chains, video, enc);
  std::string graph;
  for (const auto& c : chains) graph += (graph.empty() ? "" : ";") + c;

  auto& a = plan.args;
  // The encoder's device arguments come first because FFmpeg applies options before an -i to that
  // input.
  a = enc.device;
  a.insert(a.end(), inputs.begin(), inputs.end());
  a.insert(a.end(), music_input.begin(), music_input.end());
  a.insert(a.end(), {"-filter_complex", graph, "-map", video, "-map", audio});
  a.insert(a.end(), enc.output.begin(), enc.output.end());
  a.insert(a.end(), {"-c:a", "aac", "-b:a", "192k", "-t", s3(plan.total), "-movflags", "+faststart", output.string()});
  // The thumbnail output goes after the main file, as a second output of the same run.
  if (branch) a.insert(a.end(), branch->output.begin(), branch->output.end());
  const double r = plan.height / 1080.0;
  // At least 300 s, else 20 s per output second, scaled by the square of height / 1080 when
  // taller: 60 s at 1440 gives 20 * 60 * 1.78, about 2134 s.
  const double secs = std::max(300.0, 20.0 * plan.total * std::max(1.0, r * r));
  plan.timeout = std::chrono::seconds(static_cast<std::int64_t>(std::ceil(std::min(secs, 1e9))));
  return plan;
}

std::string montage_name(const json& options) {
  const std::string title = text_of(options, "title");
  // A title of only spaces counts as none; a real title is used untrimmed.
  if (!trim_unicode_space(title).empty()) return title;
  return "Montage " + file_timestamp();
}

Result<json> render_montage(ClipLibrary& lib, const std::vector<std::string>& ids, const json& options,
                            const RenderEncoder& encoder, std::function<void(double)> progress) {
  std::vector<MontageClip> clips;
  std::optional<std::string> first_game;
  struct Kept {
    std::string id;
    json view;
    std::future<MediaProbe> probe;
  };
  std::vector<Kept> kept;
  for (const std::string& id : ids) {
    std::optional<json> view = get_clip(lib, id);
    // Unknown ids and clips not of type "video" are dropped; the two-clip minimum is checked on
    // what remains.
    if (!view || text_of(*view, "type") != "video") continue;
    // The clips are probed side by side: each probe is mostly FFmpeg's start.
    std::string path = text_of(*view, "path");
    kept.push_back(Kept{id, std::move(*view), std::async(std::launch::async, [path = std::move(path)] {
                          return probe_media(fs::path(path));
                        })});
  }
  for (Kept& k : kept) {
    const json& view = k.view;
    MontageClip c;
    c.id = k.id;
    c.path = text_of(view, "path");
    // get waits for this clip's probe; without a positive probed duration the view's "duration" is
    // used, then 5 s.
    const MediaProbe probe = k.probe.get();
    c.duration = probe.duration > 0 ? probe.duration : member_number(view, "duration", 5);
    const double h = member_number(view, "height", 0);
    // Heights outside what a uint32 holds, or not positive, become 0, which the plan treats as
    // 1080.
    c.height = h > 0 && h < 4294967296.0 ? static_cast<std::uint32_t>(h) : 0;
    c.has_audio = probe.has_audio;
    if (clips.empty()) {
      const json game = view.value("game", json());
      if (game.is_string()) first_game = game.get<std::string>();
    }
    clips.push_back(std::move(c));
  }
  if (clips.size() < 2) return Err{std::string("Kies minimaal 2 video-clips voor een montage.")};

  std::optional<fs::path> music;
  const std::string music_text = text_of(options, "music");
  std::error_code ec;
  // Music is used only when the path names an existing regular file; otherwise the montage keeps
  // the clip sound alone.
  if (!music_text.empty() && fs::is_regular_file(fs::path(music_text), ec)) music = fs::path(music_text);

  const fs::path save = fs::absolute(save_dir(lib), ec);
  const std::string name = montage_name(options);
  auto next_free = [&] { return unique_path(save, name, "mp4"); };
  const fs::path partial = partial_path_for(next_free());
  // The thumbnail comes from the same run, as a name the scan passes over.
  fs::path thumb = partial;
  // The thumbnail lies beside the partial file under the same stem, with .jpg.
  thumb.replace_extension(".jpg");
  MontagePlan plan = build_montage_plan(clips, options, encoder.output_args, music, partial, thumb);
  auto ran = run_ffmpeg(plan.args, plan.timeout,
                        progress ? FfProgress(clamp_progress(std::move(progress), plan.total)) : FfProgress());
  if (!ran) {
    fs::remove(partial, ec);
    fs::remove(thumb, ec);
    return Err{ran.error()};
  }
  auto placed = move_into_place(partial, next_free(), next_free);
  if (!placed) {
    fs::remove(thumb, ec);
    return Err{placed.error()};
  }

  NewClipOptions opts;
  opts.kind = "montage";
  opts.title = name;
  opts.game = first_game;
  // Its length and size are the plan's; the sound is always there (silence
  // for clips without any).
  opts.media = MediaProbe{plan.total, static_cast<std::uint32_t>(plan.width), static_cast<std::uint32_t>(plan.height),
                          true};
  // The thumbnail is passed only when the run actually wrote it, and the JPEG is removed after the
  // record call whether or not that succeeded.
  if (fs::is_regular_file(thumb, ec)) opts.thumbnail = thumb;
  auto added = add_clip_record(lib, *placed, opts);
  fs::remove(thumb, ec);
  return added;
}

}  // namespace vorlek
