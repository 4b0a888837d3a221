/*
 * Builds and runs the second FFmpeg pass of an export, turning a JSON array of zoom, sticker,
 * slow-motion and music effects into filter chains. Two running labels connect the chains, one for
 * the picture and one for the sound. build_effects_plan handles the kinds in a fixed order: zooms,
 * then stickers, then the first slow section, then the first usable music. Each stage reads the
 * label the previous stage left, and extra inputs are numbered in the order they are appended.
 * render_effects probes the clip, writes to the path from effects_temp_path, and renames that file
 * over the clip only after FFmpeg succeeds.
 */
#include "edit/effects.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <system_error>

#include "edit/export_filter.h"

namespace vorlek {
namespace fs = std::filesystem;

namespace {

// Yields the effect's "type" string, or empty for a non-object or for a missing or non-string
// type, so callers can compare kinds without checking the shape first.
std::string type_of(const json& effect) {
  if (!effect.is_object()) return {};
  auto it = effect.find("type");
  return it != effect.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The effect's "path" as an absolute file name when it names an existing
// file (absolute, so FFmpeg never reads it as a protocol or an option).
std::optional<fs::path> existing_file(const json& effect) {
  if (!effect.is_object()) return std::nullopt;
  auto it = effect.find("path");
  if (it == effect.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(it->get<std::string>()), ec);
  // An error from absolute() or from the status check rejects the entry, and so does a directory
  // or any other non-regular file.
  if (ec || !fs::is_regular_file(p, ec)) return std::nullopt;
  return p;
}

}  // namespace

// Example: start 10, length 30 and an effect at 12 with len 20 give a = 2, with d clamped to 10,
// so the span is (2, 12). An effect at 45 gives a = 30 and end min(32, 30) = 30, which is an empty
// span that callers skip. max(length, 0) keeps the clamp's upper bound from falling below its
// lower bound.
std::pair<double, double> effect_span(double start, double length, const json& effect) {
  double a = std::clamp(member_number(effect, "at", 0) - start, 0.0, std::max(length, 0.0));
  double d = std::clamp(member_number(effect, "len", 2), 0.5, 10.0);
  return {a, std::min(a + d, length)};
}

// The index moves past every entry examined, including the one returned, so the next call resumes
// after it. The matching entry is returned as a copy.
std::optional<json> sticker_source(const json& effects, std::size_t& index) {
  if (!effects.is_array()) return std::nullopt;
  while (index < effects.size()) {
    const json& e = effects[index++];
    if (type_of(e) == "sticker" && existing_file(e)) return e;
  }
  return std::nullopt;
}

// Leaves args empty when effects is not an array or no effect yields a chain. output_seconds stays
// at length unless a slow section stretches it.
EffectsPlan build_effects_plan(const fs::path& clip, const MediaProbe& probe, const json& effects, double start,
                               double length, const VideoEncoderArgs& encoder_output,
                               const fs::path& output) {
  EffectsPlan plan;
  plan.output_seconds = length;
  if (!effects.is_array()) return plan;
  // Dimensions below 3 become 2, so the zoompan size never uses 0 or 1.
  const std::uint32_t W = probe.width < 3 ? 2 : probe.width;
  const std::uint32_t H = probe.height < 3 ? 2 : probe.height;
  constexpr int kFps = 30;

  std::vector<std::string> chains;
  std::vector<std::string> inputs;
  int extra_inputs = 0;
  // Holds the label of the latest video stage: each block below appends a chain that reads it,
  // then replaces it with that chain's output label.
  std::string picture = "[0:v]";

  // Zooms, nested so that where two overlap the larger factor wins.
  std::string zoom = "1";
  bool any_zoom = false;
  for (const json& e : effects) {
    if (type_of(e) != "zoom") continue;
    auto [a, b] = effect_span(start, length, e);
    if (!(a < b)) continue;
    double f = std::clamp(member_number(e, "factor", 1.5), 1.1, 3.0);
    // Each zoom wraps the previous expression in max(). It ramps from 1 to f over the 0.25 s after
    // a and back over the 0.25 s before b, with it as the input time. Example: f 2, a 1, b 3 gives
    // 1.5 at it = 1.125 and 2 from 1.25 to 2.75.
    zoom = fmt::format("max({},1+({}-1)*clip(min((it-{})/0.25,({}-it)/0.25),0,1))", zoom, filter_number(f),
                       filter_number(a), filter_number(b));
    any_zoom = true;
  }
  if (any_zoom) {
    // Because zoompan uses d=1, it emits one frame per input frame, so fps fixes the rate at 30
    // first. The x and y expressions keep the zoom centred, and s keeps the probed size.
    chains.push_back(fmt::format(
        "{}fps={},zoompan=z='{}':x='iw/2-(iw/zoom/2)':y='ih/2-(ih/zoom/2)':d=1:s={}x{}:fps={}[vz]", picture, kFps,
        zoom, W, H, kFps));
    picture = "[vz]";
  }

  // Stickers, each its own input, shown between a and b.
  std::size_t cursor = 0;
  // k only numbers the sticker labels. Input numbers come from extra_inputs, which the music block
  // shares, so the inputs match the order they are appended.
  for (int k = 0;; ++k) {
    std::optional<json> e = sticker_source(effects, cursor);
    if (!e) break;
    auto [a, b] = effect_span(start, length, *e);
    // A sticker with an empty span is skipped before it takes an input number, so no unused -i is
    // added.
    if (a >= b) continue;
    int input = 1 + extra_inputs++;
    inputs.insert(inputs.end(), {"-i", existing_file(*e)->string()});
    // The sticker height is size (default 0.28, clamped to 0.1..0.6) times the picture height, and
    // the margin is 5% of that height. At H 1080 this gives 302 and 54 pixels.
    long sh = std::lround(std::clamp(member_number(*e, "size", 0.28), 0.1, 0.6) * H);
    long m = std::lround(0.05 * H);
    const json& pos_v = (*e).contains("pos") ? (*e)["pos"] : json();
    std::string pos = pos_v.is_string() ? pos_v.get<std::string>() : std::string();
    // Any pos other than the four corners, including none, centres the sticker. Inside overlay, W
    // and H are the main picture and w and h are the sticker.
    std::string x = "(W-w)/2", y = "(H-h)/2";
    if (pos == "tl") {
      x = std::to_string(m), y = std::to_string(m);
    } else if (pos == "tr") {
      x = fmt::format("W-w-{}", m), y = std::to_string(m);
    } else if (pos == "bl") {
      x = std::to_string(m), y = fmt::format("H-h-{}", m);
    } else if (pos == "br") {
      x = fmt::format("W-w-{}", m), y = fmt::format("H-h-{}", m);
    }
    // scale=-1 keeps the sticker's aspect ratio at the chosen height, and rgba keeps its alpha for
    // the overlay.
    chains.push_back(fmt::format("[{}:v]format=rgba,scale=-1:{}[st{}]", input, sh, k));
    // enable restricts the overlay to the span in output seconds, written with two decimals.
    chains.push_back(fmt::format("{}[st{}]overlay=x={}:y={}:enable='between(t,{},{})'[vst{}]", picture, k, x, y,
                                 filter_number2(a), filter_number2(b), k));
    picture = fmt::format("[vst{}]", k);
  }

  // An empty label means the clip has no sound, and the blocks below test this to decide whether
  // to mix.
  std::string sound = probe.has_audio ? "[0:a]" : "";

  // Slow motion: the first one only.
  for (const json& e : effects) {
    if (type_of(e) != "slow") continue;
    auto [a, b] = effect_span(start, length, e);
    double s = std::clamp(member_number(e, "speed", 0.5), 0.5, 0.9);
    // Only spans longer than 0.2 s are slowed. The break still ends the loop at the first slow
    // entry, even when its span is too short.
    if (b - a > 0.2) {
      const std::string A = filter_number(a), B = filter_number(b), S = filter_number(s);
      // The picture is split into the parts before, during and after the span. Dividing the middle
      // part's timestamps by the speed makes 0.5 play it over twice the time, and concat joins the
      // three parts.
      chains.push_back(picture + "split=3[v0][v1][v2]");
      chains.push_back(fmt::format("[v0]trim=0:{},setpts=PTS-STARTPTS[w0]", A));
      chains.push_back(fmt::format("[v1]trim={}:{},setpts=(PTS-STARTPTS)/{}[w1]", A, B, S));
      chains.push_back(fmt::format("[v2]trim={},setpts=PTS-STARTPTS[w2]", B));
      if (!sound.empty()) {
        chains.push_back(sound + "asplit=3[a0][a1][a2]");
        chains.push_back(fmt::format("[a0]atrim=0:{},asetpts=PTS-STARTPTS[b0]", A));
        // atempo with the same factor stretches the middle sound to match the slowed picture, so
        // the parts joined by concat line up.
        chains.push_back(fmt::format("[a1]atrim={}:{},asetpts=PTS-STARTPTS,atempo={}[b1]", A, B, S));
        chains.push_back(fmt::format("[a2]atrim={},asetpts=PTS-STARTPTS[b2]", B));
        chains.push_back("[w0][b0][w1][b1][w2][b2]concat=n=3:v=1:a=1[vs][as]");
        sound = "[as]";
      } else {
        chains.push_back("[w0][w1][w2]concat=n=3:v=1:a=0[vs]");
      }
      picture = "[vs]";
      // Example: length 20 and span 4..8 at speed 0.5 add (2 - 1) × 4 = 4 s, for 24 s in total.
      // The music block trims to this value.
      plan.output_seconds = length + (1.0 / s - 1.0) * (b - a);
    }
    break;
  }

  // Music: the first usable one, looped, faded out at the end.
  for (const json& e : effects) {
    if (type_of(e) != "music") continue;
    std::optional<fs::path> file = existing_file(e);
    if (!file) continue;
    int input = 1 + extra_inputs++;
    // -stream_loop -1 repeats the music file without end, and atrim below cuts it to the output
    // length.
    inputs.insert(inputs.end(), {"-stream_loop", "-1", "-i", file->string()});
    double v = std::clamp(member_number(e, "volume", 0.35), 0.05, 1.0);
    double T = plan.output_seconds;
    // The fade starts 1.5 s before the end, or at 0 for outputs shorter than that. Example: T 24
    // gives st=22.50.
    double fade = std::max(T - 1.5, 0.0);
    chains.push_back(fmt::format("[{}:a]atrim=0:{},asetpts=PTS-STARTPTS,volume={},afade=t=out:st={}:d=1.5[mus]",
                                 input, filter_number2(T), filter_number2(v), filter_number2(fade)));
    // Without source sound, anull only gives the music the amx label. Otherwise amix with
    // duration=first ends with the clip's sound, and normalize=0 keeps each input's level.
    chains.push_back(sound.empty() ? std::string("[mus]anull[amx]")
                                   : sound + "[mus]amix=inputs=2:duration=first:normalize=0[amx]");
    sound = "[amx]";
    break;
  }

  // No effect produced a chain, so args stay empty and render_effects leaves the clip untouched.
  if (chains.empty()) return plan;

  picture = encoder_video_label(chains, picture, encoder_output);
  std::string graph;
  for (const auto& c : chains) graph += (graph.empty() ? "" : ";") + c;
  std::vector<std::string>& a = plan.args;
  // The encoder's device arguments come before every input. Then come the clip as input 0 and the
  // sticker and music inputs, in the order their numbers were assigned.
  a = encoder_output.device;
  a.insert(a.end(), {"-i", clip.string()});
  a.insert(a.end(), inputs.begin(), inputs.end());
  // A picture label that no chain replaced is mapped as the stream specifier 0:v, not as a graph
  // label.
  a.insert(a.end(), {"-filter_complex", graph, "-map", picture == "[0:v]" ? "0:v" : picture});
  // Sound that passed through no filter is copied without re-encoding. Filtered sound is encoded
  // as 192k AAC, and no sound at all drops audio with -an.
  if (sound == "[0:a]") {
    a.insert(a.end(), {"-map", "0:a", "-c:a", "copy"});
  } else if (!sound.empty()) {
    a.insert(a.end(), {"-map", sound, "-c:a", "aac", "-b:a", "192k"});
  } else {
    a.push_back("-an");
  }
  a.insert(a.end(), encoder_output.output.begin(), encoder_output.output.end());
  a.insert(a.end(), {"-movflags", "+faststart", output.string()});
  return plan;
}

fs::path effects_temp_path(const fs::path& clip) {
  fs::path p = clip;
  return p.replace_extension("fx.part.mp4");
}

Result<void> render_effects(const fs::path& clip, const json& effects, double start, double length,
                            const VideoEncoderArgs& encoder_output) {
  const fs::path tmp = effects_temp_path(clip);
  // The probe runs on the first pass's file, so the plan uses that file's size and audio.
  EffectsPlan plan = build_effects_plan(clip, probe_media(clip), effects, start, length, encoder_output, tmp);
  if (plan.args.empty()) return {};
  // The timeout is 20 s per second of length, with a floor of 180 s. Example: a 30 s range gets
  // 600 s.
  auto timeout = std::chrono::duration<double>(std::max(180.0, 20.0 * length));
  auto ran = run_ffmpeg(plan.args, std::chrono::duration_cast<std::chrono::nanoseconds>(timeout));
  std::error_code ec;
  if (!ran) {
    // On failure the partial file is removed; any error from the removal goes into ec and is
    // ignored.
    fs::remove(tmp, ec);
    return Err{ran.error()};
  }
  // The rename replaces the clip with the rendered file. If the rename fails, the temporary file
  // is removed and the clip keeps its first-pass content.
  fs::rename(tmp, clip, ec);
  if (ec) {
    std::error_code rm;
    fs::remove(tmp, rm);
    return Err{ec.message()};
  }
  return {};
}

}  // namespace vorlek
