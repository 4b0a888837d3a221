// Progress callbacks: one event per call, numbers as the pages expect them.
#include <gtest/gtest.h>

#include <limits>
#include <mutex>
#include <vector>

#include "core/events.h"
#include "core/progress.h"

using namespace vorlek;

namespace {
// Collects each (name, payload) pair the sink receives, in arrival order. The mutex guards the
// vector because the sink may be called from another thread.
struct Captured {
  std::mutex mu;
  std::vector<std::pair<std::string, json>> events;
};
}  // namespace

TEST(Progress, PayloadsTable) {
  auto cap = std::make_shared<Captured>();
  // The sink also checks that every progress event goes to all windows.
  set_event_sink([cap](EventTarget target, const std::string& name, const json& payload) {
    EXPECT_EQ(target, EventTarget::all_windows);
    std::lock_guard<std::mutex> g(cap->mu);
    cap->events.emplace_back(name, payload);
  });
  // NaN and infinity both come out as JSON null in the table below.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Share progress becomes a whole percentage. 0.574 gives 57.0, and 0.125 gives 12.5, which
  // rounds up to 13.0.
  emit_share_progress("c1", "youtube")(0.574);
  emit_share_progress("c1", "tiktok")(0.125);
  emit_share_progress("c1", "youtube")(nan);
  // Subtitle progress is passed on unclamped, so 1.5 and -0.25 stay as given. The callback form
  // reports stage "text", while report_subs_progress takes its stage as an argument.
  emit_subs_progress()(1.5);
  report_subs_progress("model", -0.25);
  emit_export_progress("g")(0.5);
  emit_edit_export_progress("e")(std::numeric_limits<double>::infinity());
  emit_montage_progress()(0.0);
  // Clears the sink so later tests do not write into cap.
  set_event_sink(nullptr);

  const std::vector<std::pair<std::string, std::string>> want = {
      {"share:progress", R"({"id":"c1","pct":57.0,"provider":"youtube"})"},
      {"share:progress", R"({"id":"c1","pct":13.0,"provider":"tiktok"})"},
      {"share:progress", R"({"id":"c1","pct":null,"provider":"youtube"})"},
      {"subs:progress", R"({"progress":1.5,"stage":"text"})"},
      {"subs:progress", R"({"progress":-0.25,"stage":"model"})"},
      {"export:progress", R"({"id":"g","progress":0.5})"},
      {"export:progress", R"({"id":"e","progress":null})"},
      {"montage:progress", R"({"progress":0.0})"},
  };
  ASSERT_EQ(cap->events.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(cap->events[i].first, want[i].first);
    // The dumped text is compared, so key order and number formatting such as 57.0 against 0.5 are
    // checked as well.
    EXPECT_EQ(cap->events[i].second.dump(), want[i].second);
  }
}
