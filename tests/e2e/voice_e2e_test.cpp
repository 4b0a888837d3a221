// Voice commands through the real program: the phrase, spoken by a speech
// synthesiser into a PulseAudio null sink whose monitor is the default
// microphone, saves one clip into the library.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/json.h"
#include "support/e2e_session.h"

namespace vorlek::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(VoiceE2E, SpokenPhraseSavesOneClip) {
  for (const char* tool : {"Xvfb", "openbox", "flite", "sox", "paplay"}) {
    if (!have_program(tool)) GTEST_SKIP() << tool << " is needed";
  }
  E2ESession s;
  ASSERT_TRUE(s.ok());
  PulseDaemon pulse({"module-null-sink sink_name=vorlek_sink rate=48000", "module-null-sink sink_name=mic_sink rate=48000"});
  ASSERT_EQ(pulse.pactl({"set-default-source", "mic_sink.monitor"}).exit_code, 0);

  // The voice is flite's: pocketsphinx's English model hears it reliably.
  const fs::path wav = s.root() / "phrase.wav";
  ASSERT_EQ(run({"flite", "-voice", "slt", "-t", "clip that", "-o", (s.root() / "raw.wav").string()}).exit_code, 0);
  ASSERT_EQ(run({"sox", (s.root() / "raw.wav").string(), "-r", "48000", "-c", "2", wav.string(), "pad", "0.5", "1"})
                .exit_code,
            0);

  fs::create_directories(s.settings_file().parent_path());
  std::ofstream(s.settings_file()) << json{{"voiceClip", true}, {"voicePhrase", "Clip That"}}.dump();

  const fs::path log_file = s.settings_file().parent_path() / "logs" / "main.log";
  auto log_text = [&] {
    std::ifstream in(log_file);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  auto clips = [&] {
    std::ifstream in(s.root() / "home" / "Videos" / "Vorlek" / ".vorlek" / "index.json");
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    int n = 0;
    for (auto at = text.find("\"kind\": \"clip\""); at != std::string::npos; at = text.find("\"kind\": \"clip\"", at + 1)) ++n;
    return n;
  };
  auto eventually = [](auto pred, std::chrono::milliseconds limit) {
    for (auto t = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() - t < limit;) {
      if (pred()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return pred();
  };

  auto env = s.env();
  env.emplace_back("PULSE_SERVER", pulse.server());
  env.emplace_back("VORLEK_FAKE_CAPTURE", "1");
  VorlekProcess p({}, env);
  ASSERT_TRUE(eventually([&] { return log_text().find("[stem] luistert (en-US) naar \"clip that\"") != std::string::npos; },
                         90s))
      << p.all_err() << log_text();
  ASSERT_TRUE(eventually([&] { return s.buffered_segments() >= 2; }, 150s)) << log_text();
  ASSERT_EQ(clips(), 0);
  auto speaker = pulse.spawn({"paplay", "-d", "mic_sink", wav.string()});
  speaker.wait_for(30s);
  ASSERT_TRUE(eventually([&] { return clips() >= 1; }, 90s)) << p.all_err() << log_text();
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(clips(), 1);
  EXPECT_NE(log_text().find("[stem] \"clip that\" gehoord ("), std::string::npos) << log_text();
}

}  // namespace
}  // namespace vorlek::test
