// The record mode against a fake game detector and a fake FFmpeg, and the
// recorder's page channels.
#include "app/record_mode.h"

#include <thread>

#include <gtest/gtest.h>

#include "core/ctx.h"
#include "core/dispatch.h"
#include "recorder/buffer.h"
#include "recorder/channels.h"
#include "recorder/encoders.h"
#include "support/recorder_fakes.h"

namespace vorlek {
namespace {
using namespace std::chrono_literals;

// Adds a fake FFmpeg whose buffer process sleeps until it is stopped. It also adds a game detector
// that reports whatever `game` holds, so a case turns a game on by assigning it.
struct ModeFixture : test::RecorderFixture {
  test::FakeFfmpeg ff{"exec sleep 30"};  // a buffer process that runs until stopped
  std::optional<std::string> game;
  CurrentGameFn detector = [this] { return game; };

  // Resets the encoder cache and seeds its file with a single encoder. The settings:encoders
  // channel later answers with exactly this list.
  ModeFixture() {
    reset_encoder_cache_for_tests();
    test::write_file(encoder_cache_path(), R"({"encoders":["libx264"],"version":"2.3.2"})");
  }
  // Stops the recorder before clearing the cache, so no sleeping buffer process outlives the
  // fixture.
  ~ModeFixture() {
    stop_recorder(*rec);
    reset_encoder_cache_for_tests();
  }
  std::string state() { return recorder_state_name(*rec); }
};

TEST(RecordMode, AlwaysGamesAndManual) {
  struct Case {
    const char* mode;
    bool game_running;
    bool buffering_before;
    bool long_recording;
    const char* after;
  };
  // In "always" the buffer ends up buffering whatever its prior state. "games" follows the
  // detector, except that a running long recording keeps the buffer up. "manual" leaves the prior
  // state as it was. The unknown mode with a game running stays off.
  const Case cases[] = {
      {"always", false, false, false, "buffering"},
      {"always", false, true, false, "buffering"},
      {"games", true, false, false, "buffering"},
      {"games", false, false, false, "off"},
      {"games", false, true, false, "off"},      // the game ended: stop
      {"games", false, true, true, "buffering"},  // a long recording keeps it
      {"manual", true, false, false, "off"},
      {"manual", false, true, false, "buffering"},
      {"something", true, false, false, "off"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.game_running ? " game" : " no game") +
                 (c.buffering_before ? " buffering" : " off"));
    // Each case gets a fresh fixture, so no recorder state leaks from one row into the next.
    ModeFixture f;
    f.store->set("recordMode", c.mode);
    if (c.buffering_before) {
      start_recorder(*f.rec);
      ASSERT_EQ(f.state(), "buffering");
    }
    if (c.long_recording) {
      // Writes to the recorder state are made under state_mu, as in every test here.
      std::lock_guard<std::mutex> g(f.rec->state_mu);
      f.rec->state.long_recording = std::make_shared<LongRecording>();
    }
    if (c.game_running) f.game = "Deadlock";
    apply_record_mode(*f.rec, *f.store, f.detector);
    EXPECT_EQ(f.state(), c.after);
  }
}

TEST(RecordMode, StartingIsLeftAloneButTheFailureSyncRestarts) {
  ModeFixture f;
  {
    std::lock_guard<std::mutex> g(f.rec->state_mu);
    f.rec->state.state = "starting";  // left so by a handled failure
  }
  // apply_record_mode leaves a recorder in "starting" untouched.
  apply_record_mode(*f.rec, *f.store, f.detector);
  EXPECT_EQ(f.state(), "starting");

  sync_buffer_to_record_mode(*f.rec, [] { return true; });  // quiet period: nothing
  EXPECT_EQ(f.state(), "starting");
  // When the predicate reports that it is outside the quiet period, the sync starts the buffer
  // again.
  sync_buffer_to_record_mode(*f.rec, [] { return false; });
  EXPECT_EQ(f.state(), "buffering");
}

TEST(RecordMode, WakeUpRestartsOnlyWhenTheModeWantsTheBuffer) {
  ModeFixture f;
  f.store->set("recordMode", "games");
  // In "games" mode the first call finds no game and does nothing. The second call, after the
  // detector reports a game, starts the buffer.
  on_record_mode(*f.rec, *f.store, f.detector);  // no game: nothing
  EXPECT_EQ(f.state(), "off");
  f.game = "Deadlock";
  on_record_mode(*f.rec, *f.store, f.detector);
  EXPECT_EQ(f.state(), "buffering");
}

TEST(RecorderChannels, StartStatusStopAndEncoders) {
  ModeFixture f;
  AppCtx ctx;
  ctx.store = f.store;
  ctx.recorder = f.rec;
  ChannelTable table;
  register_recorder_channels(table);
  // Each call goes through the same dispatch path a page's IPC call takes, with an empty argument
  // array.
  auto call = [&](const char* ch) { return dispatch_ipc_call(ctx, table, ch, json::array()); };

  auto started = call("rec:start");
  ASSERT_TRUE(started.ok());
  EXPECT_EQ(*started, nullptr);  // answered at once
  // The buffer comes up after the call has returned, so the state is polled for up to 5 s.
  ASSERT_TRUE(test::RecorderFixture::wait_until([&] { return f.state() == "buffering"; }, 5s));
  auto status = call("rec:status");
  ASSERT_TRUE(status.ok());
  EXPECT_EQ((*status)["state"], "buffering");
  EXPECT_TRUE((*status)["bufferSince"].is_number());

  {
    std::lock_guard<std::mutex> g(f.rec->state_mu);
    // Degrades the state so that the restart's reset becomes observable.
    f.rec->state.fallback_level = 3;
    f.rec->state.disabled_audio = {"mic"};
  }
  ASSERT_TRUE(call("rec:restart").ok());  // resets at once, restarts on a thread
  // Both values read as reset right away, before the restart thread has finished.
  EXPECT_EQ((*call("rec:status"))["degraded"], 0);
  EXPECT_EQ((*call("rec:status"))["disabled"], json::array());
  // The restarting flag drops once the restart thread is done. Only then is the state expected to
  // be buffering again.
  ASSERT_TRUE(test::RecorderFixture::wait_until([&] { return !f.rec->restarting.load(); }, 5s));
  EXPECT_EQ(f.state(), "buffering");

  ASSERT_TRUE(call("rec:stop").ok());
  EXPECT_EQ((*call("rec:status"))["state"], "off");
  // The encoder list comes from the cache file the fixture seeded.
  EXPECT_EQ(*call("settings:encoders"), json::parse(R"(["libx264"])"));
}

}  // namespace
}  // namespace vorlek
