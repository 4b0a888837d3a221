// Monitors from XRandR on a private Xvfb split into two monitors.
#include "platform/display_infos.h"

#include <gtest/gtest.h>

#include "support/private_display.h"
#include "support/test_util.h"

namespace vorlek {
namespace {

TEST(Displays, TwoMonitorsOnOneScreen) {
  test::PrivateDisplay x;
  test::ScopedEnv display("DISPLAY", x.name());
  // A 60 Hz mode on the one output, then two monitors: the primary one on
  // the right with that output, a second one (no output) at 0,0 left of it.
  ASSERT_EQ(x.run({"xrandr", "--newmode", "1920x1080_60", "173.00", "1920", "2048", "2248", "2576", "1080", "1083",
                   "1088", "1120"}).exit_code, 0);
  ASSERT_EQ(x.run({"xrandr", "--addmode", "screen", "1920x1080_60"}).exit_code, 0);
  ASSERT_EQ(x.run({"xrandr", "--output", "screen", "--mode", "1920x1080_60"}).exit_code, 0);
  ASSERT_EQ(x.run({"xrandr", "--setmonitor", "Links", "640/169x1080/286+0+0", "none"}).exit_code, 0);
  ASSERT_EQ(x.run({"xrandr", "--setmonitor", "*Rechts", "1280/339x1024/271+640+0", "screen"}).exit_code, 0);

  std::vector<DisplayOutput> outputs = platform::enum_display_outputs();
  ASSERT_EQ(outputs.size(), 2u);
  const DisplayOutput& first = outputs[0];
  const DisplayOutput& second = outputs[1];
  EXPECT_EQ(first.id, "a0o0");
  EXPECT_EQ(second.id, "a0o1");
  // The X server lists the primary monitor first.
  EXPECT_TRUE(first.primary);
  EXPECT_FALSE(second.primary);
  EXPECT_EQ(first.x, 640);
  EXPECT_EQ(first.width, 1280);
  EXPECT_EQ(first.height, 1024);
  EXPECT_EQ(first.refresh_hz, 60u);
  EXPECT_EQ(second.x, 0);
  EXPECT_EQ(second.width, 640);
  EXPECT_EQ(second.refresh_hz, 0u);  // no output, no mode

  json list = list_displays();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["label"], "Scherm 1 \u2014 1280\u00d71024 @ 60 Hz (hoofdscherm)");
  EXPECT_EQ(list[0]["hz"], 60);
  EXPECT_EQ(list[1]["label"], "Scherm 2 \u2014 640\u00d71080");
  EXPECT_TRUE(list[1]["hz"].is_null());
  EXPECT_EQ(list[1]["primary"], false);

  EXPECT_EQ(find_display("a0o1").x, 0);
  EXPECT_EQ(find_display(nullptr).id, "a0o0");
  EXPECT_EQ(find_display("a9o9").id, "a0o0");
}

TEST(Displays, NoDisplayAtAll) {
  test::ScopedEnv display("DISPLAY", ":9999");
  EXPECT_TRUE(platform::enum_display_outputs().empty());
  EXPECT_EQ(list_displays(), json::array());
  // The fallback display (its fields are checked in the unit tests).
  EXPECT_EQ(find_display(nullptr).id, "a0o0");
}

}  // namespace
}  // namespace vorlek
