// Labels of the display list and how `monitorId` picks a display.
#include "platform/display_infos.h"

#include <gtest/gtest.h>

namespace vorlek {
namespace {

// Sets only the fields these tests compare. Ids such as "a0o1" stay plain strings.
DisplayOutput out(const char* id, int w, int h, unsigned hz, bool primary) {
  DisplayOutput o;
  o.id = id;
  o.width = w;
  o.height = h;
  o.refresh_hz = hz;
  o.primary = primary;
  return o;
}

TEST(DisplayInfos, LabelsFollowListPosition) {
  // The second display reports 0 Hz, and the expected JSON shows it as "hz": null with no rate in
  // its label. Its primary flag adds a suffix to the label instead. Numbering in the labels
  // follows list order, not the ids.
  json list = display_infos({out("a0o0", 2560, 1440, 144, false), out("a0o1", 1920, 1080, 0, true)});
  const json expected = json::parse(R"j([
    {"height":1440,"hz":144,"id":"a0o0","label":"Scherm 1 — 2560×1440 @ 144 Hz","primary":false,"width":2560},
    {"height":1080,"hz":null,"id":"a0o1","label":"Scherm 2 — 1920×1080 (hoofdscherm)","primary":true,"width":1920}
  ])j");
  EXPECT_EQ(list, expected);
}

TEST(DisplayInfos, PickDisplay) {
  const std::vector<DisplayOutput> two = {out("a0o0", 1280, 720, 60, false), out("a0o1", 1920, 1080, 60, true)};
  struct Case {
    json id;
    const char* expected;
  };
  // An exact id match picks that display. Null, an unknown id, a number and an empty string all
  // fall back to the primary "a0o1".
  const Case cases[] = {
      {"a0o0", "a0o0"}, {"a0o1", "a0o1"}, {nullptr, "a0o1"}, {"a5o0", "a0o1"}, {1, "a0o1"}, {"", "a0o1"},
  };
  for (const Case& c : cases) EXPECT_EQ(pick_display(two, c.id).id, c.expected) << c.id;

  // With no displays at all, pick_display still returns one: a primary 1920x1080 at 60 Hz with id
  // "a0o0".
  DisplayOutput fallback = pick_display({}, "a0o1");
  EXPECT_EQ(fallback.id, "a0o0");
  EXPECT_EQ(fallback.width, 1920);
  EXPECT_EQ(fallback.height, 1080);
  EXPECT_EQ(fallback.refresh_hz, 60u);
  EXPECT_TRUE(fallback.primary);
}

}  // namespace
}  // namespace vorlek
