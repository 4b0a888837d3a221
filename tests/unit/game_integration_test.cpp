// Game integration files in a made-up home: Steam roots and a second library,
// the cfg files (LF only, the install's token), the status per game.
#include "triggers/game_integration.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/dispatch.h"
#include "core/ctx.h"
#include "core/store.h"
#include "support/test_util.h"

namespace vorlek {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// These path parts lead from steamapps/common to each game's cfg folder.
const std::vector<std::string> kCs2 = {"Counter-Strike Global Offensive", "game", "csgo", "cfg"};
const std::vector<std::string> kDota = {"dota 2 beta", "game", "dota", "cfg"};

// Builds library/steamapps/common/<names...>, the folder that find_steam_game_dir is expected to
// return.
fs::path game_dir(const fs::path& library, const std::vector<std::string>& names) {
  fs::path p = library / "steamapps" / "common";
  for (const auto& n : names) p /= n;
  return p;
}

// Builds a made-up home with a Steam root under ~/.local/share/Steam, ~/.steam/steam as a symlink
// to that root, and a second library. libraryfolders.vdf lists both libraries by absolute path.
struct SteamHome {
  test::DataHome home;
  fs::path root = home.root() / ".local/share/Steam";
  fs::path second = home.root() / "games" / "SteamLibrary";
  SteamHome() {
    fs::create_directories(root / "steamapps");
    fs::create_directories(home.root() / ".steam");
    // The symlink makes the same root reachable by a second path, so the library search has to
    // fold them into one.
    fs::create_directory_symlink(root, home.root() / ".steam/steam");
    fs::create_directories(second);
    // As Steam writes it: the root listed again, every library by path.
    test::write_file(root / "steamapps/libraryfolders.vdf",
                     "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + root.string() +
                         "\"\n\t}\n\t\"1\"\n\t{\n\t\t\"path\"\t\t\"" + second.string() + "\"\n\t}\n}\n");
  }
};

TEST(GameIntegration, LibrariesAreSearchedOnceEach) {
  SteamHome h;
  // Expect exactly two libraries. The root comes first and the second library comes next, even
  // though the root is reachable through the vdf, its own path and the symlink.
  const auto libs = steam_libraries(steam_roots());
  ASSERT_EQ(libs.size(), 2u);  // ~/.steam/steam is the same folder as the root
  EXPECT_EQ(fs::canonical(libs[1]), fs::canonical(h.second));
  // No game folder exists yet, so nothing is found. Once the folder is created in the second
  // library, that library's path is returned.
  EXPECT_FALSE(find_steam_game_dir(kCs2));
  fs::create_directories(game_dir(h.second, kCs2));
  EXPECT_EQ(find_steam_game_dir(kCs2), game_dir(h.second, kCs2));
}

TEST(GameIntegration, InstallWritesTheCfgWithTheToken) {
  SteamHome h;
  // Known games that are not installed report "not found". Ids outside cs2 and dota, including lol
  // and fivem, are refused as unknown even though the status lists them.
  EXPECT_EQ(install_game_integration("cs2").error(), "CS2 niet gevonden in je Steam-bibliotheek.");
  EXPECT_EQ(install_game_integration("dota").error(), "Dota 2 niet gevonden in je Steam-bibliotheek.");
  EXPECT_EQ(install_game_integration("lol").error(), "Onbekende game");
  EXPECT_EQ(install_game_integration("fivem").error(), "Onbekende game");

  fs::create_directories(game_dir(h.second, kCs2));
  fs::create_directories(game_dir(h.root, kDota));
  auto cs2 = install_game_integration("cs2");
  ASSERT_TRUE(cs2) << cs2.error();
  EXPECT_EQ(*cs2, "CS2 gekoppeld. Start CS2 (opnieuw) en het werkt vanzelf.");
  // A second install on an existing file succeeds and rewrites it.
  auto again = install_game_integration("cs2");  // replaces the file
  ASSERT_TRUE(again);
  auto dota = install_game_integration("dota");
  ASSERT_TRUE(dota);
  EXPECT_EQ(*dota, "Dota 2 gekoppeld. Zet bij Dota 2 in Steam de startoptie -gamestateintegration en start opnieuw.");

  // The token is 32 characters and is kept in game-token under the data folder. The cfg must carry
  // exactly that token.
  const std::string token = game_integration_token();
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(test::read_file(h.home.data() / "game-token"), token);
  const std::string text = test::read_file(game_dir(h.second, kCs2) / kGameStateFileName);
  // The text must equal game_state_config for cs2 on port 3741 byte for byte, and the literal
  // below pins that output.
  EXPECT_EQ(text, game_state_config("cs2", 3741, token));
  EXPECT_EQ(text,
            "\"Vorlek\"\n{\n  \"uri\" \"http://127.0.0.1:3741/cs2\"\n  \"timeout\" \"1.0\"\n  \"buffer\" \"0.1\"\n"
            "  \"throttle\" \"0.1\"\n  \"heartbeat\" \"15.0\"\n  \"auth\"\n  {\n    \"token\" \"" + token +
                "\"\n  }\n  \"data\"\n  {\n    \"provider\" \"1\"\n    \"map\" \"1\"\n    \"round\" \"1\"\n"
                "    \"player_id\" \"1\"\n    \"player_state\" \"1\"\n    \"player_match_stats\" \"1\"\n  }\n}\n");
  // The file must use LF line endings only, with no CR.
  EXPECT_EQ(text.find('\r'), std::string::npos);
  struct stat sb {};
  ASSERT_EQ(::stat((game_dir(h.second, kCs2) / kGameStateFileName).c_str(), &sb), 0);
  // Group and other permission bits must all be clear.
  EXPECT_EQ(sb.st_mode & 077, 0u);  // it holds the token
  // The Dota 2 file goes one level deeper, in a gamestate_integration folder under its cfg. It
  // asks for a "player" block and has 18 lines in total.
  const std::string dota_text =
      test::read_file(game_dir(h.root, kDota) / "gamestate_integration" / kGameStateFileName);
  EXPECT_NE(dota_text.find("\"uri\" \"http://127.0.0.1:3741/dota\"\n"), std::string::npos);
  EXPECT_NE(dota_text.find("    \"player\" \"1\"\n  }\n}\n"), std::string::npos);
  EXPECT_EQ(std::count(dota_text.begin(), dota_text.end(), '\n'), 18);
}

TEST(GameIntegration, StatusPerGame) {
  SteamHome h;
  fs::create_directories(game_dir(h.root, kCs2));
  test::TempDir dir;
  auto store = load_settings_from(dir / "settings.json");
  AutoClipState st(store);
  auto now = AutoClipState::Clock::now();
  // The injected clock makes the last_seen ages exact: 119 s and 121 s sit on either side of the
  // live window.
  st.now = [&] { return now; };
  {
    // last_seen is guarded by st.mu.
    std::lock_guard<std::mutex> g(st.mu);
    st.last_seen["cs2"] = now - 119s;
    st.last_seen["fivem"] = now - 121s;
  }
  json s = autoclip_status(st);
  // "found" follows the game folder, "installed" follows the cfg file, and "live" follows
  // last_seen within 120 s (cs2 at 119 s is live, fivem at 121 s is not). lol and fivem report
  // only "live", and listening is false because no receiver is started here.
  EXPECT_EQ(s, (json{{"port", 3741},
                     {"listening", false},
                     {"cs2", {{"found", true}, {"installed", false}, {"live", true}}},
                     {"dota", {{"found", false}, {"installed", false}, {"live", false}}},
                     {"lol", {{"live", false}}},
                     {"fivem", {{"live", false}}}}));
  ASSERT_TRUE(install_game_integration("cs2"));
  EXPECT_EQ(autoclip_status(st)["cs2"]["installed"], true);

  // Through the channels, as the page calls them.
  ChannelTable table;
  register_trigger_channels(table);
  AppCtx ctx;
  // The no-op deleter lets the context share the stack object without deleting it, so st must
  // outlive every dispatch below.
  ctx.autoclip = std::shared_ptr<AutoClipState>(&st, [](AutoClipState*) {});
  // The channels take their arguments as a JSON array: empty for the status call, and the game id
  // for an install.
  EXPECT_EQ(dispatch_ipc_call(ctx, table, "auto:status", json::array()).value()["cs2"]["live"], true);
  EXPECT_EQ(dispatch_ipc_call(ctx, table, "auto:install", json::array({"cs2"})).value(),
            "CS2 gekoppeld. Start CS2 (opnieuw) en het werkt vanzelf.");
  EXPECT_EQ(dispatch_ipc_call(ctx, table, "auto:install", json::array({"lol"})).error(), "Onbekende game");
}

// A file that would have every post refused is not "installed": the next
// link writes it again.
TEST(GameIntegration, StaleFileIsNotInstalled) {
  SteamHome h;
  fs::create_directories(game_dir(h.root, kCs2));
  fs::create_directories(game_dir(h.root, kDota));
  test::TempDir dir;
  AutoClipState st(load_settings_from(dir / "settings.json"));
  ASSERT_TRUE(install_game_integration("cs2"));
  ASSERT_TRUE(install_game_integration("dota"));
  const fs::path cs2_file = game_dir(h.root, kCs2) / kGameStateFileName;
  const fs::path dota_file = game_dir(h.root, kDota) / "gamestate_integration" / kGameStateFileName;
  const std::string token = game_integration_token();
  // This is a 32-character token of valid length that differs from the real one.
  const std::string other = std::string(32, 'a');
  struct Case {
    const char* what;
    std::string cs2_text;
    bool installed;
  };
  const Case cases[] = {
      {"as written", game_state_config("cs2", 3741, token), true},
      {"an older token", game_state_config("cs2", 3741, other), false},
      {"another port", game_state_config("cs2", 3742, token), false},
      {"the Dota 2 file", game_state_config("dota", 3741, token), false},
      {"no token", "\"Vorlek\"\n{\n  \"uri\" \"http://127.0.0.1:3741/cs2\"\n}\n", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case overwrites the cs2 file and rereads the status. The dota file is never touched, so
    // it stays installed throughout.
    test::write_file(cs2_file, c.cs2_text);
    EXPECT_EQ(autoclip_status(st)["cs2"]["installed"], c.installed);
  }
  EXPECT_EQ(autoclip_status(st)["dota"]["installed"], true);

  // A new token (the data folder reset): both files are stale until linked again.
  test::write_file(h.home.data() / "game-token", other);
  EXPECT_EQ(autoclip_status(st)["dota"]["installed"], false);
  ASSERT_TRUE(install_game_integration("dota"));
  EXPECT_EQ(autoclip_status(st)["dota"]["installed"], true);
  EXPECT_NE(test::read_file(dota_file).find("\"token\" \"" + other + "\"\n"), std::string::npos);
}

}  // namespace
}  // namespace vorlek
