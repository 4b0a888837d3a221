// The session watch against a private D-Bus with a mock of logind, and the
// session end by SIGTERM/SIGHUP in a child program.
#include "platform/session_watch.h"

#include <signal.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "core/sys.h"
#include "support/private_bus.h"
#include "support/process_util.h"
#include "support/test_util.h"

namespace vorlek {
namespace {
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Sends one signal as `sender` on logind's path and manager interface, with a single boolean
// argument in GVariant text form, the shape of logind's PrepareForSleep and PrepareForShutdown
// (true as the event begins, false once it is over or called off).
void emit(test::PrivateBus& bus, const std::string& sender, const std::string& member, bool value) {
  bus.emit(sender, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", member, "b",
           value ? "[<true>]" : "[<false>]");
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds within = 3s) {
  return test::wait_until(done, within);
}

TEST(SessionWatchBus, SleepWakeAndCancelledShutdownFromLogind) {
  test::DataHome home;
  test::PrivateBus bus;
  bus.add_mock("org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager");
  // A second mock on another bus name serves the same path and interface, so the watch can be
  // shown to ignore signals whose sender is not logind.
  bus.add_mock("org.example.Impostor", "/org/freedesktop/login1", "org.freedesktop.login1.Manager");

  SessionState state;
  std::atomic<int> resumes{0};
  std::atomic<std::int64_t> resumed_at_ms{0};
  // The callback counts wake-ups and stamps steady_clock milliseconds, so the delay can be
  // measured against `woke` below; the 8000 ms option is the delay that check expects.
  SessionWatch watch(state,
                     [&] {
                       ++resumes;
                       resumed_at_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                           Clock::now().time_since_epoch()).count();
                     },
                     SessionWatchOptions{bus.address(), 8000ms, false});
  ASSERT_TRUE(watch.wait_connected(5s));

  // Only logind's own signals count: another client sending the same signal
  // is not listened to.
  emit(bus, "org.example.Impostor", "PrepareForSleep", true);
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(state.quiet(now_ms()));

  emit(bus, "org.freedesktop.login1", "PrepareForSleep", true);
  ASSERT_TRUE(eventually([&] { return state.quiet(now_ms()); }));
  // A sleep sets quiet with no near end: more than 86,000,000 ms (about 24 h) ahead.
  EXPECT_GT(state.quiet_until(), now_ms() + 86'000'000);
  // While quiet, warning and error toasts are dropped but an "ok" toast still passes.
  EXPECT_TRUE(toast_dropped_when("warn", state.quiet(now_ms())));
  EXPECT_TRUE(toast_dropped_when("err", state.quiet(now_ms())));
  EXPECT_FALSE(toast_dropped_when("ok", state.quiet(now_ms())));

  // Wake-up: 20 s of quiet, the callback once, 8 s later.
  const auto woke = Clock::now();
  emit(bus, "org.freedesktop.login1", "PrepareForSleep", false);
  // The wake signal is sent twice; the count of exactly 1 below shows a repeated wake does not
  // fire the callback again.
  emit(bus, "org.freedesktop.login1", "PrepareForSleep", false);
  // Waking replaces the day-long quiet with a short one: it ends within 60 s but more than 15 s
  // ahead.
  ASSERT_TRUE(eventually([&] { return state.quiet_until() < now_ms() + 60'000; }));
  EXPECT_TRUE(state.quiet(now_ms()));
  EXPECT_GT(state.quiet_until(), now_ms() + 15'000);
  // After 7 s the callback must not have run yet; it must then come within 3 s, at 8 to 9.5 s
  // after the wake.
  std::this_thread::sleep_for(7s);
  EXPECT_EQ(resumes.load(), 0);
  ASSERT_TRUE(eventually([&] { return resumes.load() > 0; }, 3s));
  const auto delay = std::chrono::milliseconds(resumed_at_ms.load()) -
                     std::chrono::duration_cast<std::chrono::milliseconds>(woke.time_since_epoch());
  EXPECT_GE(delay, 8000ms);
  EXPECT_LT(delay, 9500ms);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(resumes.load(), 1);

  // A shutdown that is called off: quiet while it is asked, then 5 s more.
  SessionState fresh;
  // A null callback is accepted when only the state matters.
  SessionWatch second(fresh, nullptr, SessionWatchOptions{bus.address(), 8000ms, false});
  ASSERT_TRUE(second.wait_connected(5s));
  emit(bus, "org.freedesktop.login1", "PrepareForShutdown", true);
  ASSERT_TRUE(eventually([&] { return fresh.ending(); }));
  EXPECT_TRUE(fresh.quiet(now_ms()));
  emit(bus, "org.freedesktop.login1", "PrepareForShutdown", false);
  ASSERT_TRUE(eventually([&] { return !fresh.ending(); }));
  EXPECT_TRUE(fresh.quiet(now_ms()));
  // Calling off the shutdown clears `ending` and leaves at most 5 s of quiet.
  EXPECT_LE(fresh.quiet_until(), now_ms() + 5000);

  std::string log = test::read_file(home.data() / "logs" / "main.log");
  EXPECT_NE(log.find("[sessie] slaapstand"), std::string::npos);
  EXPECT_NE(log.find("[sessie] terug uit slaapstand"), std::string::npos);
  EXPECT_NE(log.find("[sessie] systeem gaat afsluiten"), std::string::npos);
}

TEST(SessionWatchSignals, TermAndHangupEndTheProcessCleanly) {
  for (int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    test::TempDir data;
    // The bus address points nowhere, so the signal handling is exercised without any bus;
    // XDG_DATA_HOME puts the log under `data`.
    test::BackgroundProcess probe({VORLEK_BINARY_DIR "/tests/session_watch_probe", "unix:path=/nonexistent/bus"},
                                  {{"XDG_DATA_HOME", data.path().string()}}, true);
    std::string out;
    for (auto end = Clock::now() + 10s; out.find("ready") == std::string::npos && Clock::now() < end;) {
      // A false read means the output ended, so the wait stops early and the "ready" check below
      // fails.
      if (!probe.read_some(out)) break;
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_NE(out.find("ready"), std::string::npos);
    probe.signal(sig);
    std::optional<int> code = probe.wait_for(5s);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
    EXPECT_NE(test::read_file(data / "Vorlek" / "logs" / "main.log").find("[sessie] afsluiten — Vorlek stopt netjes"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace vorlek
