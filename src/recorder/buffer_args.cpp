#include "recorder/buffer_args.h"

#include <cstdlib>

#include <fmt/format.h>

#include "core/paths.h"
#include "core/text.h"
#include "recorder/encoders.h"

namespace vorlek {
namespace {

#ifdef VORLEK_TESTING
bool env_set(const char* name) { return std::getenv(name) != nullptr; }
#endif

// A development switch: a generated picture in place of the screen, for
// trying the recorder where there is nothing to capture. A value that is
// not valid text does not count as set.
bool fake_capture() {
  const char* v = std::getenv("VORLEK_FAKE_CAPTURE");
  return v && to_valid_utf8(v) == v;
}

void append(std::vector<std::string>& to, const std::vector<std::string>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

}  // namespace

std::vector<std::string> buffer_video_args(const std::string& encoder, std::uint32_t kbps, const std::string& suffix) {
  std::vector<std::string> a = encoder_args(encoder, kbps, suffix, false);
  a.push_back("-bf" + suffix);
  a.push_back("0");
  return a;
}

std::vector<std::string> buffer_ffmpeg_args(const BufferPlan& p) {
  const std::size_t k = p.audio_inputs.size();
  const bool webcam = p.camera.has_value();
  const bool fake_screen = !p.window && fake_capture();
  const std::string pix = encoder_pix_fmt(p.encoder);
  const std::string upload = encoder_upload_filter(p.encoder);
  const std::size_t camera_input = k;
  const std::size_t screen_input = k + (webcam ? 1 : 0);  // window frames or the X screen

  std::vector<std::string> a = {"-hide_banner", "-loglevel", "error", "-nostats"};
  append(a, encoder_device_args(p.encoder));

  // On the screen the sound starts where the picture does. x11grab stamps its
  // frames with the wall clock; each sound stream gets the wall clock of its
  // first packet, and FFmpeg shifts it by the difference between the two
  // starts (-isync). Without that each input would start at 0 on its own, and
  // the sound would lead the picture by the time FFmpeg took to open the
  // inputs after it. Window frames and the generated picture carry no clock.
  const bool screen_clock = !p.window && !fake_screen;
  for (const std::string& input : p.audio_inputs) {
    if (screen_clock) append(a, {"-isync", std::to_string(screen_input), "-use_wallclock_as_timestamps", "1"});
    append(a, {"-f", "s16le", "-ar", "48000", "-ac", "2", "-probesize", "32", "-analyzeduration", "0",
               "-thread_queue_size", "2048", "-i", input});
  }
  if (webcam) {
#ifdef VORLEK_TESTING
    if (env_set("VORLEK_FAKE_CAMERA")) {
      append(a, {"-f", "lavfi", "-re", "-thread_queue_size", "512", "-i", "testsrc2=size=640x480:rate=30"});
    } else
#endif
    {
      append(a, {"-f", "v4l2", "-thread_queue_size", "512", "-i", *p.camera});
    }
  }
  if (p.window) {
    append(a, {"-f", "rawvideo", "-pix_fmt", "bgra", "-thread_queue_size", "64", "-s",
               fmt::format("{}x{}", p.source_width, p.source_height), "-framerate", std::to_string(p.fps), "-i",
               "pipe:0"});
  } else if (!fake_screen) {
    append(a, {"-f", "x11grab", "-framerate", std::to_string(p.fps), "-video_size",
               fmt::format("{}x{}", p.source_width, p.source_height), "-thread_queue_size", "64", "-i",
               fmt::format("{}+{},{}", p.x11_display, p.display_x, p.display_y)});
  }

  // The video chain: its source, then scaling when the size changes, the
  // encoder's pixel format and, for card encoders, the upload.
  std::string graph;
  if (p.window) {
    graph = fmt::format("[{}:v]setpts=N/({}*TB),", screen_input, p.fps);
  } else if (fake_screen) {
    // Paced like a real screen, so the buffer fills in wall-clock time.
    graph = fmt::format("testsrc2=size={}x{}:rate={},realtime,format=bgra,", p.source_width, p.source_height, p.fps);
  } else {
    graph = fmt::format("[{}:v]", screen_input);
  }
  if (p.width != p.source_width || p.height != p.source_height) {
    graph += fmt::format("scale={}:{}:flags=bilinear,", p.width, p.height);
  }
  graph += "format=" + pix + upload + "[v0]";
  if (webcam) {
    graph += fmt::format(";[{}:v]fps=30,scale=w=-2:h='min(720,ih)',format={}{}[c0]", camera_input, pix, upload);
  }

  // Two or more sources: the buffer mixes them into a first track itself, so
  // that a clip is a pure stream copy.
  const bool mix = buffer_has_mix(k);
  std::string pads;
  for (std::size_t i = 0; i < k; ++i) {
    std::string source = fmt::format("[{}:a]", i);
    if (screen_clock) {
      // From the first packet's clock on, the sound counts its samples (the
      // helper paces them to the clock), so the packets' arrival jitter is
      // left out. That packet (1024 samples) was stamped when its last
      // sample came in: its first one is 1024 samples earlier.
      graph += fmt::format(";{}asetpts=N/SR/TB+STARTPTS-1024/SR/TB", source);
      graph += mix ? fmt::format(",asplit=2[a{}][s{}]", i, i) : fmt::format("[a{}]", i);
      source = fmt::format("[s{}]", i);
    }
    if (mix) {
      const double volume = i < p.tracks.size() ? p.tracks[i].volume : 1.0;
      graph += fmt::format(";{}volume={:.2f}[m{}]", source, volume, i);
      pads += fmt::format("[m{}]", i);
    }
  }
  if (mix) graph += fmt::format(";{}amix=inputs={}:normalize=0:dropout_transition=0[mix]", pads, k);

  append(a, {"-filter_complex", graph, "-map", "[v0]"});
  if (webcam) append(a, {"-map", "[c0]"});
  if (mix) append(a, {"-map", "[mix]"});
  for (std::size_t i = 0; i < k; ++i) {
    append(a, {"-map", screen_clock ? fmt::format("[a{}]", i) : fmt::format("{}:a:0", i)});
  }

  // A key frame every second on every video stream, so each 2-second segment
  // starts decodable, the camera's as well as the screen's.
  append(a, buffer_video_args(p.encoder, p.kbps, ":v:0"));
  append(a, {"-force_key_frames:v:0", "expr:gte(t,n_forced*1)"});
  if (webcam) {
    append(a, buffer_video_args(p.encoder, 3500, ":v:1"));
    append(a, {"-force_key_frames:v:1", "expr:gte(t,n_forced*1)", "-metadata:s:v:1", "title=Camera"});
  }
  if (k > 0) {
    append(a, {"-c:a", "aac", "-b:a", "160k"});
    if (mix) append(a, {"-b:a:0", "192k", "-metadata:s:a:0", "title=Mix"});
    const std::size_t first = mix ? 1 : 0;
    for (std::size_t i = 0; i < p.tracks.size(); ++i) {
      append(a, {fmt::format("-metadata:s:a:{}", first + i), "title=" + p.tracks[i].label});
    }
  }
  append(a, {"-max_interleave_delta", "0", "-f", "segment", "-segment_time", "2", "-segment_format", "matroska",
             "-reset_timestamps", "1", "-segment_wrap", std::to_string(p.wrap), "-segment_list",
             path_to_string(p.session_dir / "list.csv"), "-segment_list_type", "csv", "-segment_list_size",
             std::to_string(p.wrap), path_to_string(p.session_dir / "seg%04d.mkv")});
  return a;
}

}  // namespace vorlek
