// Saving decisions that need no buffer: the cooldown, the clip's file name,
// and the refusals and queueing of save_clip.
#include "recorder/save.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "core/events.h"
#include "core/store.h"
#include "support/page_events.h"
#include "support/test_util.h"

namespace vorlek {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = ClipSaveState::Clock;
using test::toast;

// Going by the expected values, the remaining cooldown of 5000 ms minus the elapsed time is
// rounded up to whole seconds. At 3200 ms, 1800 ms are left and the text says 2. At 4500 ms, 500
// ms are left and it still says 1, in the singular form. From 5000 ms on there is no text, and
// with no earlier request (nullopt) there is none either.
TEST(ClipCooldown, CountsWholeSecondsUpToTheFifth) {
  const auto t0 = Clock::now();
  struct Case {
    std::chrono::milliseconds after;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {0ms, "Je kunt over 5 seconden weer clippen"}, {3200ms, "Je kunt over 2 seconden weer clippen"},
      {4000ms, "Je kunt over 1 seconde weer clippen"}, {4500ms, "Je kunt over 1 seconde weer clippen"},
      {5000ms, std::nullopt},                        {9000ms, std::nullopt},
  };
  for (const auto& c : cases) {
    // Tags each iteration with its offset in milliseconds, so a failure names the case.
    SCOPED_TRACE(c.after.count());
    EXPECT_EQ(clip_cooldown_text(t0, t0 + c.after), c.want);
  }
  EXPECT_EQ(clip_cooldown_text(std::nullopt, t0), std::nullopt);
}

TEST(ClipFileName, GameOrClipThenTheTimeAndANumberWhenTaken) {
  test::TempDir dir;
  const std::string ts = "2024-05-01 21-04-09";
  EXPECT_EQ(clip_file_path(dir.path(), std::nullopt, ts), dir / "Clip 2024-05-01 21-04-09.mp4");
  // The colon and the question mark are dropped from the game name, and its space is kept.
  EXPECT_EQ(clip_file_path(dir.path(), "Half: Life?", ts), dir / "Half Life 2024-05-01 21-04-09.mp4");
  // Two saves in one second must not overwrite each other.
  test::write_file(dir / "Clip 2024-05-01 21-04-09.mp4", "first");
  // The suffix is chosen by looking at the files already on disk, so each taken name has to be
  // written first before the next number shows.
  EXPECT_EQ(clip_file_path(dir.path(), std::nullopt, ts), dir / "Clip 2024-05-01 21-04-09 (2).mp4");
  test::write_file(dir / "Clip 2024-05-01 21-04-09 (2).mp4", "second");
  EXPECT_EQ(clip_file_path(dir.path(), std::nullopt, ts), dir / "Clip 2024-05-01 21-04-09 (3).mp4");
}

TEST(SaveClip, RefusalsAndQueueingWithoutABuffer) {
  test::DataHome home;
  auto store = load_settings_from(home.data() / "settings.json");
  // The recorder is built with nullptr as its second argument, which is the state this test treats
  // as having no buffer.
  auto rec = std::make_shared<Recorder>(store, nullptr);
  test::PageEvents log;
  // Calls take() on the log, so each check sees only the toasts raised since the previous check.
  auto toasts = [&] { return test::toasts_in(log.take()); };

  // Buffer off: a request without trigger is told, one with a trigger is not.
  EXPECT_EQ(save_clip(*rec, std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(toasts(), (std::vector<json>{toast("Buffer staat uit", "Zet de replay-buffer aan om clips te maken.",
                                                 "warn")}));
  // The first argument is the trigger; with it present, the refusal stays silent.
  EXPECT_EQ(save_clip(*rec, 10, SaveLabel{"Chat-clip", "!clip door Piet (YouTube)"}), std::nullopt);
  EXPECT_EQ(toasts(), std::vector<json>{});

  // The cooldown counts from the accepted request, which failed.
  EXPECT_EQ(save_clip(*rec, 10, std::nullopt), std::nullopt);
  EXPECT_EQ(toasts(), (std::vector<json>{toast("Even wachten", "Je kunt over 5 seconden weer clippen", "warn")}));

  // Behind a running save: told once, waits, then goes on when it ends.
  {
    // Clears the cooldown stamp under the mutex that guards it, so the next request is not refused
    // by the cooldown.
    std::lock_guard<std::mutex> g(clip_save_state().last_clip_request_mu);
    clip_save_state().last_clip_request_at.reset();
  }
  // With saving set, save_clip queues behind the running save instead of refusing.
  rec->saving = true;
  // launch::async forces its own thread, so the main thread can watch the call stay blocked.
  auto waiting = std::async(std::launch::async, [&] { return save_clip(*rec, std::nullopt, std::nullopt); });
  std::this_thread::sleep_for(400ms);
  // A timeout status after 400 ms proves the queued call is still waiting rather than already
  // returned.
  EXPECT_EQ(waiting.wait_for(0ms), std::future_status::timeout);
  EXPECT_EQ(toasts(), (std::vector<json>{toast("Even wachten…",
                                                 "Vorige clip wordt nog opgeslagen, deze komt erachteraan", "busy")}));
  // Ending the save lets the waiting call continue; it then meets the buffer-off refusal, which
  // explains the nullopt result and the warn toast.
  rec->saving = false;
  EXPECT_EQ(waiting.get(), std::nullopt);
  EXPECT_EQ(toasts(), (std::vector<json>{toast("Buffer staat uit", "Zet de replay-buffer aan om clips te maken.",
                                                 "warn")}));
  EXPECT_FALSE(rec->saving);
}

}  // namespace
}  // namespace vorlek
