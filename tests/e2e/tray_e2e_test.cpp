// The tray, quitting and settings on the real program: the tray item
// registers with a StatusNotifierWatcher double on a private bus, its menu
// follows the buffer and its "Clip opslaan" saves a clip that the library
// page shows; quitting from the tray with a ready installer ends the
// program with code 0 after about 1.8 s, once, with its children gone; a
// settings change restarts the buffer at the new frame rate and survives a
// restart, and an unsafe save folder is refused.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include "core/json.h"
#include "online/updater.h"
#include "support/cloud_double.h"
#include "support/e2e_session.h"
#include "support/private_bus.h"
#include "support/process_util.h"

namespace vorlek::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";

struct MenuEntry {
  int id = 0;
  std::string label;  // "-" for a separator
  bool enabled = true;
};

// What happens to one file name in a folder: "written" when a file is
// renamed into place or closed after writing, "removed" when it goes. The
// kernel keeps the events until they are read.
class FolderChanges {
 public:
  FolderChanges(const fs::path& folder, std::string name) : name_(std::move(name)) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0 || ::inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM) < 0) {
      ADD_FAILURE() << "inotify on " << folder << ": " << std::strerror(errno);
    }
  }
  ~FolderChanges() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::vector<std::string> take() {
    std::vector<std::string> out;
    alignas(inotify_event) char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t off = 0; off < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
        off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        if (e->len == 0 || name_ != e->name) continue;
        out.push_back(e->mask & (IN_MOVED_TO | IN_CLOSE_WRITE) ? "written" : "removed");
      }
    }
    return out;
  }

 private:
  std::string name_;
  int fd_ = -1;
};

class TrayE2E : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    if (IsSkipped()) return;
    bus.add_mock(kWatcher, "/StatusNotifierWatcher", kWatcher);
    RunResult r = bus.call(kWatcher, "/StatusNotifierWatcher",
                           {"--method", "org.freedesktop.DBus.Mock.AddMethod", "\"\"", "RegisterStatusNotifierItem", "s",
                            "\"\"", "\"\""});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  std::vector<std::pair<std::string, std::string>> env(const std::string& script) {
    auto e = s.env(script);
    e.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus.address());
    e.emplace_back("VORLEK_FAKE_CAPTURE", "1");
    return e;
  }

  // The item's bus name once it has registered with the watcher.
  std::string registered_item(std::chrono::seconds limit) {
    std::string item;
    wait_until(
        [&] {
          RunResult r = bus.call(kWatcher, "/StatusNotifierWatcher",
                                 {"--method", "org.freedesktop.DBus.Mock.GetMethodCalls", "RegisterStatusNotifierItem"});
          std::smatch m;
          if (std::regex_search(r.out, m, std::regex(R"(org\.kde\.StatusNotifierItem-\d+-1)"))) item = m.str();
          return !item.empty();
        },
        limit);
    return item;
  }

  std::string property(const std::string& item, const std::string& name) {
    return bus.call(item, "/StatusNotifierItem",
                    {"--method", "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", name})
        .out;
  }

  std::vector<MenuEntry> menu(const std::string& item) {
    RunResult r = bus.call(item, "/MenuBar", {"--method", "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]"});
    std::vector<MenuEntry> out;
    static const std::regex entry(R"(\((\d+), \{([^}]*)\}, @av \[\]\))");
    for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), entry); it != std::sregex_iterator(); ++it) {
      MenuEntry e;
      e.id = std::stoi((*it)[1]);
      const std::string props = (*it)[2];
      std::smatch m;
      if (props.find("'separator'") != std::string::npos) {
        e.label = "-";
      } else if (std::regex_search(props, m, std::regex(R"('label': <'([^']*)'>)"))) {
        e.label = m[1];
      }
      e.enabled = props.find("'enabled': <false>") == std::string::npos;
      out.push_back(e);
    }
    return out;
  }

  std::string labels(const std::vector<MenuEntry>& entries) {
    std::string out;
    for (const auto& e : entries) out += (out.empty() ? "" : "|") + e.label + (e.enabled ? "" : "(uit)");
    return out;
  }

  int entry_id(const std::string& item, const std::string& label_start) {
    for (const auto& e : menu(item)) {
      if (e.label.rfind(label_start, 0) == 0) return e.id;
    }
    return -1;
  }

  RunResult click(const std::string& item, int id) {
    return bus.call(item, "/MenuBar",
                    {"--method", "com.canonical.dbusmenu.Event", "--", std::to_string(id), "clicked", "<0>", "0"});
  }

  PrivateBus bus;
};

