// Subtitle generation: the spoken words of a range of a video clip as timed
// lines. Makes sure the speech helper and its model are there (the model is
// downloaded once), cuts the range's sound into a 16 kHz mono WAV in a
// private temporary folder, runs vorlek-whisper on it and turns its output
// lines into segments timed from the start of the clip.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/store.h"

namespace vorlek {

// Where the speech helper, the model and its sources are.
struct SpeechSetup {
  std::optional<std::filesystem::path> helper;  // none: not installed
  std::filesystem::path model;
  std::vector<std::string> model_urls;
  std::string model_sha256;
};
// The program's own: the helper beside the program, the model in the data
// folder, the public repository (or the setting `speechModelUrl`) and then
// "<serverUrl>/models/<name>".
SpeechSetup speech_setup(const SettingsStore& settings);

struct SpeechRange {
  double start = 0;
  double length = 0.5;
};
SpeechRange speech_range(const json& clip, const json& options);
// The options' `lang` when it is a text of 1 to 5 bytes, else "auto".
std::string speech_language(const json& options);
// Three quarters of the logical processors (4 when unknown), at least 2.
unsigned speech_threads(unsigned logical_processors);

// The segments of the helper's standard output, in order: lines that are
// JSON objects with a text `t` that is not empty after trimming and does not
// begin with "(" or "["; `s` and `e` (default 0) shifted by `range_start` and
// rounded to two decimals (null when not finite).
json parse_speech_lines(std::string_view output, double range_start);

// The error stream's last line that is not "progress N"; each progress line
// goes, as N / 100, to the callback in the progress slot at that moment.
// Reads until the end of `fd` and closes it.
std::string read_speech_progress(int fd);

// The process-wide progress slot: on installs the "text" progress emitter,
// off empties it.
void subtitles_ipc_result(bool on);
// Installs any callback (none empties the slot).
void set_subtitle_progress(std::function<void(double)> callback);

// The segments of the range, or the error text for the page. `clip` is the
// ClipView ("path", "duration").
Result<json> generate_subtitles(const json& clip, const json& options, const SpeechSetup& setup);

}  // namespace vorlek
