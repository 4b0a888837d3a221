// From buffer segments to the files the user keeps: joining segment copies
// into one Matroska file (concat demuxer, stream copy), finding the segment
// FFmpeg is writing now, and rendering the last N seconds of a joined file
// into the final MP4 (sound mixed into a first track, webcam optionally
// burnt in, index at the front).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "media/ff.h"
#include "recorder/recorder.h"

namespace vorlek {

// One entry of a concat list: "file '<path>'" with backslashes turned into
// slashes and each apostrophe written as '\''. With a duration, a
// "duration <seconds>" line follows: the segment's length from the buffer's
// segment list, so each file is placed where it was on the buffer's time
// line and the joined picture has no gap at the boundaries. Ends in a line
// feed.
std::string concat_list_line(const std::filesystem::path& path, std::optional<double> duration = std::nullopt);

// Joins the files of a concat list by stream copy ("-f concat -safe 0 -i
// LIST -map 0 -c copy OUT"); time-out max(0.5 x seconds, 300) s. With
// `frames`, the same run also writes the joined video's frame list there
// (FFmpeg's framecrc), for frame_aligned_start.
Result<void> join_clip_segments(const std::filesystem::path& list, const std::filesystem::path& output,
                                double seconds, const std::optional<std::filesystem::path>& frames = std::nullopt);
// The same for long recordings, with a fixed time-out of 1800 s.
Result<void> join_recording_segments(const std::filesystem::path& list, const std::filesystem::path& output);

// The segment FFmpeg is writing now: the one after the newest listed (modulo
// `wrap`), or seg0000.mkv before any is listed; none when that file is
// missing or older than the newest listed one (last round's leftover).
std::optional<std::filesystem::path> current_segment_path(const std::filesystem::path& dir, std::uint32_t wrap);

// The first `max_bytes` bytes of UTF-8 text, cut back to a character start.
std::string cut_at_char_boundary(std::string_view text, std::size_t max_bytes);

struct RenderResult {
  std::optional<std::filesystem::path> camera_file;  // "<clip stem>.cam.tmp.mkv"
  std::optional<json> camera_rect;                   // {"x","y","w","h"} of a baked camera
  bool camera_baked = false;
};

// What a render reads: a joined file, or the concat list of the segment
// copies themselves (one FFmpeg run from the copies to the clip). When the
// buffer mixed its sources (buffer_has_mix), audio stream 0 is that mix and
// track i is stream i + 1; a mix made at the volumes the clip asks for is
// copied, any other is made again from the tracks.
struct RenderSource {
  RenderSource() = default;
  explicit RenderSource(std::filesystem::path file) : path(std::move(file)) {}  // a joined file
  std::filesystem::path path;
  bool concat = false;
  std::size_t audio_first = 0;  // input audio stream of track 0
  bool mix_ready = false;       // audio stream 0 is the mix at the tracks' volumes
};

// A source made of the buffer's segments (a joined file, or with `concat`
// their concat list): `mixed` as the buffer had it when they were written,
// `started` its tracks then, `now` the tracks at the volumes the clip asks for.
RenderSource buffer_render_source(std::filesystem::path path, bool concat, bool mixed,
                                  const std::vector<AudioTrack>& started, const std::vector<AudioTrack>& now);

// Everything one render run depends on, so the argument list is a pure
// function of it.
struct RenderInputs {
  std::filesystem::path joined;
  bool concat = false;            // `joined` is a concat list
  std::size_t audio_first = 0;    // see RenderSource
  bool mix_ready = false;
  // The camera stream (0:v:1) copied into this file by the same run.
  std::optional<std::filesystem::path> camera_out;
  std::filesystem::path clip;
  std::optional<double> seconds;  // none: the whole joined file
  // Where the clip starts in the joined file (seconds from its start); none:
  // `seconds` before its end.
  std::optional<double> start;
  std::vector<AudioTrack> tracks;
  bool bake = false;              // camera burnt in (needs a camera stream 0:v:1)
  double camera_size = 0.22;      // setting cameraSize
  std::string camera_pos = "br";  // setting cameraPos
  std::uint32_t width = 1920;     // the buffer's video size
  std::uint32_t height = 1080;
  // The key overlay's filter ("[in]...[vk]") when one is drawn. A request
  // without a filter still re-encodes, through a null filter.
  bool key_overlay_requested = false;
  std::optional<std::string> key_overlay_filter;
  VideoEncoderArgs encoder_output;  // re-encode mode: encoder_render_args
  double length = 0;  // for the time-out when `seconds` is none: the joined file's duration
};

struct RenderPlan {
  std::vector<std::string> args;  // for run_ffmpeg (without -hide_banner -y)
  std::chrono::seconds timeout{0};
  std::optional<json> camera_rect;
  bool copy_mode = true;
};

RenderPlan render_clip_args(const RenderInputs& in);

// A clip's start on a video frame: the frame nearest to `seconds` before the
// end of the video, as a position in the joined file, from the framecrc text
// of its video (times relative to position `from`). MP4 keeps a copied clip's
// lead-in frames behind an edit list, and a start between two frames is read
// back by FFmpeg (the program's own editor included) as the next frame, a
// frame off the sound. None when the text holds no frames.
std::optional<double> frame_aligned_start(std::string_view framecrc, double from, double seconds);

// A piece of a clip: a segment copy and, when it is complete, its length
// from the buffer's segment list.
struct ClipPiece {
  std::filesystem::path path;
  std::optional<double> duration;
};

// The clip in one FFmpeg run from the copies: the concat list (every piece
// with its length, the one being written measured from its frames, so the
// list can be sought in), the clip's start on a video frame (the frame
// nearest to `seconds` before the end, as frame_aligned_start picks it from
// the joined file) and its length. The times are those FFmpeg's concat
// demuxer gives the frames, worked out from each piece's Matroska blocks
// (scan_segment). None when a piece needed for that cannot be read.
struct OnePassPlan {
  std::string list;
  double start = 0;   // seconds on the list's time line
  double length = 0;  // of the clip: at most `seconds`
};
std::optional<OnePassPlan> plan_one_pass(const std::vector<ClipPiece>& pieces, double seconds);

// Where a re-encoded clip gets its key overlay from: (running video label,
// the moment the clip ends, its length, the output height, camera baked at
// the bottom left) -> a filter chain ending in "[vk]", or none. Set-up
// installs the key overlay's; without one no overlay is drawn.
using KeyOverlayFilterSource = std::function<std::optional<std::string>(
    const std::string& label, std::chrono::steady_clock::time_point origin, double length, std::uint32_t height,
    bool top)>;
void set_key_overlay_filter_source(KeyOverlayFilterSource source);

// Renders a clip. `seconds` none takes the whole joined file; `camera_on`
// says the source has the webcam as its second video stream, which the same
// run copies into the camera file (a run that fails with it is tried again
// without it, and the clip goes without a camera file); `kbps` 0
// means 15000. `start` (frame_aligned_start) places the clip in the joined
// file; without it the clip is its last `seconds`. A render that fails with
// the camera burnt in is tried again without it. The key overlay request is
// read from rec.last_clip.
Result<RenderResult> render_clip(Recorder& rec, const RenderSource& source, const std::filesystem::path& clip,
                                 std::optional<double> seconds, const std::vector<AudioTrack>& tracks, bool camera_on,
                                 std::uint32_t width, std::uint32_t height, std::uint32_t kbps, bool no_bake,
                                 std::optional<double> start = std::nullopt);

}  // namespace vorlek
