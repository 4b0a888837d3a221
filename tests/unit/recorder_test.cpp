// The recorder's status object, its hook, and the segment list reader.
#include "recorder/recorder.h"

#include <gtest/gtest.h>

#include "recorder/segments.h"
#include "support/recorder_fakes.h"

namespace vorlek {
namespace {

// The dump has its keys sorted, so the whole default status is compared as text. Defaults shown
// include 30 clip seconds, 18000 kbps, encode mode and the screen source.
TEST(RecorderStatus, FreshRecorderGolden) {
  test::RecorderFixture f;
  EXPECT_EQ(recorder_status(*f.rec).dump(),
            R"({"bufferSince":null,"camera":false,"cameraMsg":null,"clipSeconds":30,"degraded":0,"disabled":[],)"
            R"("error":null,"game":null,"gpu":false,"kbps":18000,"lastError":null,"mode":"encode","perApp":false,)"
            R"("recording":false,"recordingSince":null,"source":"screen","state":"off","tracks":[]})");
}

TEST(RecorderStatus, ReflectsTheState) {
  test::RecorderFixture f;
  // The setting is stored as text, and the status shows it as the string "45", not a number.
  f.store->set("clipSeconds", "45");  // passed on as stored
  {
    std::lock_guard<std::mutex> g(f.rec->state_mu);
    RecorderState& s = f.rec->state;
    s.state = "starting";
    s.started_at_ms = 1765500000000;  // older start: not shown while starting
    // The status lists disabled keys sorted, so "discord" comes before "game".
    s.disabled_audio = {"game", "discord"};
    // The status shows only each track's label, in track order.
    s.tracks = {{"game", "Spel", 1}, {"mic", "Microfoon", 0.5}};
    s.game = "Deadlock";
    // With window_active set, the status reports "window" as the source.
    s.window_active = true;
    // A long recording makes "recording" true and supplies recordingSince.
    s.long_recording = std::make_shared<LongRecording>();
    s.long_recording->started_ms = 1765500001000;
  }
  json st = recorder_status(*f.rec);
  EXPECT_EQ(st["bufferSince"], nullptr);
  EXPECT_EQ(st["clipSeconds"], "45");
  EXPECT_EQ(st["disabled"], json::parse(R"(["discord","game"])"));
  EXPECT_EQ(st["tracks"], json::parse(R"(["Spel","Microfoon"])"));
  EXPECT_EQ(st["game"], "Deadlock");
  EXPECT_EQ(st["source"], "window");
  EXPECT_EQ(st["recording"], true);
  EXPECT_EQ(st["recordingSince"], 1765500001000);
  {
    std::lock_guard<std::mutex> g(f.rec->state_mu);
    f.rec->state.state = "buffering";
  }
  // Once the state is buffering, bufferSince shows started_at_ms.
  EXPECT_EQ(recorder_status(*f.rec)["bufferSince"], 1765500000000);
}

TEST(RecorderHook, EmptySlotDropsAndCallbackMayReadTheRecorder) {
  auto services = std::make_shared<test::FakeCaptureServices>();
  test::DataHome home;
  auto store = load_settings_from(home.data() / "settings.json");
  auto rec = std::make_shared<Recorder>(store, services);
  // With the hook slot still empty, the event is dropped and nothing fails.
  recorder_emit(*rec, recorder_event::StatusChanged{});  // no callback yet: dropped

  std::string seen;
  // The callback reads recorder_status on the same recorder. This checks that recorder_emit calls
  // it without holding a lock that recorder_status needs.
  rec->recorder_hook.fill([&](const RecorderEvent& e) {
    if (std::holds_alternative<recorder_event::StatusChanged>(e)) seen = recorder_status(*rec)["state"];
  });
  recorder_emit(*rec, recorder_event::StatusChanged{});
  EXPECT_EQ(seen, "off");
}

TEST(SegmentList, ReadsCompleteLinesOfExistingFiles) {
  test::TempDir dir;
  for (const char* name : {"seg0003.mkv", "seg0004.mkv", "seg0005.mkv", "seg0006.mkv"}) {
    test::write_file(dir / name, "x");
  }
  // Duration is end minus start, so the first line gives 8.016 - 6 = 2.016. A third field is
  // ignored, giving 10 - 8.016 = 1.984. A reversed range such as 10.0 to 9.5 is floored at 0.
  const std::string text =
      "seg0003.mkv,6.000000,8.016000\n"
      "seg0004.mkv,8.016000,10.000000,extra\n"
      "  seg0005.mkv,10.0,9.5  \r\n"    // trimmed; duration never negative
      "seg0009.mkv,12.0,14.0\n"         // file missing
      "seg0006.mkv,abc,16.0\n"          // time does not parse
      "seg0006.mkv,14.0\n"              // two fields
      "\n"
      "seg0006.mkv,14.000000,16.000000";  // no final line feed
  test::write_file(dir / "list.csv", text);
  // Four lines survive: seg0003, seg0004, seg0005 and the final seg0006 line. The last one has no
  // line feed and is still read.
  auto segs = list_buffer_segments(dir.path());
  ASSERT_EQ(segs.size(), 4u);
  EXPECT_EQ(segs[0].path, dir / "seg0003.mkv");
  EXPECT_NEAR(segs[0].duration, 2.016, 1e-9);
  EXPECT_NEAR(segs[1].duration, 1.984, 1e-9);
  EXPECT_EQ(segs[2].path, dir / "seg0005.mkv");
  EXPECT_EQ(segs[2].duration, 0.0);
  EXPECT_EQ(segs[3].path, dir / "seg0006.mkv");
  // A directory that does not exist gives an empty list.
  EXPECT_TRUE(list_buffer_segments(dir / "missing").empty());
}

}  // namespace
}  // namespace vorlek
