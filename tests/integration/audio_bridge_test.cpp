// The audio bridge against real programs: vorlek-audio on a private
// PulseAudio daemon relayed into FFmpeg over the private socket, the peer
// check, the live start of a stream, silence after a helper dies, stopping,
// and the one-shot listing runs.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "platform/process.h"
#include "recorder/audio.h"
#include "support/media_checks.h"
#include "support/process_util.h"
#include "support/pulse_daemon.h"
#include "support/test_util.h"

namespace vorlek::test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const fs::path kAudio = VORLEK_AUDIO_BIN;
const fs::path kFakeHelper = VORLEK_BINARY_DIR "/tests/fake_audio_helper";
constexpr double kBytesPerSecond = 192000;

fs::path socket_path(const AudioHelperProcess& h) { return h.input_url().substr(std::strlen("unix:")); }

int connect_to(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything the socket delivers in `how_long` (less when it closes).
std::string read_for(int fd, std::chrono::milliseconds how_long) {
  std::string out;
  const auto end = Clock::now() + how_long;
  timeval tv{0, 20000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[65536];
  while (Clock::now() < end) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) break;
    if (n > 0) out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::uint32_t frame_value(const std::string& pcm, std::size_t frame) {
  std::uint32_t v;
  std::memcpy(&v, pcm.data() + frame * 4, 4);
  return v;
}

TEST(AudioBridge, FfmpegReadsTheSourceAndNoOtherProcessGetsIt) {
  DataHome home;
  PulseDaemon pulse;
  std::vector<std::unique_ptr<ScopedEnv>> env;
  for (const auto& [k, v] : pulse.env()) env.push_back(std::make_unique<ScopedEnv>(k, v));
  auto player = pulse.spawn({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "sine=f=440:d=30",
                             "-f", "pulse", "-buffer_duration", "50", "default"});

  auto helper = start_audio_helper_with({"system", "Systeem", {"--loopback"}}, kAudio);
  ASSERT_TRUE(helper) << helper.error();
  const fs::path sock = socket_path(**helper);
  struct stat st{};
  ASSERT_EQ(::stat(sock.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Another local program connects first: it is turned away once the
  // buffer's FFmpeg is known, and gets nothing.
  const int intruder = connect_to(sock);
  ASSERT_GE(intruder, 0);

  TempDir out;
  auto ffmpeg = platform::spawn_child({.argv = {"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "s16le", "-ar",
                                                "48000", "-ac", "2", "-i", (*helper)->input_url(), "-t", "4", "-y",
                                                (out / "a.wav").string()},
                                       .err = platform::Stdio::pipe});
  ASSERT_TRUE(ffmpeg) << ffmpeg.error();
  (*helper)->allow_peer(ffmpeg->pid());

  EXPECT_EQ(read_for(intruder, 1000ms), "");
  ::close(intruder);
  auto status = ffmpeg->wait_for(15s);
  ASSERT_TRUE(status) << "FFmpeg did not finish";
  EXPECT_TRUE(status->success()) << read_all(ffmpeg->stderr_fd());
  EXPECT_TRUE((*helper)->connected());
  // The null sink holds back its first second or two; the end carries the tone.
  const std::string pcm = decode_audio(out / "a.wav", 0, 3.0);
  EXPECT_GT(tone_share(pcm, 440), 0.5);
  EXPECT_NE(read_file(log_path()).find("[audio:system] verbinding van een ander proces"), std::string::npos);

  helper->reset();
  EXPECT_TRUE(wait_until([&] { return !fs::exists(sock.parent_path()); }, 2s)) << "socket folder left behind";
}

TEST(AudioBridge, StreamStartsLiveAndGoesOnAsSilenceAfterTheHelperDies) {
  DataHome home;
  auto helper = start_audio_helper_with({"game", "Game", {"--for", "1.5"}}, kFakeHelper);
  ASSERT_TRUE(helper) << helper.error();
  std::this_thread::sleep_for(800ms);
  (*helper)->allow_peer(::getpid());
  const int fd = connect_to(socket_path(**helper));
  ASSERT_GE(fd, 0);
  const std::string pcm = read_for(fd, 2500ms);
  ::close(fd);

  ASSERT_GT(pcm.size(), 2.0 * kBytesPerSecond);
  EXPECT_LT(pcm.size(), 2.8 * kBytesPerSecond);
  ASSERT_EQ(pcm.size() % 4, 0u);
  // The first frame relayed is from the moment of the connection, not from
  // the helper's start.
  EXPECT_GT(frame_value(pcm, 0), 0.6 * 48000);
  // Continuous until the helper ended, then silence only.
  const std::size_t frames = pcm.size() / 4;
  std::size_t f = 1;
  while (f < frames && frame_value(pcm, f) == frame_value(pcm, f - 1) + 1) ++f;
  EXPECT_GT(f, 0.3 * 48000) << "the helper's sound ended early";
  for (std::size_t g = f; g < frames; ++g) ASSERT_EQ(frame_value(pcm, g), 0u) << "at frame " << g;
  EXPECT_GT(frames - f, 0.7 * 48000) << "too little silence after the helper ended";
  EXPECT_NE(read_file(log_path()).find("[audio:game] helper gestopt, verder met stilte"), std::string::npos);
}

TEST(AudioBridge, WithoutTheProgramTheTrackIsSilence) {
  auto helper = start_audio_helper_with({"all", "Geluid", {"--loopback"}}, std::nullopt);
  ASSERT_TRUE(helper) << helper.error();
  (*helper)->allow_peer(::getpid());
  const int fd = connect_to(socket_path(**helper));
  const std::string pcm = read_for(fd, 1000ms);
  ::close(fd);
  EXPECT_GT(pcm.size(), 0.8 * kBytesPerSecond);
  EXPECT_LT(pcm.size(), 1.2 * kBytesPerSecond);
  EXPECT_EQ(pcm.find_first_not_of('\0'), std::string::npos);
}

TEST(AudioBridge, AStopEndsTheCaptureEvenWhileItStarts) {
  // Stops at every moment of the start-up: none may leave its program running.
  std::vector<fs::path> folders;
  for (int i = 0; i < 20; ++i) {
    auto helper = start_audio_helper_with({"mic", "Microfoon", {}}, kFakeHelper);
    ASSERT_TRUE(helper) << helper.error();
    folders.push_back(socket_path(**helper).parent_path());
    if (i % 2) std::this_thread::sleep_for(std::chrono::milliseconds(i));
    stop_audio_helper(**helper);
  }
  EXPECT_TRUE(wait_until([] { return running_children(kFakeHelper) == 0; }, 2s))
      << running_children(kFakeHelper) << " helpers still run";
  EXPECT_TRUE(wait_until(
      [&] {
        for (const auto& f : folders) {
          if (fs::exists(f)) return false;
        }
        return true;
      },
      2s));
}

TEST(AudioBridge, OneShotRunsAndListings) {
  PulseDaemon pulse({"module-null-sink sink_name=vorlek_sink rate=48000",
                     "module-null-source source_name=studio description=Studio"});
  std::vector<std::unique_ptr<ScopedEnv>> env;
  for (const auto& [k, v] : pulse.env()) env.push_back(std::make_unique<ScopedEnv>(k, v));

  auto mics = run_audio_helper_with(kAudio, "--list-mics");
  ASSERT_TRUE(mics) << mics.error();
  EXPECT_EQ(microphones_from_listing(*mics),
            json::parse(R"([{"id":"studio","name":"Studio","default":true}])"));

  EXPECT_EQ(run_audio_helper_with(std::nullopt, "--list").error(), "geen helper");
  EXPECT_EQ(run_audio_helper_with(fs::path("/bin/false"), "--list").error(), "code 1");
  const auto start = Clock::now();
  EXPECT_EQ(run_audio_helper_with(kFakeHelper, "--list").error(), "time-out");  // streams for ever
  EXPECT_LT(Clock::now() - start, 7500ms);
  EXPECT_EQ(running_children(kFakeHelper), 0);
}

}  // namespace
}  // namespace vorlek::test
