// The real program under a private X server, for end-to-end tests. Each
// VorlekE2E test gets its own Xvfb with openbox, data folder, HOME and
// runtime folder and its own copy of the program folder; the program is
// started with a page script (VORLEK_TEST_JS, run in the main page once the
// page's start-up has finished) whose results come back as "[test] …" lines
// on the program's standard error (channel "test:log").
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/private_display.h"
#include "support/pulse_daemon.h"
#include "support/test_util.h"

namespace vorlek::test {

// One running `vorlek`: the program of the test's E2ESession (the built one
// when there is none). Standard error and standard output (where a test build
// writes the pages' console messages) are collected together.
class VorlekProcess {
 public:
  VorlekProcess(const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& env);
  ~VorlekProcess();  // SIGTERM, then SIGKILL
  VorlekProcess(const VorlekProcess&) = delete;
  VorlekProcess& operator=(const VorlekProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Waits for a line of standard error containing `text`; returns it.
  std::optional<std::string> wait_line(const std::string& text, std::chrono::milliseconds timeout);
  bool has_line(const std::string& text);
  std::string all_err();
  bool running();
  // Exit code once it ended within the timeout.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  int err_fd_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::string err_;
  std::optional<int> status_;
  std::filesystem::path log_file_;  // the program's own log, shown when the test failed
};

// Everything one test needs: a private display with openbox on it, a
// private home and a way to start the program there.
class E2ESession {
 public:
  E2ESession();
  ~E2ESession();
  E2ESession(const E2ESession&) = delete;
  E2ESession& operator=(const E2ESession&) = delete;
  bool ok() const { return display_.has_value(); }
  const std::string& display() const { return display_->name(); }
  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path settings_file() const;
  // The program this session starts. At start the program ends helpers
  // left running from its own folder; a folder of links of its own keeps the
  // sessions of tests running side by side out of each other's way.
  const std::filesystem::path& program() const { return program_; }
  // Finished pieces of the program's replay buffer: the most lines of any
  // session's list.csv.
  int buffered_segments() const;
  // Environment for the program: DISPLAY, HOME, XDG_*; plus VORLEK_TEST_JS
  // when `script` is not empty (written to a file first), and
  // VORLEK_TEST_OVERLAY_JS, run in the overlay page, for `overlay_script`.
  // Both get kE2EScriptPrelude in front.
  std::vector<std::pair<std::string, std::string>> env(const std::string& script = {},
                                                       const std::string& overlay_script = {}) const;
  // Runs an X tool (xprop, xdotool, xwininfo, import) on this display.
  RunResult x(const std::vector<std::string>& argv) const;
  // Ids of the visible windows whose title matches the regular expression.
  std::vector<std::string> visible_windows(const std::string& title_regex) const;
  bool window_mapped(const std::string& title_regex) const;
  std::string active_window() const;  // _NET_ACTIVE_WINDOW as text
  // A screenshot of the whole screen into <VORLEK_BINARY_DIR>/e2e-shots/NAME.png,
  // taken at once: a page's "shot:" line comes after the frame is painted.
  std::filesystem::path screenshot(const std::string& name) const;

 private:
  std::optional<PrivateDisplay> display_;
  std::optional<BackgroundProcess> wm_;
  TempDir dir_;
  std::filesystem::path program_;
};

// A test with its own session; skipped where the X tools are missing.
class E2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_program("Xvfb") || !have_program("openbox") || !have_program("xdotool")) {
      GTEST_SKIP() << "Xvfb, openbox and xdotool are needed";
    }
    ASSERT_TRUE(s.ok()) << "no private X display";
  }
  // The main window's id once it is shown, else empty. The bound only ends a
  // test whose program never shows its window; a loaded machine can take
  // tens of seconds to map the first window.
  std::string main_window() {
    for (int i = 0; i < 1200; ++i) {
      auto ids = s.visible_windows("^Vorlek$");
      if (!ids.empty()) return ids.front();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return {};
  }
  // Presses `key` in the main window until the page's script logs `line`
  // (a script that waits for a keydown as the test's go-ahead); false when
  // no press got through. The window is raised before each press, since a
  // loaded machine may not have given it the focus yet.
  bool press_until_logged(VorlekProcess& p, const std::string& key, const std::string& line) {
    for (int i = 0; i < 20; ++i) {
      const auto windows = s.visible_windows("^Vorlek$");
      if (!windows.empty()) s.x({"xdotool", "windowactivate", "--sync", windows.front()});
      s.x({"xdotool", "key", key});
      if (p.wait_line(line, std::chrono::seconds(3))) return true;
    }
    return false;
  }
  E2ESession s;
};

// The page-side helper every test script can start with: log(text) writes
// "[test] text" through the channel test:log, the lines in the order of the
// calls (two calls at once could overtake each other on the way). A
// "shot:NAME" line, the sign for the test to take a screenshot, is written
// once the frame after the page's last change is painted (two animation
// frames; a hidden view paints none, so half a second at most).
inline constexpr const char* kE2EScriptPrelude =
    "let logChain = Promise.resolve();\n"
    "const log = (s) => {\n"
    "  const text = String(s);\n"
    "  const send = async () => {\n"
    "    if (text.startsWith('shot:')) {\n"
    "      await Promise.race([new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))),\n"
    "        new Promise((r) => setTimeout(r, 500))]);\n"
    "    }\n"
    "    return window.__VORLEK_HOST__.invoke('call', {ch: 'test:log', args: [text]});\n"
    "  };\n"
    "  const sent = logChain.then(send, send);\n"
    "  logChain = sent.catch(() => {});\n"
    "  return sent;\n"
    "};\n"
    "const sleep = (ms) => new Promise((r) => setTimeout(r, ms));\n";

// For page scripts that work in the library: waits for the page and opens
// the library; `until` polls a condition (false once `ms` have passed),
// `card` finds a clip's card by its title, `click` clicks an element.
inline constexpr const char* kLibraryPrelude = R"JS(
const until = async (fn, ms = 60000) => { for (let t = Date.now(); Date.now() - t < ms; await sleep(100)) if (fn()) return true; return !!fn(); };
const pageReady = (async () => {
  for (let i = 0; i < 300 && typeof state === 'undefined'; i++) await sleep(100);
  await until(() => !document.getElementById('splash'));
  document.querySelector('#topNav a[data-view="clips"]').click();
})();
const $e = (id) => document.getElementById(id);
const card = (title) => Array.from(document.querySelectorAll('#grid .card-clip')).find((c) => c.querySelector('.t').textContent === title);
const click = (el) => el.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true }));
)JS";

}  // namespace vorlek::test
