// Cue sounds played through a private PulseAudio daemon and recorded back
// from its null sink's monitor.
#include "platform/cue_sounds.h"

#include <pulse/simple.h>

#include <atomic>
#include <cmath>
#include <list>
#include <thread>

#include <gtest/gtest.h>

#include "platform/sound_player.h"
#include "support/pulse_daemon.h"

namespace vorlek {
namespace {
using namespace std::chrono_literals;

constexpr int kRate = 44100;

// The shared private daemon, with PULSE_SERVER pointing at it for the scope
// so the player connects there.
class Pulse {
 public:
  Pulse() {
    for (const auto& [name, value] : daemon_.env()) env_.emplace_back(name, value);
  }

  // An idle null sink sleeps up to 2 s before it looks at a new stream. A
  // silent low-latency stream keeps it awake, as a real sound card would be.
  void keep_sink_awake() {
    keeper_ = std::thread([this] {
      pa_sample_spec spec{PA_SAMPLE_S16LE, kRate, 1};
      pa_buffer_attr attr{static_cast<std::uint32_t>(-1), 3528, static_cast<std::uint32_t>(-1),
                          static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1)};
      int error = 0;
      pa_simple* s = pa_simple_new(nullptr, "keeper", PA_STREAM_PLAYBACK, nullptr, "silence", &spec, nullptr, &attr,
                                   &error);
      if (!s) return;
      std::vector<char> zeros(882, 0);
      while (!stop_) pa_simple_write(s, zeros.data(), zeros.size(), &error);
      pa_simple_free(s);
    });
    std::this_thread::sleep_for(2500ms);
  }

  ~Pulse() {
    platform::stop_sound();
    stop_ = true;
    if (keeper_.joinable()) keeper_.join();
  }

 private:
  test::PulseDaemon daemon_;
  std::list<test::ScopedEnv> env_;
  std::thread keeper_;
  std::atomic<bool> stop_{false};
};

// Records the sink's monitor, mono 44.1 kHz, for the given time.
std::vector<std::int16_t> record(std::chrono::milliseconds how_long, std::function<void()> while_recording) {
  pa_sample_spec spec{PA_SAMPLE_S16LE, kRate, 1};
  pa_buffer_attr attr{static_cast<std::uint32_t>(-1), 0, 0, 0, 441 * 2};
  int error = 0;
  pa_simple* s = pa_simple_new(nullptr, "cue-test", PA_STREAM_RECORD, "vorlek_sink.monitor", "rec", &spec, nullptr,
                               &attr, &error);
  if (!s) {
    ADD_FAILURE() << "record: " << error;
    return {};
  }
  std::vector<std::int16_t> pcm(static_cast<std::size_t>(kRate * how_long.count() / 1000));
  std::thread side(std::move(while_recording));
  for (std::size_t pos = 0; pos < pcm.size(); pos += 441) {
    std::size_t n = std::min<std::size_t>(441, pcm.size() - pos);
    if (pa_simple_read(s, pcm.data() + pos, n * 2, &error) < 0) break;
  }
  side.join();
  pa_simple_free(s);
  return pcm;
}

// Amplitude of one frequency in a window (Goertzel).
double amplitude(const std::vector<std::int16_t>& pcm, std::size_t from, std::size_t count, double freq) {
  const double k = 2 * std::cos(2 * M_PI * freq / kRate);
  double s1 = 0, s2 = 0;
  for (std::size_t i = from; i < from + count && i < pcm.size(); ++i) {
    double s0 = pcm[i] + k * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  double power = s1 * s1 + s2 * s2 - k * s1 * s2;
  return 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(count);
}

std::vector<std::uint8_t> tone_wav(double freq, double seconds, double level) {
  const std::uint32_t n = static_cast<std::uint32_t>(seconds * kRate);
  std::vector<std::uint8_t> wav = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                                   16, 0, 0, 0, 1, 0, 1, 0, 0x44, 0xAC, 0, 0, 0x88, 0x58, 1, 0, 2, 0, 16, 0,
                                   'd', 'a', 't', 'a'};
  for (std::uint32_t v : {n * 2}) {
    for (int i = 0; i < 4; ++i) wav.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  for (std::uint32_t i = 0; i < n; ++i) {
    auto s = static_cast<std::int16_t>(level * std::sin(2 * M_PI * freq * i / kRate));
    wav.push_back(static_cast<std::uint8_t>(s));
    wav.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) >> 8));
  }
  return wav;
}

TEST(CueSoundsPlayback, ACueReachesTheSpeakers) {
  Pulse pulse;
  auto pcm = record(2500ms, [] {
    std::this_thread::sleep_for(300ms);
    make_cue_wav("clip", 1.0);
  });
  ASSERT_FALSE(pcm.empty());
  double best = 0;
  for (std::size_t w = 0; w + 2205 <= pcm.size(); w += 2205) best = std::max(best, amplitude(pcm, w, 2205, 1318.5));
  // The first note peaks near 0.22 × 32767 ≈ 7200 before the echo.
  EXPECT_GT(best, 2000.0);
}

TEST(CueSoundsPlayback, ANewSoundStopsThePlayingOne) {
  Pulse pulse;
  pulse.keep_sink_awake();
  auto pcm = record(3500ms, [] {
    std::this_thread::sleep_for(300ms);
    platform::play_wav(tone_wav(440, 3.0, 8000));
    std::this_thread::sleep_for(800ms);
    platform::play_wav(tone_wav(1000, 1.0, 8000));
  });
  ASSERT_FALSE(pcm.empty());
  const std::size_t win = 2205;  // 50 ms
  std::optional<std::size_t> second_starts;
  bool first_heard = false;
  int second_windows = 0;
  for (std::size_t w = 0; w + win <= pcm.size(); w += win) {
    double a440 = amplitude(pcm, w, win, 440);
    double a1000 = amplitude(pcm, w, win, 1000);
    if (!second_starts && a440 > 4000) first_heard = true;
    if (!second_starts && a1000 > 1000) second_starts = w;
    if (a1000 > 4000) ++second_windows;
    if (second_starts && w >= *second_starts + 2 * win) {
      EXPECT_LT(a440, 300.0) << "the first sound still plays at window " << w / win;
    }
  }
  EXPECT_TRUE(first_heard);
  ASSERT_TRUE(second_starts);
  EXPECT_GE(second_windows, 17);  // the second one plays in full (about 20 windows)
}

}  // namespace
}  // namespace vorlek
