// The second pass of an export: zooms that ease in and out, stickers shown
// for a while, one slow-motion section and one background music track,
// rendered over the first pass's file. Times in the effects are seconds of
// the source clip; the export's range start turns them into output time.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "media/ff.h"

namespace vorlek {

// The effect's start and end in the output: at - start clamped to 0..length,
// len clamped to 0.5..10, the end capped at length.
std::pair<double, double> effect_span(double start, double length, const json& effect);

// Advances `index` over `effects` to the next sticker whose "path" names an
// existing file and returns it; none at the end.
std::optional<json> sticker_source(const json& effects, std::size_t& index);

struct EffectsPlan {
  std::vector<std::string> args;  // for run_ffmpeg; empty when nothing applies
  double output_seconds = 0;      // the length after slow motion
};

// The argument list of the pass over `clip` (described by `probe`) into
// `output`. `encoder_output` is the video encoder's part of the run.
EffectsPlan build_effects_plan(const std::filesystem::path& clip, const MediaProbe& probe, const json& effects,
                               double start, double length, const VideoEncoderArgs& encoder_output,
                               const std::filesystem::path& output);

// Where the pass writes before it replaces the clip: a name the library scan
// passes over ("X.mp4" -> "X.fx.part.mp4").
std::filesystem::path effects_temp_path(const std::filesystem::path& clip);

// Runs the pass and replaces `clip` with its result. Nothing applicable:
// success, the file untouched. On failure the clip stays as it was, the
// partial output is removed, and the error is FFmpeg's or the system's text.
Result<void> render_effects(const std::filesystem::path& clip, const json& effects, double start, double length,
                            const VideoEncoderArgs& encoder_output);

}  // namespace vorlek
