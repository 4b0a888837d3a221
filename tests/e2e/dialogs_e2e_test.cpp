// The desktop's own folder and file dialogs through the real program: the
// page asks for a folder (settings' folder chooser) and for a sound file,
// the user answers in the dialog with the keyboard, and the page gets the
// chosen path; Escape gives no answer.
#include <gtest/gtest.h>

#include <thread>

#include "core/json.h"
#include "support/e2e_session.h"
#include "support/process_util.h"

namespace vorlek::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class DialogsE2E : public E2ETest {
 protected:
  void keys(const std::vector<std::string>& argv) {
    std::vector<std::string> a = {"xdotool"};
    a.insert(a.end(), argv.begin(), argv.end());
    s.x(a);
    std::this_thread::sleep_for(400ms);
  }

  // Waits for the dialog (a second window titled like the main one), gives
  // it the focus and returns its id.
  std::string dialog_window(const std::string& main_window) {
    std::string dialog;
    wait_until(
        [&] {
          for (const auto& w : s.visible_windows("^Vorlek$")) {
            if (w != main_window) dialog = w;
          }
          return !dialog.empty();
        },
        30s);
    if (dialog.empty()) return dialog;
    wait_until(
        [&] {
          s.x({"xdotool", "windowactivate", "--sync", dialog});
          return s.x({"xdotool", "getactivewindow"}).out == dialog + "\n";
        },
        20s);
    std::this_thread::sleep_for(1s);  // its folder listed
    return dialog;
  }

  // Types a path without the location field's completion in the way: the
  // whole path is pasted at once from the clipboard (xclip serves it until
  // the next one takes over, or the display ends).
  void enter_path(const std::string& path) {
    ASSERT_EQ(s.x({"sh", "-c", "printf %s \"$1\" | xclip -selection clipboard >/dev/null 2>&1", "sh", path}).exit_code, 0);
    keys({"key", "ctrl+l"});
    keys({"key", "ctrl+a"});
    keys({"key", "ctrl+v"});
    keys({"key", "Return"});
  }
};

TEST_F(DialogsE2E, FolderAndSoundFileDialogsAnswerThePage) {
  const fs::path start = s.root() / "home" / "Videos";
  const fs::path folder = s.root() / "Mijn clips";  // empty: nothing to complete inside it
  const fs::path sound = s.root() / "geluiden" / "knal.wav";
  fs::create_directories(start);
  fs::create_directories(folder);
  fs::create_directories(sound.parent_path());
  write_file(sound, "RIFF");
  write_file(s.settings_file(), json{{"saveDir", start.string()}, {"recordMode", "manual"}}.dump());
  VorlekProcess p({}, s.env(R"JS(
(async () => {
  for (let i = 0; i < 300 && typeof vor === 'undefined'; i++) await sleep(100);
  await log('main');
  let answer = vor.settings.chooseDir();
  await log('dialog:dir');
  await log('dir=' + JSON.stringify(await answer));
  answer = vor.app.pickAudio();
  await log('dialog:file');
  await log('file=' + JSON.stringify(await answer));
  answer = vor.app.pickAudio();
  await log('dialog:cancel');
  await log('cancel=' + JSON.stringify(await answer));
  await log('done');
})().catch((e) => log('error ' + e));
)JS"));
  ASSERT_TRUE(p.wait_line("[test] main", 90s)) << p.all_err();
  const auto mains = s.visible_windows("^Vorlek$");
  ASSERT_EQ(mains.size(), 1u);

  ASSERT_TRUE(p.wait_line("[test] dialog:dir", 30s)) << p.all_err();
  ASSERT_FALSE(dialog_window(mains[0]).empty()) << p.all_err();
  s.screenshot("dialog-folder");
  // A trailing slash: the folder itself, not a name to complete.
  enter_path(folder.string() + "/");
  EXPECT_TRUE(p.wait_line("[test] dir=", 30s)) << p.all_err();

  ASSERT_TRUE(p.wait_line("[test] dialog:file", 30s)) << p.all_err();
  ASSERT_FALSE(dialog_window(mains[0]).empty()) << p.all_err();
  enter_path(sound.string());
  EXPECT_TRUE(p.wait_line("[test] file=", 30s)) << p.all_err();

  ASSERT_TRUE(p.wait_line("[test] dialog:cancel", 30s)) << p.all_err();
  ASSERT_FALSE(dialog_window(mains[0]).empty()) << p.all_err();
  keys({"key", "Escape"});

  ASSERT_TRUE(p.wait_line("[test] done", 30s)) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] dir=" + json(folder.string()).dump())) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] file=" + json(sound.string()).dump())) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] cancel=null")) << p.all_err();
  EXPECT_TRUE(wait_until([&] { return s.visible_windows("^Vorlek$").size() == 1; }, 20s));
}

}  // namespace
}  // namespace vorlek::test
