/*
 * Measures tones in raw s16le stereo PCM with Goertzel filters under a Hann window, and finds
 * timing marks in media files by running ffmpeg and ffprobe through run() and parsing their text
 * output. decode_audio supplies the PCM for the tone measures and for beep_onsets. flash_onsets
 * and beep_onsets give times that flash_to_beep_offsets pairs up, and frame_times gives sorted
 * times for largest_gap. Every PCM reader takes the left sample from the first two bytes of each
 * four-byte frame and assumes 48 kHz.
 */
#include "support/media_checks.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <sstream>

#include "support/test_util.h"

namespace vorlek::test {

double tone_share(const std::string& pcm, double hz) {
  // Blocks of 100 ms, each under a Hann window: a capture that lost or
  // gained a few samples (a phase jump) still counts its tone, and a
  // neighbouring note leaks next to nothing into the measure.
  constexpr std::size_t kBlock = 4800;
  // Four bytes per stereo frame; a trailing partial frame is ignored.
  const std::size_t frames = pcm.size() / 4;
  // Goertzel coefficient at 48 kHz: for 1000 Hz it is 2·cos(2π/48) ≈ 1.983.
  const double coeff = 2 * std::cos(2 * M_PI * hz / 48000);
  double power = 0, scaled_energy = 0;
  for (std::size_t first = 0; first < frames; first += kBlock) {
    const std::size_t n = std::min(kBlock, frames - first);
    // A one-frame block would make n - 1 zero in the window below; 9601 frames, for example, leave
    // such a tail, which is skipped.
    if (n < 2) break;
    double s1 = 0, s2 = 0, energy = 0;
    for (std::size_t f = 0; f < n; ++f) {
      std::int16_t x;
      std::memcpy(&x, pcm.data() + (first + f) * 4, 2);
      const double y = x * (0.5 - 0.5 * std::cos(2 * M_PI * double(f) / double(n - 1)));
      const double s0 = y + coeff * s1 - s2;
      s2 = s1;
      s1 = s0;
      energy += y * y;
    }
    // Goertzel power at `hz` for this block, added up over all blocks so the ratio weighs every
    // block by its energy.
    power += s1 * s1 + s2 * s2 - coeff * s1 * s2;
    // A pure tone's windowed power is its windowed energy times N/3.
    scaled_energy += energy * double(n) / 3;
  }
  // Silent or empty input gives 0 instead of a division by zero.
  return scaled_energy == 0 ? 0 : power / scaled_energy;
}

double tone_level(const std::string& pcm, double hz) {
  const std::size_t n = pcm.size() / 4;
  // Below two frames the window's n - 1 would be zero.
  if (n < 2) return 0;
  const double coeff = 2 * std::cos(2 * M_PI * hz / 48000);
  double s1 = 0, s2 = 0;
  for (std::size_t f = 0; f < n; ++f) {
    std::int16_t x;
    std::memcpy(&x, pcm.data() + f * 4, 2);
    const double s0 = x * (0.5 - 0.5 * std::cos(2 * M_PI * double(f) / double(n - 1))) + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  // max keeps a slightly negative rounding result out of sqrt.
  const double magnitude = std::sqrt(std::max(0.0, s1 * s1 + s2 * s2 - coeff * s1 * s2));
  // A Hann window sums to N/2: a tone of amplitude A gives A/2 * N/2.
  return 4 * magnitude / double(n) / 32768.0;
}

std::string decode_audio(const std::filesystem::path& file, int index, double from, double seconds) {
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-loglevel", "error"};
  // Given before -i, -ss seeks in the input.
  if (from > 0) argv.insert(argv.end(), {"-ss", std::to_string(from)});
  argv.insert(argv.end(), {"-i", file.string(), "-map", "0:a:" + std::to_string(index)});
  if (seconds > 0) argv.insert(argv.end(), {"-t", std::to_string(seconds)});
  argv.insert(argv.end(), {"-f", "s16le", "-ac", "2", "-ar", "48000", "-"});
  return run(argv, {}, {}, std::chrono::seconds(60)).out;
}

json probe_streams(const std::filesystem::path& file) {
  auto r = run({"ffprobe", "-v", "error", "-print_format", "json", "-show_streams", "-show_format", file.string()});
  // With exceptions off, malformed output yields a discarded value instead of throwing.
  if (r.exit_code != 0) return nullptr;
  return json::parse(r.out, nullptr, false);
}

std::vector<double> frame_times(const std::filesystem::path& file, const std::string& stream) {
  auto r = run({"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries", "packet=pts_time", "-of",
                "csv=p=0", file.string()});
  std::vector<double> out;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    // Packets without a time print N/A and are skipped; the sort puts packets that arrive in
    // decode order into time order.
    if (!line.empty() && line != "N/A") out.push_back(std::stod(line));
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool starts_on_key_frame(const std::filesystem::path& file) {
  auto r = run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-read_intervals", "%+#1", "-show_entries",
                "packet=flags", "-of", "csv=p=0", file.string()});
  // Only the first packet is read; its flags string begins with K when it is a key frame.
  return r.exit_code == 0 && !r.out.empty() && r.out[0] == 'K';
}

std::vector<double> flash_onsets(const std::filesystem::path& file, const std::string& crop) {
  const std::string graph =
      (crop.empty() ? std::string() : "crop=" + crop + ",") + "signalstats,metadata=print:key=lavfi.signalstats.YAVG:file=-";
  auto r = run({"ffmpeg", "-nostdin", "-hide_banner", "-i", file.string(), "-map", "0:v:0", "-vf", graph, "-f", "null", "-"},
               {}, {}, std::chrono::seconds(120));
  std::vector<double> out;
  std::istringstream in(r.out);
  double t = 0;
  // A flash already lit in the first frame began before the file: its start
  // is not known, so it is no onset.
  bool was_white = true;
  for (std::string line; std::getline(in, line);) {
    // Each frame's pts_time line comes before its YAVG line, so t holds the time of the frame
    // being judged.
    if (auto p = line.find("pts_time:"); p != std::string::npos) t = std::stod(line.substr(p + 9));
    if (auto p = line.find("YAVG="); p != std::string::npos) {
      const bool white = std::stod(line.substr(p + 5)) > 200;
      if (white && !was_white) out.push_back(t);
      was_white = white;
    }
  }
  return out;
}

std::vector<double> beep_onsets(const std::filesystem::path& file, int index) {
  // Sample-exact: FFmpeg's silencedetect reports at the end of a decoded frame.
  auto r = run({"ffprobe", "-v", "error", "-select_streams", "a:" + std::to_string(index), "-show_entries",
                "stream=start_time", "-of", "csv=p=0", file.string()});
  // Onsets are counted from the stream's start time; an empty or N/A answer counts as 0.
  const double start = r.out.empty() || r.out[0] == 'N' ? 0 : std::stod(r.out);
  const std::string pcm = decode_audio(file, index);
  std::vector<double> out;
  std::size_t quiet = 0;
  for (std::size_t f = 0; f < pcm.size() / 4; ++f) {
    std::int16_t x;
    std::memcpy(&x, pcm.data() + f * 4, 2);
    if (std::abs(int(x)) > 1000) {
      // 9600 frames is 0.2 s at 48 kHz; a loud sample at frame 48000 after that much quiet gives
      // start + 1.0.
      if (quiet >= 9600) out.push_back(start + double(f) / 48000);
      quiet = 0;
    } else {
      ++quiet;
    }
  }
  return out;
}

std::vector<double> flash_to_beep_offsets(const std::vector<double>& flashes, const std::vector<double>& beeps,
                                          double from) {
  std::vector<double> out;
  for (double f : flashes) {
    if (f < from) continue;
    double best = 1e9;
    for (double b : beeps) {
      // Keeps the sign; on a tie the earlier beep stays.
      if (std::abs(b - f) < std::abs(best)) best = b - f;
    }
    out.push_back(best);
  }
  return out;
}

double largest_gap(const std::vector<double>& t) {
  double gap = 0;
  // Expects `t` sorted; unsorted input can give a gap that is too small.
  for (std::size_t i = 1; i < t.size(); ++i) gap = std::max(gap, t[i] - t[i - 1]);
  return gap;
}

}  // namespace vorlek::test
