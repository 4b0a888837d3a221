// Checks on sound and media files for the recording tests: tones in raw PCM,
// and what ffprobe says about a file's streams, packets and frames.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/json.h"

namespace vorlek::test {

// Share of the energy of the left channel of s16le stereo PCM that lies at
// `hz` (Goertzel over windowed 100 ms blocks), from 0 to 1; over all of `pcm`.
double tone_share(const std::string& pcm, double hz);

// Amplitude of the tone at `hz` in the left channel of s16le stereo PCM, as a
// share of full scale (Goertzel under a Hann window over all of `pcm`): a
// loud note stands out however much else is playing. For short stretches.
double tone_level(const std::string& pcm, double hz);

// Audio stream `index` of a file decoded to s16le stereo 48 kHz, from `from`
// seconds for `seconds` seconds (0: to the end).
std::string decode_audio(const std::filesystem::path& file, int index, double from = 0, double seconds = 0);

// ffprobe -show_streams -show_format as JSON (null when ffprobe fails).
json probe_streams(const std::filesystem::path& file);

// Presentation times (seconds) of the frames of a stream ("v:0", "a:1").
std::vector<double> frame_times(const std::filesystem::path& file, const std::string& stream);

// True when the first video packet is a key frame.
bool starts_on_key_frame(const std::filesystem::path& file);

// Start times (seconds) of the white flashes in the first video stream: a
// frame whose mean brightness is above 200 after one that is not (so never
// the first frame: a flash lit there began before the file). `crop`
// ("w:h:x:y", FFmpeg's crop filter) limits the look to a part of the picture.
std::vector<double> flash_onsets(const std::filesystem::path& file, const std::string& crop = {});
// Start times (seconds) of the beeps in audio stream `index`: the first
// loud sample after at least 0.2 s of quiet.
std::vector<double> beep_onsets(const std::filesystem::path& file, int index);
// For each flash from `from` seconds on, the signed distance to its nearest
// beep (beep minus flash; a large number when there are no beeps). Flashes
// nearer the file's start are left out: a beep there has no quiet before it
// and cannot be told from the start of the sound.
std::vector<double> flash_to_beep_offsets(const std::vector<double>& flashes, const std::vector<double>& beeps,
                                          double from);
// The largest step between neighbouring times (0 for fewer than two).
double largest_gap(const std::vector<double>& sorted_times);

}  // namespace vorlek::test
