// Toasts reach the main page as "toast"; warnings and errors are dropped
// while the session is quiet (asleep, ending).
#include <gtest/gtest.h>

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

TEST(Toast, ReachesTheMainPageWithItsThreeTexts) {
  auto sent = capture([] { show_toast("Clip opgeslagen", "", "ok"); });
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, EventTarget::main_window);
  EXPECT_EQ(sent[0].name, "toast");
  EXPECT_EQ(sent[0].payload, (json{{"kind", "ok"}, {"sub", ""}, {"title", "Clip opgeslagen"}}));
}

TEST(Toast, QuietPeriodDropsExactlyWarnAndErr) {
  session_state().suspended(now_ms());
  ASSERT_TRUE(is_quiet_period());
  for (const char* kind : {"warn", "err"}) {
    EXPECT_TRUE(capture([&] { show_toast("t", "s", kind); }).empty()) << kind;
  }
  for (const char* kind : {"ok", "busy", "rec", "game", "WARN", "error", "warn "}) {
    auto sent = capture([&] { show_toast("t", "s", kind); });
    ASSERT_EQ(sent.size(), 1u) << kind;
    EXPECT_EQ(sent[0].payload["kind"], kind);
  }
}

}  // namespace
}  // namespace vorlek
