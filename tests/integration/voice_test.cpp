// The voice listener against scripted recognisers (shell scripts speaking the
// line protocol): status texts in order, the 5 s hit debounce, the watchdog,
// errors, stopping, and overlapping restarts leaving exactly one recogniser.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/test_util.h"
#include "triggers/voice.h"

namespace vorlek {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Recorded {
  std::mutex mu;
  std::vector<std::string> states;
  std::atomic<int> hits{0};
  std::vector<std::string> snapshot() {
    std::lock_guard<std::mutex> g(mu);
    return states;
  }
  bool has(const std::string& s) {
    auto all = snapshot();
    return std::find(all.begin(), all.end(), s) != all.end();
  }
};

// Lives for the whole test process: the listener's threads hold it.
struct Fixture {
  std::shared_ptr<SettingsStore> store;
  VoiceState* voice = nullptr;
  std::shared_ptr<Recorded> rec = std::make_shared<Recorded>();
  test::TempDir dir;

  explicit Fixture(const std::string& script, json settings = {{"voiceClip", true}, {"voicePhrase", " Clip THAT "}}) {
    store = std::make_shared<SettingsStore>(dir.path() / "settings.json", settings);
    voice = new VoiceState(store);
    voice->watchdog_delay = 1500ms;
    auto r = rec;
    voice->voice_state_hook.fill([r](const std::string& s) {
      std::lock_guard<std::mutex> g(r->mu);
      r->states.push_back(s);
    });
    voice->voice_command_hook.fill([r] { r->hits++; });
    const fs::path script_file = dir.path() / "recogniser.sh";
    std::ofstream(script_file) << script;
    voice->command = [script_file, d = dir.path()](const std::string& phrase) {
      platform::SpawnOptions o;
      o.argv = {"/bin/sh", script_file.string()};
      o.env = {{"VORLEK_PHRASE", phrase}, {"PIDS", d.string()}};
      return o;
    };
  }
};

template <class F>
bool eventually(F pred, std::chrono::milliseconds limit = 10s) {
  for (auto t = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() - t < limit;) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

TEST(VoiceListener, ListensAndDebouncesHits) {
  Fixture f(R"(echo LOAD; echo "INFO:en-US=test"; echo "OK:en-US"; echo "HIT:0.91"; sleep 3; echo "HIT:0.80"
sleep 3.2; echo "HIT:0.77"; echo "nice"; sleep 30)");
  restart_voice_listener(*f.voice);
  ASSERT_TRUE(eventually([&] { return f.rec->hits.load() >= 2; }, 15s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(f.rec->hits.load(), 2);  // 3 s apart: one; 6 s after the first: another
  EXPECT_EQ(f.rec->snapshot(), (std::vector<std::string>{"Uit", "Starten…", "Spraakherkenning laden…",
                                                        "Luistert naar \"clip that\" (taal: en-US)"}));
  stop_voice_listener(*f.voice);
  EXPECT_EQ(f.rec->snapshot().back(), "Uit");
  std::this_thread::sleep_for(1600ms);  // past the watchdog: it stays silent
  EXPECT_EQ(f.rec->snapshot().back(), "Uit");
}

TEST(VoiceListener, ScriptErrorThenEndThenWatchdog) {
  Fixture f("echo LOAD; echo 'ERR:Geen microfoon gevonden'; echo 'iets mis' >&2; exit 3");
  restart_voice_listener(*f.voice);
  ASSERT_TRUE(eventually([&] { return f.rec->has(kVoiceNoAnswer); }));
  EXPECT_EQ(f.rec->snapshot(), (std::vector<std::string>{"Uit", "Starten…", "Spraakherkenning laden…",
                                                        "Geen microfoon gevonden", kVoiceEndedEarly, kVoiceNoAnswer}));
}

TEST(VoiceListener, LineForms) {
  // "LOAD " counts as LOAD, "LOADING" not; "OK:" alone listens with no culture.
  Fixture f("echo 'LOAD '; echo LOADING; printf 'OK:\\r\\n'; sleep 30");
  restart_voice_listener(*f.voice);
  ASSERT_TRUE(eventually([&] { return f.rec->snapshot().size() >= 4; }));
  std::this_thread::sleep_for(1800ms);  // the watchdog saw OK: nothing more
  EXPECT_EQ(f.rec->snapshot(), (std::vector<std::string>{"Uit", "Starten…", "Spraakherkenning laden…",
                                                        "Luistert naar \"clip that\" (taal: )"}));
  stop_voice_listener(*f.voice);
}

TEST(VoiceListener, OffStartFailureAndPhrase) {
  Fixture off("echo LOAD", {{"voiceClip", false}});
  restart_voice_listener(*off.voice);
  EXPECT_EQ(off.rec->snapshot(), std::vector<std::string>{"Uit"});

  Fixture broken("");
  broken.voice->command = [](const std::string&) {
    platform::SpawnOptions o;
    o.argv = {"/nonexistent/vorlek-voice"};
    return o;
  };
  restart_voice_listener(*broken.voice);
  EXPECT_EQ(broken.rec->snapshot(), (std::vector<std::string>{"Uit", kVoiceStartFailed}));

  EXPECT_EQ(voice_phrase(""), "clip dat");
  EXPECT_EQ(voice_phrase("  Vorlek Clip \t"), "vorlek clip");
  EXPECT_EQ(voice_phrase("   "), "");
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST(VoiceListener, OverlappingRestartsLeaveOneRecogniser) {
  // Each recogniser notes its pid, listens, and hears the phrase every 0.3 s.
  Fixture f(R"(echo $$ > "$PIDS/pid.$$"; echo LOAD; echo OK:en-US
while true; do sleep 0.3; echo HIT:0.95; done)");
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { restart_voice_listener(*f.voice); });
  for (auto& t : threads) t.join();
  std::this_thread::sleep_for(1500ms);
  int running = 0, started = 0;
  for (const auto& e : fs::directory_iterator(f.dir.path())) {
    if (!e.path().filename().string().starts_with("pid.")) continue;
    ++started;
    std::ifstream in(e.path());
    pid_t pid = 0;
    in >> pid;
    if (pid > 0 && alive(pid)) ++running;
  }
  EXPECT_GE(started, 1);  // a replaced one may be ended before it wrote its pid
  EXPECT_EQ(running, 1);
  // The hits of the one left are debounced to one per 5 s; no replaced
  // listener adds more.
  EXPECT_EQ(f.rec->hits.load(), 1);
  stop_voice_listener(*f.voice);
  std::this_thread::sleep_for(300ms);
  running = 0;
  for (const auto& e : fs::directory_iterator(f.dir.path())) {
    if (!e.path().filename().string().starts_with("pid.")) continue;
    std::ifstream in(e.path());
    pid_t pid = 0;
    in >> pid;
    if (pid > 0 && alive(pid)) ++running;
  }
  EXPECT_EQ(running, 0);
}

}  // namespace
}  // namespace vorlek
