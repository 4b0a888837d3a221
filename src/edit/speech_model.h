// The speech model of subtitle generation: found by its size in the data
// folder, else downloaded once. A download streams into "<name>.part",
// resumes a cut transfer from what arrived, and is renamed over the model
// only when it is long enough and its SHA-256 is the pinned one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/result.h"

namespace vorlek {

inline constexpr const char* kSpeechModelName = "ggml-small-q5_1.bin";
// A model counts as present only when larger than this; a download needs at least this many bytes.
inline constexpr std::uint64_t kSpeechModelMinBytes = 157286400;
// Most bytes a download takes before it gives up (the model is about 190 MB).
inline constexpr std::uint64_t kSpeechModelMaxBytes = 1ull << 30;
// SHA-256 of the published model file.
inline constexpr const char* kSpeechModelSha256 = "ae85e4a935d7a567bd102fe55afc16bb595bdb618e11b2fc7591bc08120411bb";
// The public model repository, tried before the cloud service's copy.
inline constexpr const char* kSpeechModelPublicUrl =
    "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-small-q5_1.bin";

bool speech_model_present(const std::filesystem::path& model);
// The model's name with the extension "part".
std::filesystem::path speech_model_part_path(const std::filesystem::path& model);

// Only https, except plain http to this machine's loopback address (a
// setting pointing at a local server).
bool model_url_allowed(const std::string& url);

struct ModelDownload {
  std::vector<std::string> urls;  // tried in order until one succeeds
  std::string sha256;             // lower-case hex
  std::function<void(double)> progress;  // fractions, about one per percent; only with a known length
};

// Fetches the model to `model`; the error is the last source's failure text.
// One download at a time in the process; a model that became present while
// waiting counts as done.
Result<void> download_speech_model(const std::filesystem::path& model, const ModelDownload& download);

}  // namespace vorlek
