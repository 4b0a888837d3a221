#include "support/media_checks.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <sstream>

#include "support/test_util.h"

namespace vorlek::test {

double tone_share(const std::string& pcm, double hz) {
  const std::size_t frames = pcm.size() / 4;
  if (frames == 0) return 0;
  double s1 = 0, s2 = 0, energy = 0;
  const double coeff = 2 * std::cos(2 * M_PI * hz / 48000);
  for (std::size_t f = 0; f < frames; ++f) {
    std::int16_t x;
    std::memcpy(&x, pcm.data() + f * 4, 2);
    const double s0 = x + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
    energy += double(x) * x;
  }
  if (energy == 0) return 0;
  const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  return power / (energy * double(frames) / 2);
}

std::string decode_audio(const std::filesystem::path& file, int index, double from, double seconds) {
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-loglevel", "error"};
  if (from > 0) argv.insert(argv.end(), {"-ss", std::to_string(from)});
  argv.insert(argv.end(), {"-i", file.string(), "-map", "0:a:" + std::to_string(index)});
  if (seconds > 0) argv.insert(argv.end(), {"-t", std::to_string(seconds)});
  argv.insert(argv.end(), {"-f", "s16le", "-ac", "2", "-ar", "48000", "-"});
  return run(argv, {}, {}, std::chrono::seconds(60)).out;
}

json probe_streams(const std::filesystem::path& file) {
  auto r = run({"ffprobe", "-v", "error", "-print_format", "json", "-show_streams", "-show_format", file.string()});
  if (r.exit_code != 0) return nullptr;
  return json::parse(r.out, nullptr, false);
}

std::vector<double> frame_times(const std::filesystem::path& file, const std::string& stream) {
  auto r = run({"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries", "packet=pts_time", "-of",
                "csv=p=0", file.string()});
  std::vector<double> out;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line != "N/A") out.push_back(std::stod(line));
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool starts_on_key_frame(const std::filesystem::path& file) {
  auto r = run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-read_intervals", "%+#1", "-show_entries",
                "packet=flags", "-of", "csv=p=0", file.string()});
  return r.exit_code == 0 && !r.out.empty() && r.out[0] == 'K';
}

std::string make_tone_pcm(double hz, double seconds) {
  const auto frames = static_cast<std::size_t>(seconds * 48000);
  std::string out(frames * 4, '\0');
  if (hz <= 0) return out;
  for (std::size_t f = 0; f < frames; ++f) {
    const auto v = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * hz * double(f) / 48000));
    std::memcpy(out.data() + f * 4, &v, 2);
    std::memcpy(out.data() + f * 4 + 2, &v, 2);
  }
  return out;
}

}  // namespace vorlek::test
