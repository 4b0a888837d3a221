// Screenshots on a private X server with a known background, long
// recordings riding on the real buffer (the generated picture): length, a
// ruined copy left out, a join error that names a piece; and
// the camera test's outcomes.
#include <gtest/gtest.h>

#include <thread>

#include "core/log.h"
#include "library/library.h"
#include "recorder/buffer.h"
#include "recorder/encoders.h"
#include "recorder/long_recording.h"
#include "recorder/save.h"
#include "recorder/screenshot.h"
#include "recorder/webcams.h"
#include "support/page_events.h"
#include "support/private_display.h"
#include "support/recorder_fakes.h"

namespace vorlek {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::RecorderFixture;
using test::ScopedEnv;

struct LibraryRecorder : RecorderFixture {
  LibraryRecorder() {
    rec->library = std::make_shared<ClipLibrary>(store);
    load_library(*rec->library);
    reset_encoder_cache_for_tests();
    test::write_file(encoder_cache_path(), R"({"encoders":["libx264"],"version":"2.3.2"})");
    store->update({{"clipSeconds", 15}, {"fps", 15}, {"quality", "low"}, {"recordMode", "manual"}});
  }
  ~LibraryRecorder() {
    stop_recorder(*rec);
    std::this_thread::sleep_for(300ms);
    reset_encoder_cache_for_tests();
  }
  std::string state() { return recorder_state_name(*rec); }
};

double duration_of(const fs::path& p) {
  auto out = test::run({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", p.string()},
                       {}, {}, 20s)
                 .out;
  return std::atof(out.c_str());
}

TEST(Screenshot, OneFrameOfTheKnownBackgroundEvenWithTheBufferOff) {
  if (!test::have_program("Xvfb") || !test::have_program("xsetroot")) GTEST_SKIP() << "Xvfb and xsetroot are needed";
  test::PrivateDisplay display;
  ASSERT_EQ(display.run({"xsetroot", "-solid", "#2050a0"}).exit_code, 0);
  ScopedEnv x("DISPLAY", display.name());
  LibraryRecorder f;
  f.services->display.x = 100;
  f.services->display.y = 50;
  auto clip = take_screenshot(*f.rec);
  ASSERT_TRUE(clip) << test::read_file(log_path());
  EXPECT_EQ((*clip)["type"], "screenshot");
  const fs::path png = (*clip)["path"].get<std::string>();
  EXPECT_EQ(png.extension(), ".png");
  EXPECT_TRUE(png.filename().string().starts_with("Screenshot ")) << png;
  const std::string rgb = test::run({"ffmpeg", "-v", "error", "-i", png.string(), "-vf", "crop=1:1:320:180", "-f",
                                     "rawvideo", "-pix_fmt", "rgb24", "-"},
                                    {}, {}, 20s)
                              .out;
  ASSERT_EQ(rgb.size(), 3u);
  EXPECT_EQ(static_cast<unsigned char>(rgb[0]), 0x20);
  EXPECT_EQ(static_cast<unsigned char>(rgb[1]), 0x50);
  EXPECT_EQ(static_cast<unsigned char>(rgb[2]), 0xa0);
  auto size = test::run({"ffprobe", "-v", "error", "-show_entries", "stream=width,height", "-of", "csv=p=0",
                         png.string()}).out;
  EXPECT_EQ(size, "640,360\n");

  // A second one in the same second gets its own name.
  auto second = take_screenshot(*f.rec);
  ASSERT_TRUE(second);
  EXPECT_NE((*second)["path"], (*clip)["path"]);
  EXPECT_TRUE(fs::exists(png));
}

TEST(Screenshot, FailureIsToldAndNothingIsEntered) {
  LibraryRecorder f;
  ScopedEnv x("DISPLAY", ":999");
  EXPECT_FALSE(take_screenshot(*f.rec));
  EXPECT_EQ(f.rec->library->clips.size(), 0u);
}

TEST(LongRecording, TwelveSecondsAndTheBufferStoppedAgain) {
  LibraryRecorder f;
  ScopedEnv fake("VORLEK_FAKE_CAPTURE", "1");
  ASSERT_EQ(f.state(), "off");
  using Clock = std::chrono::steady_clock;
  const auto asked = Clock::now();
  auto started = start_or_stop_recording(*f.rec);
  const auto began = Clock::now();
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(f.state(), "buffering");
  EXPECT_EQ(recorder_status(*f.rec)["recording"], true);
  std::this_thread::sleep_for(12000ms);
  const auto stop_asked = Clock::now();
  auto stopped = start_or_stop_recording(*f.rec);
  ASSERT_TRUE(stopped) << stopped.error();
  ASSERT_TRUE(*stopped);
  const json& clip = **stopped;
  EXPECT_EQ(clip["kind"], "recording");
  const fs::path file = clip["path"].get<std::string>();
  EXPECT_TRUE(file.filename().string().ends_with(" (opname).mp4")) << file;
  // Everything from the start to the stop, and at most the 2.3 s the stop
  // waits for the segment in progress after it (and a frame either side).
  // The buffer started with the recording: nothing comes before the start.
  const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  const double frame = 1.0 / 15;
  const double length = duration_of(file);
  EXPECT_GE(length, seconds(stop_asked - began) - frame);
  EXPECT_LE(length, seconds(stop_asked - asked) + 2.3 + 2 * frame);
  EXPECT_EQ(recorder_status(*f.rec)["recording"], false);
  // The buffer ran only for this recording (recordMode "manual").
  EXPECT_EQ(f.state(), "off");
  EXPECT_TRUE(fs::is_empty(fs::path(f.store->get_string("saveDir")) / ".vorlek" / "recordings"));
  EXPECT_EQ(f.count_events<recorder_event::ClipSaved>(), 1);
}

TEST(LongRecording, RuinedCopiesAreLeftOutAndAJoinErrorRetriesWithoutTheNamedPiece) {
  LibraryRecorder f;
  ScopedEnv fake("VORLEK_FAKE_CAPTURE", "1");
  ASSERT_TRUE(start_or_stop_recording(*f.rec));
  fs::path dir;
  {
    std::lock_guard<std::mutex> g(f.rec->state_mu);
    dir = std::static_pointer_cast<LongRecordingState>(f.rec->state.long_recording)->dir;
  }
  ASSERT_TRUE(RecorderFixture::wait_until([&] { return fs::exists(dir / "p00002.mkv"); }, 20s));
  // p00000 emptied: skipped by the check; p00001 Matroska in name only: the
  // join names it.
  {
    std::lock_guard<std::mutex> g(f.rec->state_mu);
    test::write_file(dir / "p00000.mkv", "");
    test::write_file(dir / "p00001.mkv", std::string("\x1A\x45\xDF\xA3", 4) + std::string(40000, '\x7f'));
  }
  std::this_thread::sleep_for(2000ms);
  auto stopped = start_or_stop_recording(*f.rec);
  ASSERT_TRUE(stopped) << stopped.error();
  ASSERT_TRUE(*stopped);
  const std::string log = test::read_file(log_path());
  EXPECT_NE(log.find("Opname: stuk overgeslagen (leeg of beschadigd): " + (dir / "p00000.mkv").string()),
            std::string::npos);
  EXPECT_NE(log.find("Opname: beschadigd stuk weggelaten, opnieuw samenvoegen"), std::string::npos) << log;
  EXPECT_GT(duration_of((**stopped)["path"].get<std::string>()), 2.0);
  EXPECT_FALSE(fs::exists(dir));
}

TEST(LongRecording, StoppingTheBufferFinishesTheRecordingWithoutAToast) {
  LibraryRecorder f;
  ScopedEnv fake("VORLEK_FAKE_CAPTURE", "1");
  f.store->set("recordMode", "always");
  ASSERT_TRUE(start_or_stop_recording(*f.rec));
  std::this_thread::sleep_for(5000ms);
  stop_recorder(*f.rec);
  EXPECT_EQ(recorder_status(*f.rec)["recording"], false);
  ASSERT_TRUE(RecorderFixture::wait_until([&] { return f.count_events<recorder_event::ClipSaved>() == 1; }, 30s));
  std::lock_guard<std::mutex> g(f.events_mu);
  for (const auto& e : f.events) {
    if (auto c = std::get_if<recorder_event::ClipSaved>(&e)) {
      EXPECT_EQ(c->clip["kind"], "recording");
    }
  }
}

// Quitting waits while recordings are being finished: each taken recording
// counts until its finish lets go of it, or until it is dropped unfinished
// (an exception between the take and the finish), so the wait ends.
TEST(LongRecording, ATakenRecordingCountsUntilItsFinishLetsGoOrItIsDropped) {
  RecorderFixture f;
  const fs::path saves = f.store->get_string("saveDir");
  auto put_running = [&](const char* name) {
    auto r = std::make_shared<LongRecordingState>();
    r->dir = saves / ".vorlek" / "recordings" / name;
    fs::create_directories(r->dir);
    std::lock_guard<std::mutex> g(f.rec->state_mu);
    f.rec->state.long_recording = r;
  };
  put_running("rec-1");
  std::shared_ptr<LongRecordingState> dropped = take_long_recording(*f.rec);
  put_running("rec-2");
  std::shared_ptr<LongRecordingState> finished = take_long_recording(*f.rec);
  ASSERT_TRUE(dropped && finished);
  EXPECT_FALSE(take_long_recording(*f.rec));
  EXPECT_EQ(long_recordings_finishing(*f.rec), 2u);

  dropped.reset();
  EXPECT_EQ(long_recordings_finishing(*f.rec), 1u);
  // Held elsewhere still, as a thread's copy would be: the finish's end counts.
  std::shared_ptr<LongRecordingState> held = finished;
  auto r = finish_long_recording(*f.rec, std::move(finished));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "De opname is leeg.");
  EXPECT_EQ(long_recordings_finishing(*f.rec), 0u);
  wait_for_long_recordings(*f.rec);  // returns at once
}

// Once the program quits, a start of the buffer, a recording, a clip or a
// screenshot is ignored without a word to the user: no FFmpeg, no folder, no
// toast, only the log says so.
TEST(ClosedRecorder, StartsNoBufferRecordingClipOrScreenshot) {
  LibraryRecorder f;
  ScopedEnv fake("VORLEK_FAKE_CAPTURE", "1");
  test::PageEvents page;
  close_recorder(*f.rec);
  start_recorder(*f.rec);
  toggle_long_recording(*f.rec);
  EXPECT_TRUE(start_or_stop_recording(*f.rec));
  EXPECT_FALSE(save_clip(*f.rec, std::nullopt, std::nullopt));
  EXPECT_FALSE(save_clip(*f.rec, 10, SaveLabel{"Kill", "kill"}));
  EXPECT_FALSE(take_screenshot(*f.rec));

  EXPECT_EQ(f.state(), "off");
  EXPECT_EQ(recorder_status(*f.rec)["recording"], false);
  std::error_code ec;
  EXPECT_FALSE(fs::exists(fs::path(f.store->get_string("saveDir")) / ".vorlek" / "recordings", ec));
  EXPECT_TRUE(fs::is_empty(buffer_root(), ec) || !fs::exists(buffer_root()));
  EXPECT_EQ(f.rec->library->clips.size(), 0u);
  EXPECT_TRUE(test::toasts_in(page.take()).empty());
  const std::string log = test::read_file(log_path());
  for (const char* what : {"buffer starten", "opname starten", "clip opslaan", "screenshot"}) {
    EXPECT_NE(log.find(std::string("[recorder] afsluiten: ") + what + " genegeerd"), std::string::npos) << what;
  }
}

TEST(CameraTest, Outcomes) {
  LibraryRecorder f;
  const char* none =
      "Geen webcam gevonden. Check of hij aangesloten is en of je gebruiker toegang heeft tot de camera (groep "
      "\"video\").";
  EXPECT_EQ(test_camera(*f.rec, "default"), (json{{"ok", false}, {"error", none}}));

  f.services->webcams = {{"OBS Virtual Camera", "/dev/video8"}, {"Testcam", "/dev/video9"}};
  {
    // An unknown name: the first camera that is no virtual one.
    ScopedEnv camera("VORLEK_FAKE_CAMERA", "1");
    json ok = test_camera(*f.rec, "Weg");
    EXPECT_EQ(ok["ok"], true) << ok;
    EXPECT_EQ(ok["name"], "Testcam");
    EXPECT_TRUE(fs::exists(ok["path"].get<std::string>()));
    EXPECT_EQ(fs::path(ok["path"].get<std::string>()), f.home.data() / "camtest.jpg");
  }
  // No such device node here: FFmpeg's v4l2 input cannot open it.
  EXPECT_EQ(test_camera(*f.rec, 7),
            (json{{"ok", false}, {"error", "De camera kon niet worden geopend."}, {"name", "Testcam"}}));
  EXPECT_NE(test::read_file(log_path()).find("Cameratest mislukt: "), std::string::npos);
  {
    test::FakeFfmpeg busy("echo '[video4linux2,v4l2 @ 0x1] Cannot open video device /dev/video9: Device or Resource "
                          "BUSY' >&2; exit 1");
    EXPECT_EQ(test_camera(*f.rec, "Testcam")["error"],
              "De camera is in gebruik door een ander programma (Discord, OBS, Teams of je browser). Sluit dat en "
              "probeer opnieuw.");
  }
  {
    std::lock_guard<std::mutex> g(f.rec->state_mu);
    f.rec->state.camera_on = true;
  }
  EXPECT_EQ(test_camera(*f.rec, "Testcam"), (json{{"live", true}, {"ok", true}}));
}

}  // namespace
}  // namespace vorlek