TEST_F(TrayE2E, MenuFollowsTheBufferAndItsClipEntryFillsTheLibrary) {
  VorlekProcess p({}, env(R"JS(
(async () => {
  for (let i = 0; i < 300 && typeof state === 'undefined'; i++) await sleep(100);
  const until = async (fn, ms) => { for (let t = Date.now(); Date.now() - t < ms; await sleep(200)) if (await fn()) return true; return !!(await fn()); };
  await until(() => !document.getElementById('splash'), 20000);
  document.querySelector('#topNav a[data-view="clips"]').click();
  const cards = () => Array.from(document.querySelectorAll('#grid .card-clip'));
  await log('cards before=' + state.clips.length);
  const drawn = () => (state.clips.length ? cards().filter((c) => c.dataset.id === state.clips[0].id) : []);
  const seen = await until(() => drawn().length > 0, 90000);
  await log('cards after=' + state.clips.length + ' drawn=' + drawn().length + ' kind=' + (seen ? drawn()[0].querySelector('.badge.kind').textContent : '-'));
  await log('shot:library');
  await sleep(1500);
  await window.__VORLEK_HOST__.invoke('call', { ch: 'win:close', args: [] });
})();
)JS"));
  const std::string item = registered_item(120s);
  ASSERT_FALSE(item.empty()) << p.all_err();
  EXPECT_NE(property(item, "Id").find("'vorlek'"), std::string::npos);
  EXPECT_NE(property(item, "Menu").find("/MenuBar"), std::string::npos);
  EXPECT_NE(property(item, "IconPixmap").find("32, 32"), std::string::npos);

  // The buffer runs ("always"): the clip entry is on, the buffer entry says off.
  const std::string on =
      "Vorlek openen|-|Clip opslaan (F8)|Screenshot (F9)|Opname starten (F10)|-|Replay-buffer uitzetten|"
      "Clipmap openen|Naar updates zoeken|-|Afsluiten";
  ASSERT_TRUE(wait_until([&] { return labels(menu(item)) == on; }, 60s)) << labels(menu(item)) << "\n" << p.all_err();
  EXPECT_NE(property(item, "ToolTip").find("Vorlek \xE2\x80\x94 Buffer actief (30s)"), std::string::npos)
      << property(item, "ToolTip");
  ASSERT_TRUE(p.wait_line("[test] cards before=0", 30s)) << p.all_err();

  // A few seconds of buffer, then the tray's clip entry.
  ASSERT_TRUE(wait_until([&] { return s.buffered_segments() >= 2; }, 90s)) << p.all_err();
  RunResult clicked = click(item, entry_id(item, "Clip opslaan"));
  ASSERT_EQ(clicked.exit_code, 0) << clicked.err;
  ASSERT_TRUE(p.wait_line("[test] shot:library", 100s)) << p.all_err();
  s.screenshot("tray-library");
  EXPECT_TRUE(p.has_line("[test] cards after=1 drawn=1 kind=Clip")) << p.all_err();

  // "Replay-buffer uitzetten" stops it; the menu turns to the off state.
  click(item, entry_id(item, "Replay-buffer"));
  const std::string off =
      "Vorlek openen|-|Clip opslaan (F8)(uit)|Screenshot (F9)|Opname starten (F10)|-|Replay-buffer aanzetten|"
      "Clipmap openen|Naar updates zoeken|-|Afsluiten";
  EXPECT_TRUE(wait_until([&] { return labels(menu(item)) == off; }, 30s)) << labels(menu(item));
  EXPECT_NE(property(item, "ToolTip").find("Vorlek \xE2\x80\x94 Buffer uit"), std::string::npos);

  // The page closed the main window; the host's left click brings it back.
  ASSERT_TRUE(wait_until([&] { return !s.window_mapped("^Vorlek$"); }, 20s));
  RunResult activated = bus.call(item, "/StatusNotifierItem", {"--method", "org.kde.StatusNotifierItem.Activate", "0", "0"});
  EXPECT_EQ(activated.exit_code, 0) << activated.err;
  EXPECT_TRUE(wait_until([&] { return s.window_mapped("^Vorlek$"); }, 20s));
  EXPECT_TRUE(p.running());
}

TEST_F(TrayE2E, QuitWithAReadyInstallerRunsOnceAndEndsWithCodeZero) {
  const fs::path record = s.root() / "installer-args.txt";
  const std::string installer = "#!/bin/sh\necho \"$@\" >> '" + record.string() + "'\n";
  // The update server offers 2.4.0; the page's check downloads and verifies it.
  CloudDouble cloud;
  Sha512Base64 digest;
  digest.update(installer.data(), installer.size());
  cloud.patch_state({{"extra",
                      {{"update",
                        {{"yml", "version: 2.4.0\npath: Vorlek-Setup-2.4.0\nsha512: " + digest.finish() + "\n"},
                         {"files", {{"Vorlek-Setup-2.4.0", installer}}}}}}}});
  fs::create_directories(s.settings_file().parent_path());
  write_file(s.settings_file(), json{{"serverUrl", cloud.url()}, {"autoUpdate", false}}.dump());
  VorlekProcess p({}, env(R"JS(
(async () => {
  const call = (ch, args) => window.__VORLEK_HOST__.invoke('call', { ch, args });
  for (let i = 0; i < 300; i++) { const st = await call('rec:status', []); if (st && st.state === 'buffering') break; await sleep(200); }
  // Ready, the program would quit by itself some 20 s later: check last.
  await log('ready=' + ((await call('upd:check', [])).status === 'ready'));
  await log('buffering');
  // The page's install and the tray's quit at the same moment.
  await call('upd:install', []);
  await log('install asked');
})();
)JS"));
  const std::string item = registered_item(120s);
  ASSERT_FALSE(item.empty()) << p.all_err();
  ASSERT_TRUE(p.wait_line("[test] buffering", 90s)) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] ready=true"));
  ASSERT_TRUE(wait_until([&] { return !ffmpeg_children(p.pid()).empty(); }, 30s));
  const auto children = ffmpeg_children(p.pid());
  const int quit = entry_id(item, "Afsluiten");
  ASSERT_TRUE(p.wait_line("[test] install asked", 20s)) << p.all_err();
  const auto asked = std::chrono::steady_clock::now();
  click(item, quit);
  std::optional<int> code = p.wait_exit(20s);
  const auto took = std::chrono::steady_clock::now() - asked;
  ASSERT_TRUE(code.has_value()) << p.all_err();
  EXPECT_EQ(*code, 0);
  // About 1.8 s after the first of the two asked (the page's line reaches us
  // a little after the page's call).
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 10s);
  for (const auto& [pid, cmd] : children) EXPECT_FALSE(alive(pid)) << cmd;

  // The installer ran once with its arguments; the attempt is counted once.
  ASSERT_TRUE(wait_until([&] { return fs::exists(record); }, 10s));
  std::this_thread::sleep_for(500ms);
  std::ifstream in(record);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(all, "/S /R /ARGS --updated\n");
  std::ifstream settings(s.settings_file());
  json stored = json::parse(settings);
  EXPECT_EQ(stored["updateTries"], (json{{"version", "2.4.0"}, {"count", 1}}));
}

