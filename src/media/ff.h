// The FFmpeg runner: finding the program, one-shot runs with a time-out and
// progress, and reading a file's description. Every video job of the program
// goes through here except the long-running buffer process, which starts
// FFmpeg itself with `ffmpeg_path`.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace vorlek {

// The FFmpeg program: "ffmpeg" beside the program (see helper_bin_dir), else
// the bare name, which the process start looks up on PATH.
std::filesystem::path ffmpeg_path();

// Called on the runner's own thread with the media position in seconds.
using FfProgress = std::function<void(double seconds)>;

// Runs FFmpeg with "-hide_banner" "-y" before `args`, at below-normal
// priority, standard input and output on /dev/null. Blocks until FFmpeg ends
// or `timeout` (zero: none) has passed; a timed-out FFmpeg is killed and
// reaped in the background. Gives the collected standard error on exit code
// 0, else a Dutch error text. Writes nothing to the log.
Result<std::string> run_ffmpeg(const std::vector<std::string>& args,
                               std::chrono::nanoseconds timeout,
                               const FfProgress& progress = nullptr,
                               const std::optional<std::filesystem::path>& cwd = std::nullopt);

struct MediaProbe {
  double duration = 0;       // seconds; 0 when unknown
  std::uint32_t width = 0;   // first video stream; 0 when unknown
  std::uint32_t height = 0;
  bool has_audio = false;
};

// What FFmpeg says about a file ("-i path"). Never fails: what cannot be read
// stays 0 / false.
MediaProbe probe_media(const std::filesystem::path& path);
// The parsing half of probe_media, over FFmpeg's whole description text.
MediaProbe parse_media_description(std::string_view text);

// Owned texts from fixed literals, for argument lists.
std::vector<std::string> string_list(std::initializer_list<const char*> items);

// The video encoder's part of a re-encoding run: its output options, and
// for an encoder that takes its frames on the graphics card, the device
// (options before the first input) and the upload that ends the video chain
// ("format=nv12,hwupload"). Both are empty for an encoder that reads frames
// from memory.
struct VideoEncoderArgs {
  std::vector<std::string> output{};
  std::vector<std::string> device{};
  std::string upload{};
};
// The label the encoder reads: `label` itself, or, when the encoder uploads,
// the output of an upload chain from `label` appended to `chains`.
std::string encoder_video_label(std::vector<std::string>& chains, const std::string& label,
                                const VideoEncoderArgs& encoder);

// The first group of the next match in `it` (empty when that group took no
// part), or none when no match is left. Advances `it`.
std::optional<std::string> regex_first_capture(std::sregex_iterator& it);

// Thread body: reads a helper's standard error to its end and logs it once,
// trimmed, as "[audio:LABEL] text" at warn level. Output that is not valid
// UTF-8, or only white space, is not logged. Closes `fd`.
void log_child_stderr(std::string label, int fd);

// --- building blocks shared with the buffer's error reader -------------------

// Appends bytes read from a pipe to `out` as valid UTF-8. An incomplete
// sequence at the end of `bytes` is kept in `pending` for the next read, so a
// character split over two reads survives; pass `at_end` on the last call to
// turn what is left into U+FFFD.
void append_utf8_chunk(std::string& out, std::string& pending, std::string_view bytes, bool at_end);

// When `text` is longer than `limit` bytes, keeps its last `keep` bytes, the
// cut moved forward to the next character boundary.
void keep_text_tail(std::string& text, std::size_t limit, std::size_t keep);

// The last `n` characters (code points) of UTF-8 text; all of it when shorter.
std::string last_chars(std::string_view text, std::size_t n);

// Position in seconds of the last "time=H:M:S" report in `chunk`.
std::optional<double> last_progress_time(std::string_view chunk);

}  // namespace vorlek
