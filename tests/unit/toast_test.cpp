// Toasts reach every page as "toast"; warnings and errors are dropped
// while the session is quiet (asleep, ending).
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "core/events.h"
#include "core/session_state.h"
#include "core/sys.h"
#include "core/toast.h"

namespace vorlek {
namespace {

struct Sent {
  EventTarget target;
  std::string name;
  json payload;
};

std::vector<Sent> capture(const std::function<void()>& act) {
  auto sent = std::make_shared<std::vector<Sent>>();
  set_event_sink([sent](EventTarget t, const std::string& name, const json& payload) {
    sent->push_back({t, name, payload});
  });
  act();
  set_event_sink(nullptr);
  return *sent;
}

TEST(Toast, ReachesEveryPageWithItsThreeTexts) {
  auto sent = capture([] { show_toast("Clip opgeslagen", "", "ok"); });
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, EventTarget::all_windows);
  EXPECT_EQ(sent[0].name, "toast");
  EXPECT_EQ(sent[0].payload, (json{{"kind", "ok"}, {"sub", ""}, {"title", "Clip opgeslagen"}}));
}

// Exit code 0 when, inside a quiet period, exactly "warn" and "err" are
// dropped. Runs in a child process: a quiet period, once begun, lasts for
// the whole process and would silence the toasts of every later test.
int quiet_period_scenario() {
  session_state().suspended(now_ms());
  if (!is_quiet_period()) return 1;
  for (const char* kind : {"warn", "err"}) {
    if (!capture([&] { show_toast("t", "s", kind); }).empty()) return 2;
  }
  for (const char* kind : {"ok", "busy", "rec", "game", "WARN", "error", "warn "}) {
    auto sent = capture([&] { show_toast("t", "s", kind); });
    if (sent.size() != 1 || sent[0].payload["kind"] != kind) return 3;
  }
  return 0;
}

TEST(Toast, QuietPeriodDropsExactlyWarnAndErr) {
  ASSERT_FALSE(is_quiet_period());
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(quiet_period_scenario()), ::testing::ExitedWithCode(0), "");
  // Outside it, warnings and errors reach the page.
  ASSERT_FALSE(is_quiet_period());
  for (const char* kind : {"warn", "err"}) EXPECT_EQ(capture([&] { show_toast("t", "s", kind); }).size(), 1u) << kind;
}

}  // namespace
}  // namespace vorlek
