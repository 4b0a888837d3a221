// Clipboard text and files put there from a worker thread of a GTK program,
// read back with xclip on a private display.
#include "platform/clipboard.h"

#include <gtest/gtest.h>

#include "support/private_display.h"
#include "support/test_util.h"

namespace vorlek {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Copied {
  test::PrivateDisplay x;
  std::optional<test::BackgroundProcess> probe;

  Copied(const std::string& mode, const std::string& value) {
    probe.emplace(std::vector<std::string>{VORLEK_BINARY_DIR "/tests/clipboard_probe", mode, value},
                  test::EnvList{{"DISPLAY", x.name()}}, true);
    std::string out;
    for (int i = 0; i < 200 && out.find("copied") == std::string::npos; ++i) out += probe->read_for(25ms);
    EXPECT_NE(out.find("copied"), std::string::npos);
  }
  std::string paste(const std::string& target) {
    test::RunResult r = x.run({"xclip", "-o", "-selection", "clipboard", "-t", target});
    return r.exit_code == 0 ? r.out : "<" + r.err + ">";
  }
};

TEST(Clipboard, TextFromAWorkerThread) {
  Copied c("text", "Kijk deze clip: https://example.invalid/c/ä1");
  EXPECT_EQ(c.paste("UTF8_STRING"), "Kijk deze clip: https://example.invalid/c/ä1");
}

TEST(Clipboard, AFileWithANonAsciiName) {
  test::TempDir dir;
  fs::path file = dir / "clip één.mp4";
  test::write_file(file, "x");
  Copied c("file", file.string());
  std::string uri = "file://" + dir.path().string() + "/clip%20%C3%A9%C3%A9n.mp4";
  EXPECT_EQ(c.paste("text/uri-list"), uri + "\r\n");
  EXPECT_EQ(c.paste("x-special/gnome-copied-files"), "copy\n" + uri);
  std::string targets = c.paste("TARGETS");
  EXPECT_NE(targets.find("text/uri-list"), std::string::npos);
  EXPECT_NE(targets.find("x-special/gnome-copied-files"), std::string::npos);
}

TEST(Clipboard, WithoutARunningLoopTheCallGivesUp) {
  // No GTK here and nobody runs the main loop: the call returns after its
  // short wait instead of hanging the worker.
  const auto start = std::chrono::steady_clock::now();
  platform::copy_text_to_clipboard("niets");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace vorlek
