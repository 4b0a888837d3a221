// Game detection on a made-up process table and focused window: the stages,
// their order, the two sightings of a full-screen window and the hooks.
#include "triggers/game_detector.h"

#include <gtest/gtest.h>

#include "core/json.h"

namespace vorlek {
namespace {
using platform::FocusedWindow;
using platform::ProcInfo;
using namespace std::chrono_literals;

// Resident memory in the store-folder cases is sized with this. The floor there lies between 140
// MiB, which the "too small" case rejects, and 160 MiB, which the largest-wins check still
// accepts.
constexpr std::uint64_t MiB = 1024 * 1024;

// Connects a GameDetector to a process table and focused window that the test edits between runs.
// The input lambdas capture this, so each cycle reads the fixture's current fields, and a copied
// fixture's lambdas would still read the original.
struct DetectFixture {
  std::vector<ProcInfo> procs;
  std::optional<FocusedWindow> focused;
  // The detector reads time only through the clock lambda below, so this starts at the real time
  // and then moves only when run() advances it.
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  GameDetector d;
  // Each game_changed call appends here and each watched_app call appends to discord, so tests
  // compare the whole history rather than the last value.
  std::vector<std::optional<std::string>> changes;
  std::vector<bool> discord;
  DetectorCycle cycle{DetectorInputs{
      [this] { return procs; }, [this] { return focused; },
      [this](pid_t pid) -> std::optional<ProcInfo> {
        // The pid lookup returns the first process with that pid, or nullopt when none matches.
        for (const auto& p : procs) {
          if (p.pid == pid) return p;
        }
        return std::nullopt;
      },
      1, [this] { return now; }}};

