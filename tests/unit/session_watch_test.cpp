// The quiet-period state machine and the toast rule.
#include "platform/session_watch.h"

#include <gtest/gtest.h>

namespace vorlek {
namespace {

constexpr std::uint64_t T = 1'700'000'000'000;

TEST(SessionState, SleepAndWake) {
  SessionState s;
  EXPECT_FALSE(s.quiet(T));
  s.suspended(T);
  EXPECT_TRUE(s.quiet(T + 3'600'000));  // asleep for an hour
  EXPECT_TRUE(s.resumed(T + 3'600'000));
  EXPECT_EQ(s.quiet_until(), T + 3'600'000 + 20'000);
  // The second resume report of the same wake-up does nothing.
  EXPECT_FALSE(s.resumed(T + 3'600'001));
  EXPECT_EQ(s.quiet_until(), T + 3'600'000 + 20'000);
  EXPECT_TRUE(s.quiet(T + 3'619'999));
  EXPECT_FALSE(s.quiet(T + 3'620'000));
}

TEST(SessionState, ResumeWithoutSuspendDoesNothing) {
  SessionState s;
  EXPECT_FALSE(s.resumed(T));
  EXPECT_EQ(s.quiet_until(), 0u);
  s.end_cancelled(T);  // 5 s ahead: under the 60 s threshold
  EXPECT_FALSE(s.resumed(T));
  EXPECT_EQ(s.quiet_until(), T + 5000);
}

TEST(SessionState, CancelledEnd) {
  SessionState s;
  s.end_requested();
  EXPECT_TRUE(s.ending());
  EXPECT_TRUE(s.quiet(T + 999'999'999));  // quiet for as long as it ends
  s.end_cancelled(T);
  EXPECT_FALSE(s.ending());
  EXPECT_TRUE(s.quiet(T + 4999));
  EXPECT_FALSE(s.quiet(T + 5000));

  // A later quiet time is not shortened by a cancelled end.
  SessionState asleep;
  asleep.suspended(T);
  asleep.end_cancelled(T);
  EXPECT_EQ(asleep.quiet_until(), T + 86'400'000);
}

TEST(SessionState, ToastRule) {
  struct Case {
    const char* kind;
    bool quiet;
    bool dropped;
  };
  const Case cases[] = {
      {"warn", true, true},   {"err", true, true},    {"ok", true, false},   {"busy", true, false},
      {"rec", true, false},   {"game", true, false},  {"Warn", true, false}, {"error", true, false},
      {"warn ", true, false}, {"warn", false, false}, {"err", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(toast_dropped_when(c.kind, c.quiet), c.dropped) << c.kind << " " << c.quiet;
  }
}

}  // namespace
}  // namespace vorlek
