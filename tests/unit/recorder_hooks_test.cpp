// The recorder and library hooks: events, repeat-suppressed notices and the
// automatic-upload queue.
#include "app/recorder_hooks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "core/ctx.h"
#include "core/events.h"
#include "core/log.h"
#include "core/store.h"
#include "recorder/save.h"
#include "support/page_events.h"
#include "support/process_util.h"
#include "support/test_util.h"

namespace vorlek {
namespace {
using namespace std::chrono_literals;

// Each test gets its own data home, settings file and recorder. PageEvents captures what is sent
// to the pages. The destructor removes any installed upload worker, so the next test starts
// without one.
struct RecorderHooks : ::testing::Test {
  test::DataHome home;
  std::shared_ptr<AppCtx> ctx = std::make_shared<AppCtx>();
  test::PageEvents events;
  RecorderHooks() {
    ctx->store = load_settings_from(home.data() / "settings.json");
    ctx->recorder = std::make_shared<Recorder>(ctx->store, nullptr);
  }
  ~RecorderHooks() override { set_auto_upload_worker(nullptr); }
};

TEST_F(RecorderHooks, NoticesRepeatOnlyAfterHalfAnHour) {
  const auto t0 = std::chrono::steady_clock::now();
  // The first notice with a given text is always due. The clock is kept per text, which is why
  // "Camera weg" at 600 s is due while "Schijf vol" is not.
  EXPECT_TRUE(notice_due(*ctx, "Schijf vol", t0));
  EXPECT_FALSE(notice_due(*ctx, "Schijf vol", t0 + 600s));
  EXPECT_TRUE(notice_due(*ctx, "Camera weg", t0 + 600s));
  EXPECT_FALSE(notice_due(*ctx, "Schijf vol", t0 + 1800s));  // exactly 30 minutes still counts as within
  // At 1900 s more than 30 minutes have passed since t0, so the notice is shown. That also
  // restarts its clock.
  EXPECT_TRUE(notice_due(*ctx, "Schijf vol", t0 + 1900s));
  // Only 100 s have passed since the notice shown at 1900 s, so it is suppressed again.
  EXPECT_FALSE(notice_due(*ctx, "Schijf vol", t0 + 2000s));

  // Of two identical notices, only one becomes a toast. The log is checked for the line carrying
  // the silent marker.
  on_clip_saved(*ctx, recorder_event::Notice{"Buffer ingekort"});
  on_clip_saved(*ctx, recorder_event::Notice{"Buffer ingekort"});
  auto got = events.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, "toast");
  EXPECT_EQ(got[0].second, (json{{"title", "Let op"}, {"sub", "Buffer ingekort"}, {"kind", "warn"}}));
  EXPECT_NE(test::read_file(log_path()).find("[recorder] (stil) Buffer ingekort"), std::string::npos);
}

TEST_F(RecorderHooks, StatusProcessingAndLibraryEvents) {
  // Each hook event maps to one page event. StatusChanged carries the full status object of the
  // recorder.
  on_clip_saved(*ctx, recorder_event::StatusChanged{});
  on_clip_saved(*ctx, recorder_event::Processing{true});
  on_clip_saved(*ctx, recorder_event::Processing{false});
  on_library_changed();
  auto got = events.take();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], (test::PageEvent{"rec:status", recorder_status(*ctx->recorder)}));
  EXPECT_EQ(got[1], (test::PageEvent{"rec:processing", true}));
  EXPECT_EQ(got[2], (test::PageEvent{"rec:processing", false}));
  EXPECT_EQ(got[3], (test::PageEvent{"lib:changed", nullptr}));
}

