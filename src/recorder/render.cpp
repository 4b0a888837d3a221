/*
 * Turns copies of the buffer's segments into a finished clip by building FFmpeg argument lists and
 * running them. Concat list lines feed two paths. One joins the copies by stream copy and renders
 * from the joined file, starting at the frame frame_aligned_start finds in a framecrc list. The
 * other renders straight from the list, with plan_one_pass working out the start and length from
 * the segments' scanned blocks. render_clip_args is a pure function from RenderInputs to arguments
 * and time-out. render_clip fills those inputs from settings and rec.last_clip, then retries
 * without the bake or the camera file when a run fails. The key overlay source is a process-wide
 * function kept under its own mutex.
 */
#include "recorder/render.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "core/log.h"
#include "core/paths.h"
#include "core/store.h"
#include "library/media.h"
#include "media/ff.h"
#include "recorder/encoders.h"
#include "recorder/segments.h"

namespace vorlek {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Shortest text FFmpeg reads back as the same number: 30 for 30.0, 7.5.
std::string num(double v) { return fmt::format("{}", v); }

// Rounds to the nearest whole number and clamps to the uint32 range. For example, 211.2 gives 211
// and 4e10 gives 4294967295.
std::uint32_t round_u32(double v) {
  double r = std::round(v);  // halves away from zero
  // Zero, negatives and NaN all fail `r > 0`, so each of them maps to 0.
  if (!(r > 0)) return 0;
  if (r >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(r);
}

// Compares modification times: seconds first, then nanoseconds within the same second. Equal times
// count as not older. A failed stat on either file, such as a missing candidate, gives false, so
// that file is treated as older.
bool last_write_not_older(const fs::path& candidate, const fs::path& newest) {
  struct stat a {}, b{};
  if (::stat(candidate.c_str(), &a) != 0 || ::stat(newest.c_str(), &b) != 0) return false;
  if (a.st_mtim.tv_sec != b.st_mtim.tv_sec) return a.st_mtim.tv_sec > b.st_mtim.tv_sec;
  return a.st_mtim.tv_nsec >= b.st_mtim.tv_nsec;
}

}  // namespace

// Index max_bytes is valid here because the text is longer. The loop steps back over UTF-8
// continuation bytes (10xxxxxx) so the cut falls before a lead byte. For example, "aé" (61 C3 A9)
// with max 2 sees A9 at index 2, backs up to 1 and returns "a".
std::string cut_at_char_boundary(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::size_t n = max_bytes;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return std::string(text.substr(0, n));
}

std::string concat_list_line(const fs::path& path, std::optional<double> duration) {
  std::string text = path_to_string(path);
  // The concat demuxer is given forward slashes only, whatever separator the path used.
  std::replace(text.begin(), text.end(), '\\', '/');
  std::string quoted;
  for (char c : text) {
    if (c == '\'') {
      // Closes the quote, adds an escaped apostrophe and reopens it, so it's becomes 'it'\''s'
      // inside the file line.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  std::string line = "file '" + quoted + "'\n";
  // Six decimals keep microsecond precision, which matches the microsecond lengths plan_one_pass
  // passes in.
  if (duration) line += "duration " + fmt::format("{:.6f}", *duration) + "\n";
  return line;
}

namespace {

// `-safe 0` lets the list hold absolute paths. `-map 0` keeps every input stream (both video
// streams and all audio), and `-c copy` avoids re-encoding.
std::vector<std::string> join_args(const fs::path& list, const fs::path& output) {
  return {"-f", "concat", "-safe", "0", "-i", path_to_string(list), "-map", "0", "-c", "copy", path_to_string(output)};
}

}  // namespace

Result<void> join_clip_segments(const fs::path& list, const fs::path& output, double seconds,
                                const std::optional<fs::path>& frames) {
  // Half the clip's length, with a floor of 300 s. A 3600 s clip gets 1800 s; a 30 s clip gets 300
  // s.
  const auto timeout = std::chrono::duration<double>(std::max(0.5 * seconds, 300.0));
  std::vector<std::string> args = join_args(list, output);
  // A second output of the same run: only the first video stream, copied, written as framecrc
  // text.
  if (frames) args.insert(args.end(), {"-map", "0:v:0", "-c", "copy", "-f", "framecrc", path_to_string(*frames)});
  auto r = run_ffmpeg(args, std::chrono::duration_cast<std::chrono::nanoseconds>(timeout));
  if (!r) return Err{r.error()};
  return {};
}

Result<void> join_recording_segments(const fs::path& list, const fs::path& output) {
  auto r = run_ffmpeg(join_args(list, output), 1800s);
  if (!r) return Err{r.error()};
  return {};
}

// Used while the buffer runs to find the file it is writing now, which the segment list does not
// yet include.
std::optional<fs::path> current_segment_path(const fs::path& dir, std::uint32_t wrap) {
  const auto listed = list_buffer_segments(dir);
  if (listed.empty()) {
    fs::path first = dir / "seg0000.mkv";
    struct stat st {};
    if (::stat(first.c_str(), &st) == 0) return first;
    return std::nullopt;
  }
  const fs::path& newest = listed.back().path;
  // Strips every leading "seg" and one "+". The rest must be 1 to 10 digits, so "seg0041" leaves
  // "0041".
  std::string rest = newest.stem().string();
  while (rest.starts_with("seg")) rest.erase(0, 3);
  if (rest.starts_with("+")) rest.erase(0, 1);
  if (rest.empty() || rest.size() > 10 || rest.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const std::uint64_t number = std::stoull(rest);
  // Ten digits can exceed the uint32 range; such numbers give none.
  if (number > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  // With wrap 50, segment 41 gives seg0042.mkv and segment 49 gives seg0000.mkv. Wrap 0 is treated
  // as 1, so the result is always seg0000.mkv.
  const std::uint64_t modulo = wrap == 0 ? 1 : wrap;
  fs::path candidate = dir / fmt::format("seg{:04}.mkv", (number + 1) % modulo);
  // A candidate older than the newest listed segment is the previous round's file, not the one
  // being written.
  if (!last_write_not_older(candidate, newest)) return std::nullopt;
  return candidate;
}

RenderSource buffer_render_source(fs::path path, bool concat, bool mixed, const std::vector<AudioTrack>& started,
                                  const std::vector<AudioTrack>& now) {
  RenderSource src(std::move(path));
  src.concat = concat;
  // In a mixed buffer, audio stream 0 is the mix, so track 0 starts at stream 1.
  src.audio_first = mixed ? 1 : 0;
  // The mix is reusable only when the track count matches and each volume, paired by index, prints
  // the same with two decimals. For example, 0.801 and 0.799 both print 0.80.
  src.mix_ready = mixed && started.size() == now.size();
  for (std::size_t i = 0; src.mix_ready && i < now.size(); ++i) {
    // The mix filter takes the volume with two decimals.
    src.mix_ready = fmt::format("{:.2f}", started[i].volume) == fmt::format("{:.2f}", now[i].volume);
  }
  return src;
}

RenderPlan render_clip_args(const RenderInputs& in) {
  RenderPlan plan;
  // Stream copy unless a key overlay was requested or the camera is burnt in; either of those
  // forces a re-encode.
  plan.copy_mode = !in.key_overlay_requested && !in.bake;
  const bool copy = plan.copy_mode;
  auto& a = plan.args;
  // The encoder's input-side arguments come first, ahead of any seek and the input.
  if (!copy) a = in.encoder_output.device;
  // Both seeks sit before -i, so they are input options: -ss seeks to an absolute start, and
  // -sseof seeks to `seconds` before the end.
  if (in.start) {
    a.insert(a.end(), {"-ss", num(*in.start)});
  } else if (in.seconds) {
    a.insert(a.end(), {"-sseof", "-" + num(*in.seconds)});
  }
  if (in.concat) a.insert(a.end(), {"-f", "concat", "-safe", "0"});
  a.insert(a.end(), {"-i", path_to_string(in.joined)});

  std::vector<std::string> filters;
  std::string label = "[0:v:0]";
  if (!copy) {
    if (in.bake) {
      // Camera width is the cameraSize fraction of the width, rounded to an even number. Height
      // follows 16:9 and is also even. At 1920 wide and 0.22: 211.2 rounds to 211, so w=422;
      // 422/1.777…×0.5 = 118.7 rounds to 119, so h=238.
      const std::uint32_t w = 2 * round_u32(in.camera_size * in.width * 0.5);
      const std::uint32_t h = 2 * round_u32(w / 1.7777777777777777 * 0.5);
      const auto [x, y] = overlay_position(in.camera_pos);
      // The camera stream is resampled to 30 fps and scaled. eof_action=pass keeps the main
      // picture going if the camera stream ends first.
      filters.push_back(fmt::format("[0:v:1]fps=30,scale={}:{}[cam]", w, h));
      filters.push_back(fmt::format("{}[cam]overlay={}:{}:eof_action=pass[vc]", label, x, y));
      label = "[vc]";
      const std::string& p = in.camera_pos;
      // The stored rectangle has 24 px margins: a position ending in 'l' is on the left, and one
      // starting with 't' is at the top. For "br" at 1920×1080 with 422×238, that is x=1474,
      // y=818.
      const std::int64_t rx = !p.empty() && p.back() == 'l' ? 24 : std::int64_t(in.width) - w - 24;
      const std::int64_t ry = !p.empty() && p.front() == 't' ? 24 : std::int64_t(in.height) - h - 24;
      plan.camera_rect = json{{"x", rx}, {"y", ry}, {"w", w}, {"h", h}};
    }
    // The filter is added only when requested and the source produced one. Its output label is
    // taken to be [vk].
    if (in.key_overlay_requested && in.key_overlay_filter) {
      filters.push_back(*in.key_overlay_filter);
      label = "[vk]";
    }
    // A re-encode with no filters still needs a graph label to map, so a null filter provides
    // [vn].
    if (filters.empty()) {
      filters.push_back("[0:v:0]null[vn]");
      label = "[vn]";
    }
    // The label that gets mapped comes from encoder_video_label, given the graph built so far.
    label = encoder_video_label(filters, label, in.encoder_output);
  }

  const std::size_t n = in.tracks.size();
  const std::size_t first = in.audio_first;
  // The buffer's own mix is copied as it is.
  const bool copy_mix = copy && n >= 2 && in.mix_ready;
  // A single track in re-encode mode passes through anull so it can be mapped from the graph as
  // [c0].
  if (n == 1 && !copy) filters.push_back(fmt::format("[0:a:{}]anull[c0]", first));
  // Each track gets its volume. In re-encode mode, asplit keeps an untouched copy [cI] as its own
  // output track. amix with normalize=0 sums the tracks without scaling them down.
  if (n >= 2 && !copy_mix) {
    std::string pads;
    for (std::size_t i = 0; i < n; ++i) {
      const double vol = in.tracks[i].volume;
      if (copy) {
        filters.push_back(fmt::format("[0:a:{}]volume={:.2f}[a{}]", first + i, vol, i));
      } else {
        filters.push_back(fmt::format("[0:a:{}]asplit=2[m{}][c{}]", first + i, i, i));
        filters.push_back(fmt::format("[m{}]volume={:.2f}[a{}]", i, vol, i));
      }
      pads += fmt::format("[a{}]", i);
    }
    filters.push_back(fmt::format("{}amix=inputs={}:normalize=0:dropout_transition=0[mix]", pads, n));
  }
  if (!filters.empty()) {
    std::string graph;
    // Filter chains are joined with ';' into one -filter_complex graph.
    for (const auto& f : filters) graph += (graph.empty() ? "" : ";") + f;
    a.insert(a.end(), {"-filter_complex", graph});
  }
  a.insert(a.end(), {"-map", copy ? std::string("0:v:0") : label});
  if (copy) {
    a.insert(a.end(), {"-c:v", "copy"});
  } else {
    a.insert(a.end(), in.encoder_output.output.begin(), in.encoder_output.output.end());
  }

  // One track is mapped alone: copied, or encoded as AAC at 192k, and titled with its label.
  if (n == 1) {
    a.insert(a.end(), {"-map", copy ? fmt::format("0:a:{}", first) : "[c0]", "-c:a", copy ? "copy" : "aac",
                       "-metadata:s:a:0", "title=" + in.tracks[0].label});
    if (!copy) a.insert(a.end(), {"-b:a", "192k"});
  } else if (n >= 2) {
    a.insert(a.end(), {"-map", copy_mix ? "0:a:0" : "[mix]"});
    for (std::size_t i = 0; i < n; ++i) {
      // In copy mode, input stream first+i skips the buffer's own mix when audio_first is 1.
      a.insert(a.end(), {"-map", copy ? fmt::format("0:a:{}", first + i) : fmt::format("[c{}]", i)});
    }
    if (copy_mix) {
      a.insert(a.end(), {"-c:a:0", "copy"});
    } else {
      a.insert(a.end(), {"-c:a:0", "aac", "-b:a:0", "192k"});
    }
    a.insert(a.end(), {"-metadata:s:a:0", "title=Mix", "-disposition:a:0", "default"});
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t j = i + 1;
      a.insert(a.end(), {fmt::format("-c:a:{}", j), copy ? "copy" : "aac", fmt::format("-metadata:s:a:{}", j),
                         "title=" + in.tracks[i].label, fmt::format("-disposition:a:{}", j), "0"});
      if (!copy) a.insert(a.end(), {fmt::format("-b:a:{}", j), "160k"});
    }
  }

  double length = in.length;
  if (in.seconds) {
    // `-t` caps the output length, and that length also drives the time-out.
    a.insert(a.end(), {"-t", num(*in.seconds)});
    length = *in.seconds;
  }
  // Lengths at or below 1 s are raised to 1 s for the time-out.
  if (length <= 1.0) length = 1.0;
  // +faststart puts the index at the front of the MP4. Options after the clip path belong to the
  // second output, the camera file, which copies 0:v:1.
  a.insert(a.end(), {"-movflags", "+faststart", path_to_string(in.clip)});
  if (in.camera_out) a.insert(a.end(), {"-map", "0:v:1", "-c", "copy", path_to_string(*in.camera_out)});

  // Time-out grows with the square of height/1080, never below 1. A 30 s copy at 1080p gets 180 s.
  // A 30 s re-encode at 1440p gets 1.78×12×30 = 640 s.
  const double s = std::max(double(in.height) / 1080.0, 1.0);
  const double secs = copy ? std::min(s * s, 3.0) * std::max(0.4 * length, 180.0) : std::max(s * s * 12.0 * length, 120.0);
  plan.timeout = std::chrono::seconds(static_cast<std::int64_t>(std::ceil(secs)));
  return plan;
}

// Reads the "#tb 0: N/D" time base and the stream-0 lines "stream, dts, pts, duration". It finds
// the latest frame end, subtracts `seconds` and picks the frame whose pts is nearest, keeping the
// earlier frame on ties. With an end at 40.0 s and seconds 30, frames at 9.990 and 10.023 give
// 9.990, and the result is from + 9.990, never below 0.
std::optional<double> frame_aligned_start(std::string_view framecrc, double from, double seconds) {
  double tb = 0;
  struct Frame {
    double pts, end;
  };
  std::vector<Frame> frames;
  std::size_t pos = 0;
  while (pos < framecrc.size()) {
    std::size_t nl = framecrc.find('\n', pos);
    if (nl == std::string_view::npos) nl = framecrc.size();
    const std::string line(framecrc.substr(pos, nl - pos));
    pos = nl + 1;
    unsigned num_tb = 0, den_tb = 0;
    // A zero denominator is rejected, so the time base never divides by zero.
    if (std::sscanf(line.c_str(), "#tb 0: %u/%u", &num_tb, &den_tb) == 2 && den_tb > 0) {
      tb = double(num_tb) / den_tb;
      continue;
    }
    long long stream = 0, dts = 0, pts = 0, dur = 0;
    // Other header and comment lines carry no frames.
    if (line.empty() || line[0] == '#') continue;
    if (std::sscanf(line.c_str(), "%lld, %lld, %lld, %lld", &stream, &dts, &pts, &dur) == 4 && stream == 0) {
      frames.push_back({pts * tb, (pts + dur) * tb});
    }
  }
  // None when the text has no time base or no stream-0 frames.
  if (tb <= 0 || frames.empty()) return std::nullopt;
  double end = frames.front().end;
  for (const auto& f : frames) end = std::max(end, f.end);
  const double want = end - seconds;
  const Frame* best = &frames.front();
  for (const auto& f : frames) {
    if (std::abs(f.pts - want) < std::abs(best->pts - want)) best = &f;
  }
  return std::max(0.0, from + best->pts);
}

namespace {
// Guards g_key_overlay_source. Both the setter and render_clip copy the function under it, so the
// callback itself runs unlocked.
std::mutex g_key_overlay_mu;
KeyOverlayFilterSource g_key_overlay_source;

// Rounds half away from zero, as FFmpeg's rescaling does.
std::int64_t round_div(std::int64_t num, std::int64_t den) {
  // Assumes den > 0. round_div(7,2) = (7+1)/2 = 4 and round_div(-7,2) = -4.
  const std::int64_t half = den / 2;
  return num >= 0 ? (num + half) / den : -((-num + half) / den);
}

}  // namespace

void set_key_overlay_filter_source(KeyOverlayFilterSource source) {
  std::lock_guard<std::mutex> g(g_key_overlay_mu);
  g_key_overlay_source = std::move(source);
}

std::optional<OnePassPlan> plan_one_pass(const std::vector<ClipPiece>& pieces, double seconds) {
  // None for no pieces, or for seconds that are zero, negative or NaN.
  if (pieces.empty() || !(seconds > 0)) return std::nullopt;
  std::vector<std::optional<SegmentScan>> scans(pieces.size());
  std::int64_t tick_ns = 0;
  // Caches scan_segment per piece; a failed scan is not cached and is retried on the next call.
  // The first scan fixes tick_ns. A piece with another tick, or a tick that is not a whole number
  // of microseconds, makes its caller give up.
  auto scan = [&](std::size_t j) -> const SegmentScan* {
    if (!scans[j]) {
      scans[j] = scan_segment(pieces[j].path);
      if (!scans[j]) return nullptr;
    }
    if (tick_ns == 0) tick_ns = scans[j]->tick_ns;
    // One time base for all, as the concat demuxer's streams have.
    if (scans[j]->tick_ns != tick_ns || tick_ns % 1000 != 0) return nullptr;
    return &*scans[j];
  };

  // Where each piece begins on the list's time line, in microseconds: the
  // sum of the lengths before it, as the list's "duration" lines give them.
  const std::size_t n = pieces.size();
  // begin_us has n+1 entries. Listed lengths 2.0 s and 2.0 s plus a measured 1.5 s give 0, 2 000
  // 000, 4 000 000 and 5 500 000.
  std::vector<std::int64_t> length_us(n), begin_us(n + 1, 0);
  const SegmentScan* last = nullptr;
  for (std::size_t j = 0; j < n; ++j) {
    if (pieces[j].duration) {
      length_us[j] = std::llround(*pieces[j].duration * 1e6);
    } else {
      // Only the last piece may lack a listed length.
      if (j + 1 != n) return std::nullopt;  // only the piece being written is unlisted
      last = scan(j);
      if (!last || last->frame <= 0) return std::nullopt;
      const std::int64_t newest = *std::max_element(last->video.begin(), last->video.end());
      // Latest block plus one frame, minus the scan's start, converted to µs. With 1 ms ticks,
      // start 0, newest 1467 and frame 33, that is 1500 ticks, or 1 500 000 µs.
      length_us[j] = (newest + last->frame - last->start) * tick_ns / 1000;
    }
    begin_us[j + 1] = begin_us[j] + length_us[j];
  }
  // A listed last piece is scanned here. The end is measured from its blocks either way.
  if (!last && !(last = scan(n - 1))) return std::nullopt;
  if (last->frame <= 0) return std::nullopt;

  // A block's time on the list's time line (ticks): the demuxer moves each
  // file so that its start lands on the piece's beginning.
  auto placed = [&](std::size_t j, const SegmentScan& sc, std::int64_t t) {
    // Shifts block time t by the piece's begin minus its own start, in ticks. With 1 ms ticks,
    // begin 2 000 000 µs and start 5, t moves by 1995.
    return t + round_div((begin_us[j] - sc.start * tick_ns / 1000) * 1000, tick_ns);
  };
  const std::int64_t end = placed(n - 1, *last, *std::max_element(last->video.begin(), last->video.end()) + last->frame);
  const double per_second = 1e9 / static_cast<double>(tick_ns);
  // Target in ticks. With 1 ms ticks, per_second is 1000, so 30 s is 30 000 ticks before the end.
  const double want = static_cast<double>(end) - seconds * per_second;

  // The frame nearest to `want`, among the pieces around it.
  std::size_t around = 0;
  while (around + 1 < n && static_cast<double>(begin_us[around + 1]) * 1000 / tick_ns <= want) ++around;
  std::optional<std::int64_t> best;
  // Searches the piece whose begin is at or before the target, plus one neighbour on each side.
  // Strict `<` keeps the earliest of equally near frames.
  for (std::size_t j = around == 0 ? 0 : around - 1; j <= std::min(n - 1, around + 1); ++j) {
    const SegmentScan* sc = scan(j);
    if (!sc) return std::nullopt;
    for (std::int64_t t : sc->video) {
      const std::int64_t at = placed(j, *sc, t);
      if (!best || std::abs(static_cast<double>(at) - want) < std::abs(static_cast<double>(*best) - want)) best = at;
    }
  }
  if (!best) return std::nullopt;
  // A target before the list's start is clamped to 0.
  const std::int64_t start = std::max<std::int64_t>(*best, 0);

  OnePassPlan plan;
  // Every piece, the measured one included, is written with the length used above, so the demuxer
  // places each where these times assume.
  for (std::size_t j = 0; j < n; ++j) plan.list += concat_list_line(pieces[j].path, length_us[j] / 1e6);
  plan.start = static_cast<double>(start) / per_second;
  // Shorter than `seconds` when the list holds less than was asked for.
  plan.length = std::min(seconds, static_cast<double>(end - start) / per_second);
  return plan;
}

Result<RenderResult> render_clip(Recorder& rec, const RenderSource& source, const fs::path& clip,
                                 std::optional<double> seconds, const std::vector<AudioTrack>& tracks, bool camera_on,
                                 std::uint32_t width, std::uint32_t height, std::uint32_t kbps, bool no_bake,
                                 std::optional<double> start) {
  // Settings are read once from a snapshot for the whole render.
  const json settings = rec.settings->snapshot();
  auto setting = [&](const char* key) { return settings.value(key, json()); };
  // no_bake is true only on the retry below, which turns baking off.
  const bool bake = camera_on && setting("cameraBake") == json(true) && !no_bake;
  std::optional<std::pair<std::chrono::steady_clock::time_point, double>> key_request;
  {
    // A stored request means a key overlay is wanted: the clip's end moment and its length.
    std::lock_guard<std::mutex> g(rec.last_clip_mu);
    key_request = rec.last_clip;
  }

  RenderInputs in;
  in.joined = source.path;
  in.concat = source.concat;
  in.audio_first = source.audio_first;
  in.mix_ready = source.mix_ready;
  in.clip = clip;
  in.seconds = seconds;
  in.tracks = tracks;
  in.bake = bake;
  in.camera_size = json_as_f64(setting("cameraSize"), 0.22);
  in.camera_pos = setting("cameraPos").is_string() ? setting("cameraPos").get<std::string>() : "br";
  in.width = width;
  in.height = height;
  in.key_overlay_requested = key_request.has_value();
  if (key_request) {
    KeyOverlayFilterSource source;
    {
      std::lock_guard<std::mutex> g(g_key_overlay_mu);
      source = g_key_overlay_source;
    }
    if (source) {
      // The overlay attaches after the baked camera when there is one. The last argument is true
      // only for a camera baked at the bottom left.
      in.key_overlay_filter = source(bake ? "[vc]" : "[0:v:0]", key_request->first, key_request->second, height,
                                     bake && in.camera_pos == "bl");
    }
  }
  // Encoder arguments are needed only when re-encoding. kbps 0 means 15000.
  if (bake || key_request) {
    const json enc = setting("encoder");
    in.encoder_output = encoder_render_args(available_encoders(enc.is_string() ? enc.get<std::string>() : "auto"),
                                            kbps == 0 ? 15000 : kbps);
  }
  // The whole-file render probes the duration only for its time-out.
  if (!seconds) in.length = probe_media(source.path).duration;
  if (seconds) in.start = start;
  // A concat list has no usable end to seek back from, so a timed clip from one needs an explicit
  // start.
  if (!in.start && seconds && source.concat) return Err{"Geen beginpunt voor de clip"};
  fs::path cam = clip;
  // "X.mp4" becomes "X.cam.tmp.mkv" beside the clip.
  cam.replace_extension("cam.tmp.mkv");
  if (camera_on) in.camera_out = cam;

  RenderPlan plan = render_clip_args(in);
  auto run = run_ffmpeg(plan.args, plan.timeout);
  std::optional<std::string> camera_error;
  if (!run && bake) {
    log_warn("Opslaan met camera-overlay mislukt, opnieuw zonder: {}", cut_at_char_boundary(run.error(), 300));
    // The retry passes no_bake=true, so it recurses at most once and handles the camera file
    // itself.
    return render_clip(rec, source, clip, seconds, tracks, camera_on, width, height, kbps, true, start);
  }
  // Without baking, the camera output is dropped and the arguments rebuilt. The first error is
  // kept for the log.
  if (!run && camera_on) {
    // The camera stream may be what failed: the clip itself comes first.
    camera_error = run.error();
    std::error_code ec;
    fs::remove(cam, ec);
    in.camera_out.reset();
    plan = render_clip_args(in);
    run = run_ffmpeg(plan.args, plan.timeout);
  }
  if (!run) return Err{run.error()};

  RenderResult result;
  result.camera_baked = bake;
  result.camera_rect = plan.camera_rect;
  // A camera file is reported only when its output was part of the run that succeeded.
  if (camera_on) {
    if (camera_error) {
      log_warn("Camera-bestand mislukt: {}", cut_at_char_boundary(*camera_error, 300));
    } else {
      result.camera_file = cam;
    }
  }
  return result;
}

}  // namespace vorlek
