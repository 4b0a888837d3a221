// Voice commands through the real program: the phrase, spoken by a speech
// synthesiser into a PulseAudio null sink whose monitor is the default
// microphone, saves one clip that shows in the library page.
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

  auto env = s.env(R"JS(
const until = async (fn, ms = 30000) => { for (let t = Date.now(); Date.now() - t < ms; await sleep(100)) if (await fn()) return true; return !!(await fn()); };
(async () => {
  for (let i = 0; i < 300 && typeof state === 'undefined'; i++) await sleep(100);
  const cards = () => document.querySelectorAll('#grid .card-clip').length;
  await until(() => !document.getElementById('splash'));
  document.querySelector('#topNav a[data-view="clips"]').click();
  await until(async () => (await vor.settings.voiceState()) === 'Luistert naar "clip that" (taal: en-US)', 60000);
  await log('voice=' + await vor.settings.voiceState());
  await until(() => state.rec && state.rec.state === 'buffering', 90000);
  await log('buffering');
  await until(() => cards() >= 1, 90000);
  await sleep(3000);
  await log('cards=' + cards());
  await log('done');
})();
)JS");
  for (const auto& kv : pulse.env()) env.push_back(kv);
  env.emplace_back("VORLEK_FAKE_CAPTURE", "1");
  VorlekProcess p({}, env);
  ASSERT_TRUE(p.wait_line("[test] buffering", 120s)) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] voice=Luistert naar \"clip that\" (taal: en-US)"));
  std::this_thread::sleep_for(4s);
  auto speaker = pulse.spawn({"paplay", "-d", "mic_sink", wav.string()});
  speaker.wait_for(30s);
  ASSERT_TRUE(p.wait_line("[test] done", 120s)) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] cards=1")) << p.all_err();
  std::ifstream in(s.settings_file().parent_path() / "logs" / "main.log");
  std::stringstream log;
  log << in.rdbuf();
  EXPECT_NE(log.str().find("[stem] \"clip that\" gehoord ("), std::string::npos) << log.str();
}

}  // namespace
}  // namespace vorlek::test