TEST_F(RecorderHooks, WhichClipsGoToTheAutomaticUpload) {
  const json hotkey_clip = {{"id", "c1"}, {"type", "video"}, {"kind", "clip"}, {"title", "Clip 21-04"}};
  // This clip differs from hotkey_clip only in its title, which begins with ⚡ (three bytes). That
  // title is what the "auto only" cases tell apart.
  const json auto_clip = {{"id", "c2"}, {"type", "video"}, {"kind", "clip"}, {"title", "\xE2\x9A\xA1 Kill"}};
  const json recording = {{"id", "c3"}, {"type", "video"}, {"kind", "recording"}, {"title", "\xE2\x9A\xA1 Long"}};
  const json shot = {{"id", "c4"}, {"type", "screenshot"}, {"title", "x"}};
  struct Case {
    std::string what;
    json settings;
    json clip;
    bool want;
  };
  // The base settings: uploads on, signed in, all kinds.
  const json on = {{"autoUpload", true}, {"token", "t0k"}, {"autoUploadKinds", "all"}};
  // Merges extra keys over `on`, so each case changes only one or two settings.
  auto with = [&](json extra) {
    json s = on;
    s.update(extra);
    return s;
  };
  // A screenshot never qualifies. A recording needs autoUploadRecordings. A bare video with no id
  // and no kind still qualifies.
  const std::vector<Case> cases = {
      {"all kinds, hotkey clip", on, hotkey_clip, true},
      {"all kinds, automatic clip", on, auto_clip, true},
      {"off", with({{"autoUpload", false}}), hotkey_clip, false},
      {"signed out", with({{"token", ""}}), hotkey_clip, false},
      {"screenshot", on, shot, false},
      {"auto only, hotkey clip", with({{"autoUploadKinds", "auto"}}), hotkey_clip, false},
      {"auto only, automatic clip", with({{"autoUploadKinds", "auto"}}), auto_clip, true},
      {"recording without its setting", on, recording, false},
      {"recording with its setting", with({{"autoUploadRecordings", true}}), recording, true},
      {"recording, auto only", with({{"autoUploadRecordings", true}, {"autoUploadKinds", "auto"}}),
       json{{"id", "c5"}, {"type", "video"}, {"kind", "recording"}, {"title", "Lang"}}, false},
      {"no id is still queued", on, json{{"type", "video"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // update merges into the store. A key outside `on`, such as autoUploadRecordings, therefore
    // stays set for the rows after the one that sets it.
    ctx->store->update(c.settings);
    EXPECT_EQ(auto_upload_wanted(*ctx->store, c.clip), c.want);
  }

  // A clip whose share link is being made is left to the link.
  ctx->store->update(on);
  {
    // Marks c1 as having a share link in progress. The set is shared process-wide state, so the
    // test erases the id again afterwards.
    std::lock_guard<std::mutex> g(clip_save_state().pending_share_links_mu);
    clip_save_state().pending_share_links.insert("c1");
  }
  EXPECT_FALSE(auto_upload_wanted(*ctx->store, hotkey_clip));
  std::lock_guard<std::mutex> g(clip_save_state().pending_share_links_mu);
  clip_save_state().pending_share_links.erase("c1");
}

TEST_F(RecorderHooks, SavedClipsQueueAndOneWorkerEmptiesTheQueue) {
  ctx->store->update({{"autoUpload", true}, {"token", "t0k"}});
  // No worker installed yet: the queue waits.
  on_clip_saved(*ctx, recorder_event::ClipSaved{json{{"id", "a"}, {"type", "video"}}});
  {
    // Without a worker, the id stays queued and running stays false.
    std::lock_guard<std::mutex> g(ctx->auto_upload_mu);
    EXPECT_EQ(ctx->auto_upload.queue, std::deque<std::string>{"a"});
    EXPECT_FALSE(ctx->auto_upload.running);
  }

  std::atomic<int> workers{0};
  std::mutex uploaded_mu;
  std::vector<std::string> uploaded;
  // hold keeps the first worker busy, so b and c arrive while it is running. This shows they join
  // its queue rather than starting a second worker.
  std::atomic<bool> hold{true};
  set_auto_upload_worker([&] {
    ++workers;
    while (hold) std::this_thread::sleep_for(5ms);
    for (;;) {
      std::string id;
      {
        std::lock_guard<std::mutex> g(ctx->auto_upload_mu);
        if (ctx->auto_upload.queue.empty()) {
          ctx->auto_upload.running = false;
          return;
        }
        id = ctx->auto_upload.queue.front();
        ctx->auto_upload.queue.pop_front();
      }
      std::lock_guard<std::mutex> g(uploaded_mu);
      uploaded.push_back(id);
    }
  });
  // "a" was queued before the worker was installed, and this save hands the whole queue to one
  // worker.
  on_clip_saved(*ctx, recorder_event::ClipSaved{json{{"id", "b"}, {"type", "video"}}});
  on_clip_saved(*ctx, recorder_event::ClipSaved{json{{"id", "c"}, {"type", "video"}}});
  hold = false;
  ASSERT_TRUE(test::wait_until([&] {
    std::lock_guard<std::mutex> g(ctx->auto_upload_mu);
    return !ctx->auto_upload.running;
  }, 2s));
  // One worker handled all three clips, in the order they were saved.
  EXPECT_EQ(workers, 1);
  std::lock_guard<std::mutex> g(uploaded_mu);
  EXPECT_EQ(uploaded, (std::vector<std::string>{"a", "b", "c"}));
  auto got = events.take();
  // Each saved clip also announces a library change, which makes three.
  EXPECT_EQ(test::count_event(got, "lib:changed", nullptr), 3);
}

}  // namespace
}  // namespace vorlek