  DetectFixture() {
    // The hooks are filled after the cycle is built. They only append, so a hook that fires twice
    // shows up as two entries.
    d.game_changed.fill([this](const std::optional<std::string>& g) { changes.push_back(g); });
    d.watched_app.fill([this](bool on) { discord.push_back(on); });
  }
  std::optional<std::string> run() {
    cycle.run(d);
    // Every run is 8 s after the one before, so two runs count as two separate sightings of a
    // full-screen window.
    now += 8s;
    return current_game(d);
  }
  // The 10 MiB default is far below the store-folder floor, so processes matched only by name
  // never take the memory stage.
  void add(pid_t pid, std::string name, std::string path = {}, std::uint64_t rss = 10 * MiB) {
    procs.push_back({pid, std::move(name), std::move(path), rss});
  }
  void focus_fullscreen(pid_t pid, std::string title) {
    FocusedWindow w;
    w.pid = pid;
    w.title = std::move(title);
    // The window rect equals its monitor, and that is what makes it full screen; the last case
    // breaks this by setting a height of 1000 against 1080.
    w.rect = {0, 0, 1920, 1080};
    w.monitor = platform::Rect{0, 0, 1920, 1080};
    focused = w;
  }
};

TEST(GameDetector, KnownExecutablesFirst) {
  struct Case {
    const char* name;
    std::vector<std::string> procs;
    json remote;
    std::optional<std::string> game;
  };
  // Remote entries match despite case, surrounding spaces and ".exe" (" CS2.EXE " and "cs2" both
  // hit cs2.exe). A null value marks the process as not a game, and a known executable beats a
  // remote entry for javaw.
  const Case cases[] = {
      {"windows name", {"bash", "cs2.exe"}, json(), "Counter-Strike 2"},
      {"linux name", {"cs2"}, json(), "Counter-Strike 2"},
      {"proton exe", {"Dota2.exe"}, json(), "Dota 2"},
      {"java gives way", {"javaw.exe", "cs2.exe"}, {{"javaw", "Minecraft Java"}}, "Counter-Strike 2"},
      {"remote table first", {"cs2.exe"}, {{" CS2.EXE ", "CS2 Remote"}}, "CS2 Remote"},
      {"remote says not a game", {"cs2.exe"}, {{"cs2", nullptr}}, std::nullopt},
      {"fivem build", {"fivem_b2699_gtaprocess.exe"}, json(), "FiveM"},
      {"fivem without build", {"fivem_gtaprocess.exe"}, json(), std::nullopt},
      {"never a game", {"gameoverlayui.exe"}, json(), std::nullopt},
  };
  for (const auto& c : cases) {
    DetectFixture f;
    pid_t pid = 100;
    // Pids start at 100 and go up by one per name, in table order.
    for (const auto& n : c.procs) f.add(pid++, n);
    set_remote_games(f.d, c.remote);
    EXPECT_EQ(f.run(), c.game) << c.name;
  }
}

// Four runs give only two hook entries, so the hook fires on a change and not on every cycle. The
// watched app reports true while "Discord" runs and false once the table is empty.
TEST(GameDetector, HookOnChangesOnlyAndDiscordWatch) {
  DetectFixture f;
  f.add(10, "cs2");
  f.add(11, "Discord");
  EXPECT_EQ(f.run(), "Counter-Strike 2");
  EXPECT_EQ(f.run(), "Counter-Strike 2");
  EXPECT_EQ(current_game_exe(f.d), "cs2");
  f.procs.clear();
  EXPECT_EQ(f.run(), std::nullopt);
  EXPECT_EQ(f.run(), std::nullopt);
  EXPECT_EQ(f.changes, (std::vector<std::optional<std::string>>{"Counter-Strike 2", std::nullopt}));
  EXPECT_EQ(f.discord, (std::vector<bool>{true, false}));
}

TEST(GameDetector, StoreFoldersByMemory) {
  struct Case {
    const char* name;
    ProcInfo proc;
    std::optional<std::string> game;
  };
  const std::string steam = "/home/u/.local/share/Steam/steamapps/common/";
  const Case cases[] = {
      {"native game", {5, "Game.x86_64", steam + "Some_Game/bin/Game.x86_64", 200 * MiB}, "Some Game"},
      {"native without dot", {5, "somegame", steam + "Some_Game/bin/somegame", 200 * MiB}, "Some Game"},
      {"wine path", {5, "hk.exe", "Z:\\home\\u\\.steam\\steam\\steamapps\\common\\Hollow_Knight\\hk.exe", 300 * MiB}, "Hollow Knight"},
      {"too small", {5, "somegame", steam + "Some_Game/bin/somegame", 140 * MiB}, std::nullopt},
      {"steamworks", {5, "x.exe", steam + "Steamworks Shared/x.exe", 400 * MiB}, std::nullopt},
      {"ignore pattern", {5, "peacegame.exe", steam + "Peace/peacegame.exe", 400 * MiB}, std::nullopt},
      {"proton itself", {5, "wine64", steam + "Proton 8.0/files/bin/wine64", 400 * MiB}, std::nullopt},
      {"epic", {5, "x.exe", "C:\\Program Files\\Epic Games\\Big  Game\\x.exe", 400 * MiB}, "Big Game"},
  };
  for (const auto& c : cases) {
    DetectFixture f;
    f.procs.push_back(c.proc);
    EXPECT_EQ(f.run(), c.game) << c.name;
  }
  // The largest wins; once found it is checked every cycle.
  DetectFixture f;
  f.add(1, "a", steam + "Small_One/a", 160 * MiB);
  f.add(2, "b", steam + "Big_One/b", 900 * MiB);
  EXPECT_EQ(f.run(), "Big One");
  f.procs.pop_back();
  EXPECT_EQ(f.run(), "Small One");
}

TEST(GameDetector, FullScreenWindowSeenTwice) {
  DetectFixture f;
  f.add(40, "mystery_game-win64-shipping.exe");
  f.add(41, "chrome.exe");
  f.add(42, "chromium");
  f.focus_fullscreen(40, "Unreal - Main Menu");
  // The first full-screen sighting names nothing; the second sighting, 8 s later, names the game.
  EXPECT_EQ(f.run(), std::nullopt);
  EXPECT_EQ(f.run(), "Mystery Game");
  // Out of the foreground it stays while its process runs.
  f.focused.reset();
  EXPECT_EQ(f.run(), "Mystery Game");
  // Each browser gets a fresh fixture with the same process table. Even after two sightings it is
  // never named.
  for (pid_t browser : {41, 42}) {
    DetectFixture g;
    g.procs = f.procs;
    g.focus_fullscreen(browser, "Video");
    g.run();
    EXPECT_EQ(g.run(), std::nullopt) << browser;
  }
  // A window that does not cover its monitor is not full screen.
  DetectFixture h;
  h.add(40, "mystery.exe");
  h.focus_fullscreen(40, "Mystery");
  h.focused->rect.height = 1000;
  h.run();
  EXPECT_EQ(h.run(), std::nullopt);
  // The fullscreen flag counts even though the rect does not cover the monitor.
  h.focused->fullscreen = true;
  h.run();
  EXPECT_EQ(h.run(), "Mystery");
}

// A java process whose focused window has a title containing "minecraft" in any case is named
// after one run, without being full screen. Unlike the full-screen path, it is dropped as soon as
// the window loses focus.
TEST(GameDetector, MinecraftWindowInFront) {
  DetectFixture f;
  f.add(50, "java", "/usr/lib/jvm/bin/java");
  FocusedWindow w;
  w.pid = 50;
  w.title = "MineCraft 1.21";
  w.rect = {10, 10, 800, 600};
  f.focused = w;
  EXPECT_EQ(f.run(), "Minecraft");
  f.focused.reset();
  EXPECT_EQ(f.run(), std::nullopt);
}

TEST(GameDetector, CleanGameName) {
  // A usable title is trimmed and kept. Otherwise the name comes from the exe: every ".exe" is
  // stripped, "-win64-shipping" is dropped, underscores and hyphens become spaces, and words are
  // capitalised.
  EXPECT_EQ(clean_game_name("  Hollow Knight ", "hk.exe"), "Hollow Knight");
  EXPECT_EQ(clean_game_name("Unreal - Main Menu", "my_cool-game-win64-shipping.exe"), "My Cool Game");
  EXPECT_EQ(clean_game_name("", "tiny.exe.exe"), "Tiny");
  // A title with a backslash is not used.
  EXPECT_EQ(clean_game_name("C:\\path", "x"), "X");
  // A 41-character title falls back to the exe, while the next case keeps a 40-character one, so
  // 40 is the largest title kept.
  EXPECT_EQ(clean_game_name(std::string(41, 'a'), "long_name"), "Long Name");
  EXPECT_EQ(clean_game_name(std::string(40, 'a'), "x"), std::string(40, 'a'));
}

}  // namespace
}  // namespace vorlek
