// vorlek-audio against a private PulseAudio daemon: listings, the capture
// modes (checked by the tones they carry), pacing, stopping and exit codes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/media_checks.h"
#include "support/pulse_daemon.h"
#include "support/test_util.h"

namespace vorlek::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

const std::string kAudio = VORLEK_AUDIO_BIN;
constexpr double kBytesPerSecond = 192000;
const std::string kLoopbackFailed = "process loopback niet beschikbaar \\(0x[0-9a-f]{8}\\)\n";

// Share of the energy of the last second of the left channel that lies at
// `hz`, from 0 to 1.
double last_second_tone_share(const std::string& pcm, double hz) {
  const size_t frames = pcm.size() / 4;
  const size_t count = std::min<size_t>(frames, 48000);
  return vorlek::test::tone_share(pcm.substr((frames - count) * 4), hz);
}

std::string ascii_lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool all_zero(const std::string& pcm) {
  return pcm.find_first_not_of('\0') == std::string::npos;
}

// How long a child may take to show what a quiet machine shows at once; the
// whole test suite runs side by side, so starts and stops can be slow.
constexpr auto kPatience = 10s;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A module argument value in single quotes, as the daemon's parser reads it.
std::string modarg_quote(const std::string& value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

void make_tone(const std::filesystem::path& wav, int hz) {
  auto r = run({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                "sine=f=" + std::to_string(hz) + ":d=30", "-ar", "48000", "-ac", "2", "-y", wav.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

// A copy of ffmpeg under a name no other process on the machine has (tests
// running beside this one start ffmpeg too), in mixed case to show the
// name lookup lower-cases.
std::filesystem::path own_ffmpeg(const std::filesystem::path& dir) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin";
  std::istringstream parts(path);
  for (std::string part; std::getline(parts, part, ':');) {
    const auto found = std::filesystem::path(part) / "ffmpeg";
    if (access(found.c_str(), X_OK) != 0) continue;
    const auto copy = dir / ("VorlekTone" + std::to_string(getpid()));
    std::filesystem::copy_file(found, copy);
    return copy;
  }
  throw std::runtime_error("no ffmpeg on PATH");
}

// Low-latency players, so their sound reaches a monitor without seconds of
// pre-buffering.
std::vector<std::string> wav_player(const std::filesystem::path& wav) {
  return {"paplay", "--latency-msec=50", wav.string()};
}

class AudioCliServer : public ::testing::Test {
 protected:
  RunResult audio(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {kAudio};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, {}, pulse.env(), 20s);
  }
  BackgroundProcess audio_stream(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {kAudio};
    argv.insert(argv.end(), args.begin(), args.end());
    return pulse.spawn(argv, true);
  }
  void wait_for_streams(size_t count) {
    const auto end = Clock::now() + 10s;
    while (Clock::now() < end) {
      auto r = pulse.pactl({"list", "short", "sink-inputs"});
      if (lines_of(r.out).size() >= count) return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "players did not start: " << pulse.log();
  }

  PulseDaemon pulse;
};

// Two players with their own tones: ffmpeg (under a name of its own) at
// 440 Hz and paplay at 1000 Hz.
class AudioCliPlayers : public AudioCliServer {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(make_tone(pulse.dir() / "t1000.wav", 1000));
    ffmpeg_path_ = own_ffmpeg(pulse.dir());
    ffmpeg_name_ = ffmpeg_path_.filename().string();
    ffmpeg_.emplace(pulse.spawn({ffmpeg_path_.string(), "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                                 "sine=f=440:d=30", "-f", "pulse", "-buffer_duration", "50", "default"}));
    paplay_.emplace(pulse.spawn(wav_player(pulse.dir() / "t1000.wav")));
    ASSERT_NO_FATAL_FAILURE(wait_for_streams(2));
  }

  std::filesystem::path ffmpeg_path_;
  std::string ffmpeg_name_;  // as spelled on disk, mixed case
  std::optional<BackgroundProcess> ffmpeg_, paplay_;
};

TEST_F(AudioCliPlayers, ListGivesOneJsonLinePerPlayerWithItsPid) {
  // A stream no process owns (a module's own tone) is left out.
  ASSERT_EQ(pulse.pactl({"load-module", "module-sine", "sink=vorlek_sink", "frequency=300"}).exit_code, 0);
  ASSERT_NO_FATAL_FAILURE(wait_for_streams(3));

  auto r = audio({"--list"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::map<uint32_t, std::string> names;
  for (const auto& line : lines_of(r.out)) {
    EXPECT_THAT(line, MatchesRegex(R"(\{"pid":[0-9]+,"name":"[^"]*","active":(true|false)\})"));
    auto j = nlohmann::json::parse(line);
    EXPECT_TRUE(j["active"].get<bool>()) << line;
    names[j["pid"].get<uint32_t>()] = j["name"].get<std::string>();
  }
  EXPECT_EQ(names.size(), 2u) << r.out;
  EXPECT_EQ(names[ffmpeg_->pid()], ascii_lower(ffmpeg_name_));
  EXPECT_THAT(names[paplay_->pid()], AnyOf("paplay", "pacat"));  // paplay is pacat under another name
}

TEST_F(AudioCliPlayers, EachCaptureModeCarriesItsSound) {
  // A microphone fed from a file: a 1500 Hz tone written at its real pace.
  const auto fifo = pulse.dir() / "mic.fifo";
  ASSERT_EQ(pulse.pactl({"load-module", "module-pipe-source", "source_name=pipe_mic", "file=" + fifo.string(),
                         "format=s16le", "rate=48000", "channels=1"})
                .exit_code,
            0);
  ASSERT_EQ(pulse.pactl({"set-default-source", "pipe_mic"}).exit_code, 0);
  BackgroundProcess mic_feed({"ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                              "sine=f=1500:d=30", "-f", "s16le", "-ac", "1", "-ar", "48000", "-y", fifo.string()});

  // A process tree whose player only starts after the capture began.
  ASSERT_NO_FATAL_FAILURE(make_tone(pulse.dir() / "t700.wav", 700));
  auto tree = pulse.spawn({"sh", "-c", "sleep 0.5; paplay --latency-msec=50 \"$0\"; true",
                           (pulse.dir() / "t700.wav").string()});

  struct Case {
    std::vector<std::string> args;
    std::vector<double> present, absent;
    bool silent = false;
  };
  const std::vector<Case> cases = {
      {{"--include", ffmpeg_name_ + ".EXE"}, {440}, {1000, 700}},
      {{"--exclude", ffmpeg_name_}, {1000, 700}, {440}},
      {{"--system"}, {440, 1000, 700}, {1500}},
      {{"--loopback"}, {440, 1000}, {1500}},
      {{"--include", std::to_string(tree.pid())}, {700}, {440, 1000}},
      {{"--mic", "pipe_mic"}, {1500}, {440, 1000}},
      {{"--mic", "no_such_mic"}, {1500}, {440}},  // falls back to the default input
      {{"--include", "no-such-program"}, {}, {}, true},
  };
  std::vector<BackgroundProcess> kids;
  for (const auto& c : cases) kids.push_back(audio_stream(c.args));

  // The last second of each stream is looked at. The server may hold up to
  // ~2 s of already mixed sound before a new monitor sees anything, and on a
  // busy machine captures start late and players skip now and then; so from
  // 4.5 s on the streams are read until each holds 3.5 s and every wanted
  // tone is there, within a generous limit. A tone that must be absent must
  // be so in every second looked at.
  std::vector<std::string> outs(cases.size());
  std::vector<std::map<double, double>> loudest_absent(cases.size());
  auto all_there = [&] {
    bool there = true;
    for (size_t i = 0; i < cases.size(); ++i) {
      there = there && outs[i].size() > 3.5 * kBytesPerSecond;
      for (double hz : cases[i].absent) {
        loudest_absent[i][hz] = std::max(loudest_absent[i][hz], last_second_tone_share(outs[i], hz));
      }
      for (double hz : cases[i].present) there = there && last_second_tone_share(outs[i], hz) > 0.15;
    }
    return there;
  };
  const auto started = Clock::now();
  while (true) {
    for (size_t i = 0; i < kids.size(); ++i) kids[i].read_some(outs[i]);
    const auto elapsed = Clock::now() - started;
    if (elapsed >= 4500ms && (all_there() || elapsed >= 4500ms + 2 * kPatience)) break;
    std::this_thread::sleep_for(elapsed >= 4500ms ? 250ms : 5ms);
  }

  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const auto& pcm = outs[i];
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_GT(pcm.size(), 3.5 * kBytesPerSecond);
    EXPECT_EQ(pcm.size() % 4, 0u);
    if (c.silent) {
      EXPECT_TRUE(all_zero(pcm));
    }
    for (double hz : c.present) EXPECT_GT(last_second_tone_share(pcm, hz), 0.15) << hz << " Hz missing";
    for (double hz : c.absent) EXPECT_LT(loudest_absent[i][hz], 0.01) << hz << " Hz should be absent";
  }
}

TEST_F(AudioCliServer, ListMicsEscapesEveryControlByteInNames) {
  struct Case {
    std::string description, json;
  };
  const std::vector<Case> cases = {
      {"Studio mic", "Studio mic"},
      {"tab\there", R"(tab\there)"},
      {"two\nlines", R"(two\nlines)"},
      {"quote\"back\\slash", R"(quote\"back\\slash)"},
      {"cr\rbs\bff\f", R"(cr\rbs\bff\f)"},
      {"ctl\x01\x1f.", R"(ctl\u0001\u001f.)"},
      {"Zoë", "Zoë"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    auto r = pulse.pactl({"load-module", "module-null-source", "source_name=mic" + std::to_string(i),
                          "description=" + modarg_quote(cases[i].description)});
    ASSERT_EQ(r.exit_code, 0) << r.err << pulse.log();
  }
  ASSERT_EQ(pulse.pactl({"set-default-source", "mic3"}).exit_code, 0);

  auto r = audio({"--list-mics"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), cases.size()) << r.out;  // the output's monitor is no microphone
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string id = "mic" + std::to_string(i);
    EXPECT_EQ(lines[i], "{\"id\":\"" + id + "\",\"name\":\"" + cases[i].json + "\",\"default\":" +
                            (i == 3 ? "true" : "false") + "}");
    auto j = nlohmann::json::parse(lines[i]);
    EXPECT_EQ(j["name"], cases[i].description);
  }
}

TEST_F(AudioCliServer, ProbeAnswersOk) {
  auto r = audio({"--probe"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "ok\n");
}

TEST_F(AudioCliServer, CaptureEndsWithZeroWhenStoppedOrTheReaderLeaves) {
  // A microphone, so "--mic" records from a device too.
  ASSERT_EQ(pulse.pactl({"load-module", "module-null-source", "source_name=mic"}).exit_code, 0);
  ASSERT_EQ(pulse.pactl({"set-default-source", "mic"}).exit_code, 0);
  for (const std::string mode : {"--silence", "--system", "--mic"}) {
    SCOPED_TRACE(mode);
    auto by_signal = audio_stream({mode});
    auto by_reader = audio_stream({mode});
    EXPECT_FALSE(by_signal.read_at_least(1, kPatience).empty());
    EXPECT_FALSE(by_reader.read_at_least(1, kPatience).empty());
    // Unread for a while, so the signal finds it with a full pipe.
    std::this_thread::sleep_for(500ms);
    by_signal.signal(SIGINT);
    by_reader.close_stdout();
    EXPECT_EQ(by_signal.wait_for(kPatience), std::optional<int>(0));
    EXPECT_EQ(by_reader.wait_for(kPatience), std::optional<int>(0));
  }
}

TEST(AudioCli, SilenceFollowsTheWallClock) {
  // The stream never runs ahead of the clock, and each time the program gets
  // to run it closes the gap to within one piece. A busy machine may hold the
  // program or this reader up now and then, so keeping up is checked as: at
  // some moment after five seconds the stream is level with the clock.
  const double piece = 4800 * 4;
  const auto started = Clock::now();
  BackgroundProcess silence({kAudio, "--silence"}, {}, true);
  std::string pcm = silence.read_at_least(1, kPatience);
  ASSERT_FALSE(pcm.empty());
  // The program's clock started no later than this, as it never writes ahead.
  const auto clock_start = Clock::now() - std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(pcm.size() / kBytesPerSecond));
  auto seconds_since = [](Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); };
  const double limit = 5 + 2 * std::chrono::duration<double>(kPatience).count();

  bool level = false;
  double most_ahead = -1e9;  // bytes beyond what the clock allows since the start
  while (!level && seconds_since(clock_start) < limit) {
    silence.read_some(pcm);
    most_ahead = std::max(most_ahead, double(pcm.size()) - kBytesPerSecond * seconds_since(started));
    const double behind = kBytesPerSecond * seconds_since(clock_start) - double(pcm.size());
    level = seconds_since(clock_start) >= 5 && behind <= piece;
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(level) << "the stream stays behind the clock";
  EXPECT_LE(most_ahead, 0.0) << "the stream runs ahead of the clock";
  EXPECT_EQ(pcm.size() % 4, 0u);
  EXPECT_TRUE(all_zero(pcm));
}

TEST(AudioCli, CommandLineAndNameLookup) {
  auto bare = run({kAudio});
  EXPECT_EQ(bare.exit_code, 1);
  EXPECT_EQ(bare.err, "gebruik: zie bron\n");

  for (const auto& args : std::vector<std::vector<std::string>>{{"--help"}, {"--include"}, {"--find"}}) {
    std::vector<std::string> argv = {kAudio};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = run(argv, {}, {{"PULSE_SERVER", "unix:/nonexistent/native"}}, 10s);
    EXPECT_EQ(r.exit_code, 4) << args[0];
    EXPECT_EQ(r.err, "process loopback niet beschikbaar (0x00000003)\n") << args[0];
  }

  EXPECT_EQ(run({kAudio, "--find", "1234"}).out, "1234\n");
  EXPECT_EQ(run({kAudio, "--find", "no-such-program"}).out, "0\n");

  // Two trees of one name (of this test run alone): the first root wins, its
  // same-named child never.
  TempDir dir;
  const std::string name = "VorlekTree" + std::to_string(getpid());
  const auto tree_exe = dir / name;
  std::filesystem::copy_file("/bin/sh", tree_exe);
  const std::string exe = tree_exe.string();
  auto runs_tree = [&](pid_t pid) {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == tree_exe;
  };
  auto wait_until = [](auto condition) {
    const auto end = Clock::now() + kPatience;
    while (!condition() && Clock::now() < end) std::this_thread::sleep_for(20ms);
    return condition();
  };
  BackgroundProcess first({exe, "-c", "\"$0\" -c 'sleep 20; true'; true", exe});
  ASSERT_TRUE(wait_until([&] {
    const auto pids = read_file("/proc/" + std::to_string(first.pid()) + "/task/" + std::to_string(first.pid()) +
                                "/children");
    return !pids.empty() && runs_tree(std::stoi(pids));
  })) << "the first tree has no child";
  BackgroundProcess second({exe, "-c", "sleep 20; true"});
  ASSERT_TRUE(wait_until([&] { return runs_tree(second.pid()); }));
  const std::string first_pid = std::to_string(first.pid()) + "\n";
  EXPECT_EQ(run({kAudio, "--find", ascii_lower(name)}).out, first_pid);
  EXPECT_EQ(run({kAudio, "--find", name + ".EXE"}).out, first_pid);
}

TEST(AudioCli, WithoutServer) {
  TempDir dir;
  const EnvList no_server = {{"PULSE_SERVER", "unix:" + (dir / "native").string()},
                             {"HOME", dir.path().string()},
                             {"XDG_RUNTIME_DIR", dir.path().string()}};
  auto call = [&](std::vector<std::string> args, EnvList env) {
    args.insert(args.begin(), kAudio);
    return run(args, {}, env, 20s);
  };
  for (const std::string listing : {"--list", "--list-mics"}) {
    auto r = call({listing}, no_server);
    EXPECT_EQ(r.exit_code, 2) << listing;
    EXPECT_EQ(r.out, "") << listing;
  }
  for (const std::string mode : {"--probe", "--system", "--include", "--exclude"}) {
    auto r = call({mode, "1"}, no_server);
    EXPECT_EQ(r.exit_code, 4) << mode;
    EXPECT_THAT(r.err, MatchesRegex(kLoopbackFailed)) << mode;
    EXPECT_EQ(r.out, "") << mode;
  }

  // A device that cannot be opened is no failure: silence follows.
  auto env = no_server;
  BackgroundProcess mic({kAudio, "--mic"}, env, true);
  auto pcm = mic.read_at_least(1, kPatience);
  EXPECT_GT(pcm.size(), 0u);
  EXPECT_TRUE(all_zero(pcm));
  mic.close_stdout();
  EXPECT_EQ(mic.wait_for(kPatience), std::optional<int>(0));

  // The test switch: probe says ok and the loopback modes give silence.
  env.emplace_back("VORLEK_AUDIO_TEST", "1");
  auto probe = call({"--probe"}, env);
  EXPECT_EQ(probe.exit_code, 0);
  EXPECT_EQ(probe.out, "ok\n");
  BackgroundProcess system({kAudio, "--system"}, env, true);
  pcm = system.read_at_least(1, kPatience);
  EXPECT_GT(pcm.size(), 0u);
  EXPECT_TRUE(all_zero(pcm));
}

}  // namespace
}  // namespace vorlek::test