// Quitting while a clip is being saved, a long recording runs and an upload
// is held by the cloud service: quitting waits for the recording's finish,
// then every owned thread ends within quit's joins (the program's count says
// none is left), the program exits with code 0, and what it keeps on disk is
// whole: the library index and the settings parse, every indexed clip has its
// file, the recording is among them, its working folder is gone and the
// buffer's FFmpeg too.
TEST_F(TrayE2E, QuitWithASaveARecordingsFinishAndAnUploadUnderWayLeavesNoThread) {
  if (!have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is needed";
  CloudDouble cloud;
  cloud.add_user("speler", "geheim");
  cloud.patch_state({{"sessions", {{"sessie-speler-1", "speler"}}}});
  // The first chunk of an upload is held until the double ends.
  cloud.fault({{"path", "^/api/upload/chunk$"}, {"stall", true}});
  const fs::path saves = s.root() / "home" / "Videos" / "Vorlek";
  fs::create_directories(saves);
  RunResult made = run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=320x180:r=30", "-t", "2",
                        "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast", (saves / "Oud.mp4").string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  // The scan leaves files alone while they may still be written.
  fs::last_write_time(saves / "Oud.mp4", fs::last_write_time(saves / "Oud.mp4") - std::chrono::minutes(1));
  fs::create_directories(s.settings_file().parent_path());
  write_file(s.settings_file(), json{{"serverUrl", cloud.url()},
                                     {"token", "sessie-speler-1"},
                                     {"user", {{"username", "speler"}}},
                                     {"saveDir", saves.string()},
                                     {"linkAfterClip", false},
                                     {"overlay", false},
                                     {"autoStart", false},
                                     {"autoUpdate", false}}
                                    .dump());
  VorlekProcess p({}, env(std::string(kPageStepPrelude) + R"JS(
(async () => {
  const call = (ch, args) => window.__VORLEK_HOST__.invoke('call', { ch, args });
  try {
    for (let i = 0; i < 300; i++) { const st = await call('rec:status', []); if (st && st.state === 'buffering') break; await sleep(200); }
    let old = null;
    for (let i = 0; i < 300 && !old; i++) { old = (await vor.lib.list()).find((c) => c.title === 'Oud'); if (!old) await sleep(200); }
    await call('rec:toggleRecord', []);
    await log('recording ' + JSON.stringify((await call('rec:status', [])).recording));
    await step('upload');
    vor.cloud.upload(old.id, { privacy: 'unlisted' }).then(() => log('uploaded'), (e) => log('upload failed ' + e));
    await step('save');
    vor.rec.save().then(() => log('saved'), (e) => log('save failed ' + e));
    await log('busy');
  } catch (e) {
    await log('error ' + e);
  }
})();
)JS"));
  const std::string item = registered_item(120s);
  ASSERT_FALSE(item.empty()) << p.all_err();
  ASSERT_TRUE(p.wait_line("[test] recording", 120s)) << p.all_err();
  // The recording holds a copied segment before the rest begins.
  const fs::path recordings = saves / ".vorlek" / "recordings";
  auto copied_segment = [&] {
    std::error_code ec;
    for (const auto& dir : fs::directory_iterator(recordings, ec)) {
      if (fs::exists(dir.path() / "p00000.mkv")) return true;
    }
    return false;
  };
  ASSERT_TRUE(wait_until(copied_segment, 60s)) << p.all_err();
  cloud.step("upload");
  ASSERT_FALSE(cloud.wait_for("POST", "/api/upload/chunk.*", 1, 60s).empty()) << p.all_err();
  cloud.step("save");
  ASSERT_TRUE(p.wait_line("[test] busy", 30s)) << p.all_err();
  const auto children = ffmpeg_children(p.pid());
  const auto asked = std::chrono::steady_clock::now();
  RunResult clicked = click(item, entry_id(item, "Afsluiten"));
  ASSERT_EQ(clicked.exit_code, 0) << clicked.err;
  std::optional<int> code = p.wait_exit(30s);
  const auto took = std::chrono::steady_clock::now() - asked;
  ASSERT_TRUE(code.has_value()) << p.all_err();
  EXPECT_EQ(*code, 0);
  EXPECT_GE(took, 1500ms);
  // The recording's finish, 1.8 s for the other work under way, then at most
  // a second for what was given up.
  EXPECT_LT(took, 30s);
  EXPECT_NE(read_file(s.settings_file().parent_path() / "logs" / "main.log")
                .find("Afsluiten: wacht tot de opname is opgeslagen"),
            std::string::npos);
  EXPECT_TRUE(p.has_line("[test] owned threads after quit: 0")) << p.all_err();
  EXPECT_FALSE(p.has_line("nog bezig")) << p.all_err();
  EXPECT_FALSE(p.has_line("[test] uploaded")) << p.all_err();
  for (const auto& [pid, cmd] : children) EXPECT_FALSE(alive(pid)) << cmd;

  // What stays on disk is whole.
  json index = json::parse(read_file(saves / ".vorlek" / "index.json"), nullptr, false);
  ASSERT_TRUE(index.is_object()) << read_file(saves / ".vorlek" / "index.json");
  bool old_kept = false;
  int recorded = 0;
  for (const auto& [id, clip] : index.items()) {
    const std::string file = clip.value("file", "");
    EXPECT_TRUE(fs::exists(saves / file)) << file;
    recorded += clip.value("kind", "") == "recording";
    if (file == "Oud.mp4") {
      old_kept = true;
      EXPECT_TRUE(!clip.contains("upload") || clip["upload"].is_null()) << clip.dump();
    }
  }
  EXPECT_TRUE(old_kept) << index.dump();
  EXPECT_EQ(recorded, 1) << index.dump();
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(recordings, ec)) << "the recording's folder outlived quitting";
  EXPECT_TRUE(json::parse(read_file(s.settings_file()), nullptr, false).is_object());
}

// The state letter of a process in /proc ('T' when stopped); 0 once it is gone.
char process_state(pid_t pid) {
  const std::string text = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

// Quitting from the tray while a long recording is being finished: the
// finish's FFmpeg is held (a slow machine), and quitting waits for it rather
// than cutting it. Meanwhile the program answers (the tray item over D-Bus)
// and starts nothing new (the tray's record entry, the record mode's
// buffer); once the FFmpeg goes on, the program ends with the one recording
// in the library and no working folder left.
TEST_F(TrayE2E, QuitDuringARecordingsFinishEndsWithTheRecordingInTheLibrary) {
  const fs::path saves = s.root() / "clips";
  fs::create_directories(s.settings_file().parent_path());
  write_file(s.settings_file(), json{{"saveDir", saves.string()},
                                     {"fps", 15},
                                     {"quality", "low"},
                                     {"resolution", "720"},
                                     {"systemAudio", false},
                                     {"mic", false},
                                     {"clipSound", false},
                                     {"linkAfterClip", false},
                                     {"overlay", false},
                                     {"autoStart", false},
                                     {"autoUpdate", false}}
                                    .dump());
  VorlekProcess p({}, env(""));
  const std::string item = registered_item(120s);
  ASSERT_FALSE(item.empty()) << p.all_err();
  ASSERT_TRUE(wait_until([&] { return labels(menu(item)).find("Replay-buffer uitzetten") != std::string::npos; }, 120s))
      << labels(menu(item)) << "\n" << p.all_err();
  ASSERT_EQ(click(item, entry_id(item, "Opname starten")).exit_code, 0);
  const fs::path recordings = saves / ".vorlek" / "recordings";
  fs::path dir;
  ASSERT_TRUE(wait_until([&] {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(recordings, ec)) dir = e.path();
    return !dir.empty() && fs::exists(dir / "p00001.mkv");
  }, 60s)) << p.all_err();
  ASSERT_TRUE(wait_until([&] { return entry_id(item, "Opname stoppen") > 0; }, 30s)) << labels(menu(item));
  ASSERT_EQ(click(item, entry_id(item, "Opname stoppen")).exit_code, 0);

  // The join or the render of this recording: held where it stands.
  pid_t held = -1;
  ASSERT_TRUE(wait_until([&] {
    for (const auto& [pid, cmd] : ffmpeg_children(p.pid())) {
      if (cmd.find(dir.string()) == std::string::npos) continue;
      ::kill(pid, SIGSTOP);
      wait_until([&] { const char st = process_state(pid); return st == 'T' || st == 0 || st == 'Z'; }, 10s);
      if (process_state(pid) == 'T') held = pid;
    }
    return held > 0 || !fs::exists(dir);
  }, 120s)) << p.all_err();
  ASSERT_GT(held, 0) << "the finish ended before it could be held";

  ASSERT_EQ(click(item, entry_id(item, "Afsluiten")).exit_code, 0);
  const fs::path log = s.settings_file().parent_path() / "logs" / "main.log";
  const std::string waiting = "Afsluiten: wacht tot de opname is opgeslagen";
  wait_until([&] { return read_file(log).find(waiting) != std::string::npos || !p.running(); }, 60s);
  const bool waits = p.running() && alive(held);
  if (!waits) ::kill(held, SIGCONT);
  ASSERT_TRUE(waits) << read_file(log);
  EXPECT_NE(read_file(log).find(waiting), std::string::npos);

  // The tray answers while quitting waits: a read of its title within a
  // second (a few tries, for a loaded machine), or the item is gone.
  bool answers = false;
  std::string tried;
  for (int i = 0; i < 3 && !answers; i++) {
    RunResult r = bus.call(item, "/StatusNotifierItem",
                           {"--timeout", "1", "--method", "org.freedesktop.DBus.Properties.Get",
                            "org.kde.StatusNotifierItem", "Title"});
    answers = r.exit_code == 0 || r.err.find("Timeout") == std::string::npos;
    tried += r.out + r.err;
  }
  EXPECT_TRUE(answers) << tried;
  s.screenshot("quit-while-finishing");
  // Its record entry starts nothing now: the click is ignored.
  const std::string ignored = "afsluiten: opname starten genegeerd";
  if (answers) {
    click(item, entry_id(item, "Opname "));
    EXPECT_TRUE(wait_until([&] { return read_file(log).find(ignored) != std::string::npos; }, 30s)) << read_file(log);
  }
  ::kill(held, SIGCONT);
  std::optional<int> code = p.wait_exit(120s);
  ASSERT_TRUE(code.has_value()) << p.all_err();
  EXPECT_EQ(*code, 0);
  EXPECT_TRUE(p.has_line("[test] owned threads after quit: 0")) << p.all_err();

  json index = json::parse(read_file(saves / ".vorlek" / "index.json"), nullptr, false);
  ASSERT_TRUE(index.is_object()) << read_file(saves / ".vorlek" / "index.json");
  std::vector<std::string> recorded;
  for (const auto& [id, clip] : index.items()) {
    if (clip.value("kind", "") == "recording") recorded.push_back(clip.value("file", ""));
  }
  ASSERT_EQ(recorded.size(), 1u) << index.dump();
  RunResult plays = run({"ffmpeg", "-v", "error", "-i", (saves / recorded[0]).string(), "-f", "null", "-"}, {}, {}, 60s);
  EXPECT_EQ(plays.exit_code, 0) << plays.err;
  std::error_code ec;
  EXPECT_TRUE(!fs::exists(recordings) || fs::is_empty(recordings, ec)) << "a recording's folder outlived quitting";
  // Nor did the record mode start the buffer again once quitting began.
  const std::string all = read_file(log);
  const auto quit_at = all.find("Vorlek afsluiten");
  ASSERT_NE(quit_at, std::string::npos);
  EXPECT_EQ(all.find("Buffer start:", quit_at), std::string::npos) << all.substr(quit_at);
}

TEST_F(TrayE2E, SettingsApplyAtOnceSurviveARestartAndRefuseTheHomeFolder) {
  const std::string script = R"JS(
(async () => {
  for (let i = 0; i < 300 && typeof vor === 'undefined'; i++) await sleep(100);
  await log('autostart file at start');
  for (let i = 0; i < 300; i++) { const st = await vor.rec.status(); if (st && st.state === 'buffering') break; await sleep(200); }
  const before = await vor.settings.get();
  await log('buffering fps=' + before.fps);
  if (before.fps === 24) { await log('done'); return; }
  const after = await vor.settings.set({ fps: 24, autoStart: false, hotkeyClip: 'F7' });
  await log('set fps=' + after.fps + ' userSet=' + after.userSet.join(','));
  for (const dir of ['/', HOME, HOME + '/']) {
    try { await vor.settings.set({ saveDir: dir, fps: 50 }); await log('accepted ' + dir); }
    catch (e) { await log('refused ' + (dir === '/' ? '/' : 'home') + ': ' + (e.message || e)); }
  }
  await log('fps still=' + (await vor.settings.get()).fps);
  await log('done');
})();
)JS";
  const std::string home = (s.root() / "home").string();
  const std::string with_home = "const HOME = " + json(home).dump() + ";\n" + script;
  // The entry is written at start, before any window exists, and the page
  // removes it a moment after its first line: what happened to it is read
  // from the folder's change events, not from a look that the page may beat.
  const fs::path autostart = s.root() / "home" / ".config" / "autostart";
  fs::create_directories(autostart);
  FolderChanges entry_changes(autostart, "vorlek.desktop");
  {
    VorlekProcess p({}, env(with_home));
    const std::string item = registered_item(120s);
    ASSERT_TRUE(p.wait_line("[test] autostart file at start", 60s)) << p.all_err();
    // The session's user starts with a 30 fps buffer.
    ASSERT_TRUE(p.wait_line("[test] buffering fps=30", 90s)) << p.all_err();
    // The running buffer's FFmpeg, at the stored rate.
    const auto buffer_at = [&](pid_t parent, const std::string& rate) {
      for (const auto& [pid, cmd] : ffmpeg_children(parent)) {
        if (cmd.find("testsrc2") != std::string::npos && cmd.find(rate) != std::string::npos) return pid;
      }
      return pid_t(-1);
    };
    ASSERT_TRUE(wait_until([&] { return buffer_at(p.pid(), "rate=30,") > 0; }, 30s));
    const auto first = ffmpeg_children(p.pid());
    ASSERT_TRUE(p.wait_line("[test] done", 60s)) << p.all_err();
    EXPECT_TRUE(p.has_line("[test] set fps=24 userSet=autoStart,fps,hotkeyClip")) << p.all_err();
    // The buffer restarted at once with the new rate.
    std::string restarted;
    EXPECT_TRUE(wait_until(
        [&] {
          for (const auto& [pid, cmd] : ffmpeg_children(p.pid())) {
            if (!first.count(pid) && cmd.find("rate=24,") != std::string::npos) restarted = cmd;
          }
          return !restarted.empty();
        },
        30s))
        << p.all_err();
    const std::string refused = ": Deze map kan niet de clipmap zijn";
    EXPECT_TRUE(p.has_line("[test] refused /" + refused)) << p.all_err();
    EXPECT_TRUE(p.has_line("[test] refused home" + refused));
    EXPECT_FALSE(p.has_line("[test] accepted"));
    EXPECT_TRUE(p.has_line("[test] fps still=24"));
    // The other follow-ups: the autostart entry (written at start, then
    // removed), the tray's new clip key.
    EXPECT_EQ(entry_changes.take(), (std::vector<std::string>{"written", "removed"}));
    EXPECT_FALSE(fs::exists(autostart / "vorlek.desktop"));
    EXPECT_TRUE(wait_until([&] { return entry_id(item, "Clip opslaan (F7)") > 0; }, 10s)) << labels(menu(item));
  }
  // A second run starts with what was stored.
  VorlekProcess again({}, env(with_home));
  ASSERT_TRUE(again.wait_line("[test] buffering fps=24", 90s)) << again.all_err();
  EXPECT_TRUE(wait_until(
      [&] {
        for (const auto& [pid, cmd] : ffmpeg_children(again.pid())) {
          if (cmd.find("testsrc2") != std::string::npos && cmd.find("rate=24,") != std::string::npos) return true;
        }
        return false;
      },
      30s));
}

}  // namespace
}  // namespace vorlek::test
