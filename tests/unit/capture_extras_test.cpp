// The pure parts of window capture, the webcam list, screenshots and long
// recordings: window choice and size, the device tree, file names, argument
// lists and the segment checks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "core/log.h"
#include "recorder/long_recording.h"
#include "recorder/screenshot.h"
#include "recorder/webcams.h"
#include "recorder/wincap.h"
#include "support/test_util.h"

namespace vorlek {
namespace {
namespace fs = std::filesystem;

// The cases pin the accepted range and rounding: 300x800 and 800x199 give no size, so a window
// needs at least 320 wide and 200 high, and 1281x721 becomes 1280x720, each odd side dropped to
// the even value below it.
TEST(GameWindow, CaptureSize) {
  struct {
    std::uint32_t w, h;
    std::optional<PixelSize> want;
  } cases[] = {
      {300, 800, std::nullopt}, {800, 199, std::nullopt}, {320, 200, PixelSize{320, 200}},
      {1281, 721, PixelSize{1280, 720}}, {1920, 1080, PixelSize{1920, 1080}},
  };
  // Streaming the width and height into the failure message names the case that broke.
  for (const auto& c : cases) EXPECT_EQ(capture_size_of(c.w, c.h), c.want) << c.w << "x" << c.h;
}

// Five of the six windows lose: 2 is not viewable, 3 is a tool window, 4 belongs to pid 1, 1 is
// smaller than 5 and 6, and 6 beats 5 at an equal size only by coming later in the list.
TEST(GameWindow, TheLargestViewableWindowOfTheProgramWins) {
  // This test's own process stands in for the game: its name is known.
  const std::string self = fs::read_symlink("/proc/self/exe").filename().string();
  const pid_t me = ::getpid();
  // A pid of 0 means this test's own process, so only window 4 gets a foreign owner.
  auto win = [&](unsigned long id, std::uint32_t w, std::uint32_t h, bool viewable = true, bool tool = false,
                 pid_t pid = 0) {
    platform::TopLevelWindow t;
    t.id = id;
    t.width = w;
    t.height = h;
    t.viewable = viewable;
    t.tool = tool;
    t.pid = pid ? pid : me;
    return t;
  };
  std::vector<platform::TopLevelWindow> windows = {
      win(1, 800, 600),                     // the launcher
      win(2, 1920, 1080, false),            // not mapped
      win(3, 2560, 1440, true, true),       // a tool window
      win(4, 3840, 2160, true, false, 1),   // another program (pid 1)
      win(5, 1280, 720),                    // the game
      win(6, 1280, 720),                    // same size, later: wins
  };
  // The name with ".exe" appended and the bare name both match, while a name no window's process
  // carries gives nothing.
  auto picked = pick_game_window(self + ".exe", windows);
  ASSERT_TRUE(picked);
  EXPECT_EQ(picked->id, 6u);
  EXPECT_EQ(pick_game_window(self, windows)->id, 6u);
  EXPECT_FALSE(pick_game_window("anders.exe", windows));
}

// A window counts when any argument of its owner's command line names the game, with or without
// ".exe"; a loader name next to a different ".exe" is not enough.
TEST(GameWindow, WineArgumentNamesCount) {
  platform::TopLevelWindow w;
  w.viewable = true;
  w.pid = 42;
  EXPECT_TRUE(enum_windows_proc("game.exe", w, {"wine64-preloader", "game.exe"}));
  EXPECT_TRUE(enum_windows_proc("game.exe", w, {"game"}));
  EXPECT_FALSE(enum_windows_proc("game.exe", w, {"wine64-preloader", "launcher.exe"}));
}

// A made-up /sys/class/video4linux.
void device(const fs::path& root, const std::string& node, const std::string& name, const char* index = "0") {
  // Each node is a directory holding the same "name" and "index" files the device tree has, each
  // ending in a newline.
  fs::create_directories(root / node);
  test::write_file(root / node / "name", name + "\n");
  // A null index writes no index file at all, unlike an index of "0".
  if (index) test::write_file(root / node / "index", std::string(index) + "\n");
}

// The expected list follows from the tree: video1 has index 1 and is dropped, video3 repeats the
// name of video2 just before it and merges into it, video4 shares a name with video0 but is not
// adjacent and stays, video5 with a double quote in its name is left out, and v4l-subdev0 is
// ignored.
TEST(Webcams, FromTheDeviceTree) {
  test::DataHome home;
  test::TempDir root;
  device(root.path(), "video0", "Integrated Camera");
  device(root.path(), "video1", "Integrated Camera", "1");  // its metadata node
  device(root.path(), "video10", "OBS Virtual Camera", nullptr);
  device(root.path(), "video2", "USB Cam");
  device(root.path(), "video3", "USB Cam");  // a twin right after it collapses
  device(root.path(), "video4", "Integrated Camera");
  device(root.path(), "video5", "Quote \" Cam");
  fs::create_directories(root / "v4l-subdev0");
  std::vector<std::string> names;
  std::vector<std::string> nodes;
  for (const auto& c : list_webcams(root.path())) {
    names.push_back(c.name);
    nodes.push_back(c.device);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Integrated Camera", "USB Cam", "Integrated Camera", "OBS Virtual Camera"}));
  // Nodes are ordered by number, not by text: video10 comes after video4, where a string sort
  // would put it right after video1.
  EXPECT_EQ(nodes, (std::vector<std::string>{"/dev/video0", "/dev/video2", "/dev/video4", "/dev/video10"}));
  // A root that does not exist yields an empty list rather than an error.
  EXPECT_TRUE(list_webcams(root / "missing").empty());
  // The logged count is the four cameras kept, not the seven nodes written.
  EXPECT_NE(test::read_file(log_path()).find("Webcams zoeken: 4"), std::string::npos);
  // Each name serves as both the id and the display name of its entry.
  EXPECT_EQ(webcam_entries({"A", "B"}).dump(), R"([{"id":"A","name":"A"},{"id":"B","name":"B"}])");
}

TEST(Screenshot, ArgumentsAndNames) {
  platform::DisplayOutput d;
  d.x = 1920;
  d.y = 0;
  d.width = 1280;
  d.height = 1024;
  // The -i value is the display name plus "+x,y" of the output and -video_size its width and
  // height, so only that monitor is grabbed; "-frames:v 1" stops after a single frame.
  EXPECT_EQ(screenshot_args(d, ":3", "/t/a.png"),
            (std::vector<std::string>{"-f", "x11grab", "-video_size", "1280x1024", "-i", ":3+1920,0", "-frames:v", "1",
                                      "/t/a.png"}));
  test::TempDir dir;
  const fs::path first = screenshot_file_path(dir.path(), std::nullopt, "2026-01-02 03-04-05");
  EXPECT_EQ(first.filename(), "Screenshot 2026-01-02 03-04-05.png");
  // Writing the first file takes that name, so the next call with the same time stamp adds " (2)".
  test::write_file(first, "x");
  EXPECT_EQ(screenshot_file_path(dir.path(), std::nullopt, "2026-01-02 03-04-05").filename(),
            "Screenshot 2026-01-02 03-04-05 (2).png");
  // The slash, colon and question mark are removed from the game name while its space stays, and
  // the game name takes the place of the "Screenshot" prefix.
  EXPECT_EQ(screenshot_file_path(dir.path(), std::string("Half/Life: 3?"), "t").filename(), "HalfLife 3 t.png");
}

// Only p00000 passes: p00001 is 104 bytes, p00002 is long enough but starts with other bytes,
// p00003 is exactly 16384 bytes, so a piece must be larger than that, and p00004 does not exist.
TEST(LongRecording, SegmentChecksAndNamedPieces) {
  test::DataHome home;
  test::TempDir dir;
  // These are the four leading bytes the segment check accepts; the filler after them only sets
  // the size.
  const std::string ebml("\x1A\x45\xDF\xA3", 4);
  test::write_file(dir / "p00000.mkv", ebml + std::string(20000, 'x'));
  test::write_file(dir / "p00001.mkv", ebml + std::string(100, 'x'));       // too short
  test::write_file(dir / "p00002.mkv", "RIFF" + std::string(20000, 'x'));  // not Matroska
  // 4 signature bytes plus 16380 filler bytes make exactly 16384.
  test::write_file(dir / "p00003.mkv", ebml + std::string(16380, 'x'));     // exactly 16384 bytes
  std::vector<fs::path> all = {dir / "p00000.mkv", dir / "p00001.mkv", dir / "p00002.mkv", dir / "p00003.mkv",
                               dir / "p00004.mkv"};
  EXPECT_EQ(check_segments(all), std::vector<fs::path>{dir / "p00000.mkv"});
  const std::string log = test::read_file(log_path());
  // A missing piece is logged as skipped with its full path.
  EXPECT_NE(log.find("Opname: stuk overgeslagen (leeg of beschadigd): " + (dir / "p00004.mkv").string()),
            std::string::npos);

  // Only pieces whose file name appears in the error text are returned; a message naming no piece
  // gives an empty list.
  EXPECT_EQ(segments_named_in_error(all, "[matroska @ 0x1] p00003.mkv: Invalid data found"),
            std::vector<fs::path>{dir / "p00003.mkv"});
  EXPECT_TRUE(segments_named_in_error(all, "Conversion failed!").empty());
}

// Time 0 is the epoch, and only "19" is checked because in zones west of UTC the local time falls
// in 1969; a game name replaces the "Opname" prefix.
TEST(LongRecording, FileName) {
  test::TempDir dir;
  const auto p = recording_file_path(dir.path(), std::nullopt, 0);
  EXPECT_EQ(p.parent_path(), dir.path());
  EXPECT_TRUE(p.filename().string().starts_with("Opname 19")) << p;
  EXPECT_TRUE(p.filename().string().ends_with(" (opname).mp4")) << p;
  EXPECT_TRUE(recording_file_path(dir.path(), std::string("Apex"), 0).filename().string().starts_with("Apex "));
}

}  // namespace
}  // namespace vorlek
