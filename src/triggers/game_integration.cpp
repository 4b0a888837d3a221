/*
 * Finds Counter-Strike 2 and Dota 2 in the user's Steam libraries, writes a game-state file into
 * each game's cfg folder that points it at the local receiver with the install's token, and
 * reports per-game status to the settings page. Folders are found by steam_roots feeding
 * steam_libraries, which feeds find_steam_game_dir, and config_path places the file inside the
 * folder found. Status and install both build the receiver URI from game_event_port() and take the
 * token from game_integration_token(), so config_current reads a file as current only when it
 * matches the text install would write now.
 */
#include "triggers/game_integration.h"

#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <system_error>

#include "core/ctx.h"
#include "core/dispatch.h"
#include "core/files.h"
#include "core/ipc.h"
#include "core/paths.h"
#include "core/sys.h"
#include "triggers/game_receiver.h"

namespace vorlek {
namespace fs = std::filesystem;
namespace {

// Path parts under steamapps/common, joined in order, e.g. ".../common/Counter-Strike Global
// Offensive/game/csgo/cfg".
const std::vector<std::string> kCs2Names = {"Counter-Strike Global Offensive", "game", "csgo", "cfg"};
const std::vector<std::string> kDotaNames = {"dota 2 beta", "game", "dota", "cfg"};

bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Deduplication key: the canonical path with symbolic links resolved; on error the lexical normal
// form, so "a/./b" and "a/b" still match.
fs::path same_key(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : c;
}

// The whole file as bytes; a missing or unreadable file gives empty text, which callers read as no
// libraries or no file.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

std::string game_integration_token() {
  // The static mutex keeps two first calls from each writing their own token.
  static std::mutex mu;  // one maker at a time, so every file gets the same token
  std::lock_guard<std::mutex> g(mu);
  const fs::path file = data_dir() / "game-token";
  std::string stored = read_text(file);
  while (!stored.empty() && (stored.back() == '\n' || stored.back() == '\r')) stored.pop_back();
  // A stored token of at least 32 characters is reused; a shorter or empty one is replaced by a
  // new one.
  if (stored.size() >= 32) return stored;
  std::string token = random_id(16);
  (void)write_file_replacing(file, token, 0600);
  return token;
}

std::vector<fs::path> steam_roots() {
  std::vector<fs::path> out;
  const char* home = std::getenv("HOME");
  if (!home || !home[0]) return out;
  const fs::path h(home);
  for (const fs::path& p : {h / ".steam/steam", h / ".local/share/Steam",
                            h / ".var/app/com.valvesoftware.Steam/.local/share/Steam"}) {
    if (entry_exists(p)) out.push_back(p);
  }
  return out;
}

std::vector<fs::path> steam_libraries(const std::vector<fs::path>& roots) {
  std::vector<fs::path> libs;
  std::vector<fs::path> keys;
  auto add = [&](const fs::path& p) {
    fs::path key = same_key(p);
    for (const auto& k : keys) {
      if (k == key) return;
    }
    keys.push_back(key);
    libs.push_back(p);
  };
  // Captures the value of each "path" "value" pair in the VDF text.
  static const std::regex kPath("\"path\"\\s+\"([^\"]+)\"");
  for (const auto& root : roots) {
    // The root goes in first, so it is searched before the libraries it lists.
    add(root);
    const std::string vdf = read_text(root / "steamapps" / "libraryfolders.vdf");
    for (std::sregex_iterator it(vdf.begin(), vdf.end(), kPath), end; it != end; ++it) {
      std::string path = (*it)[1].str();
      // The VDF doubles each backslash; this erases one of each pair, and ++i steps past the one
      // kept, so "D:\\\\Games" becomes "D:\\Games".
      for (std::size_t i = 0; (i = path.find("\\\\", i)) != std::string::npos; ++i) path.erase(i, 1);
      add(fs::path(path));
    }
  }
  return libs;
}

std::optional<fs::path> find_steam_game_dir(const std::vector<std::string>& names, const std::vector<fs::path>& roots) {
  for (const auto& lib : steam_libraries(roots)) {
    fs::path candidate = lib / "steamapps" / "common";
    for (const auto& n : names) candidate /= n;
    if (entry_exists(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> find_steam_game_dir(const std::vector<std::string>& names) {
  return find_steam_game_dir(names, steam_roots());
}

std::string game_state_config(const std::string& kind, int port, const std::string& token) {
  // Any kind other than "cs2" gets the Dota route and data sections.
  const bool cs2 = kind == "cs2";
  std::string s;
  s += "\"Vorlek\"\n{\n";
  // This line and the token line must match the strings config_current searches for, character for
  // character.
  s += "  \"uri\" \"http://127.0.0.1:" + std::to_string(port) + (cs2 ? "/cs2" : "/dota") + "\"\n";
  s += "  \"timeout\" \"1.0\"\n  \"buffer\" \"0.1\"\n  \"throttle\" \"0.1\"\n  \"heartbeat\" \"15.0\"\n";
  s += "  \"auth\"\n  {\n    \"token\" \"" + token + "\"\n  }\n";
  s += "  \"data\"\n  {\n";
  if (cs2) {
    s += "    \"provider\" \"1\"\n    \"map\" \"1\"\n    \"round\" \"1\"\n    \"player_id\" \"1\"\n"
         "    \"player_state\" \"1\"\n    \"player_match_stats\" \"1\"\n";
  } else {
    s += "    \"provider\" \"1\"\n    \"map\" \"1\"\n    \"player\" \"1\"\n";
  }
  s += "  }\n}\n";
  return s;
}

namespace {

fs::path config_path(const std::string& kind, const fs::path& dir) {
  // CS2's file lies directly in its cfg folder, while Dota's goes into a gamestate_integration
  // subfolder.
  return kind == "cs2" ? dir / kGameStateFileName : dir / "gamestate_integration" / kGameStateFileName;
}

// A file of ours that still points the game at this receiver: our port and
// token. One from before a new token or port would have every post refused.
bool config_current(const std::string& kind, const fs::path& file) {
  if (!entry_exists(file)) return false;
  const std::string text = read_text(file);
  const std::string uri = "\"uri\" \"http://127.0.0.1:" + std::to_string(game_event_port()) +
                          (kind == "cs2" ? "/cs2" : "/dota") + "\"\n";
  const std::string token = "\"token\" \"" + game_integration_token() + "\"\n";
  // Both lines must appear. The port comes from game_event_port(), which can differ from the
  // default once the server has bound, so a file written for another port counts as stale.
  return text.find(uri) != std::string::npos && text.find(token) != std::string::npos;
}

}  // namespace

Result<std::string> install_game_integration(const std::string& kind) {
  // Unknown kinds are refused before any Steam search.
  if (kind != "cs2" && kind != "dota") return Err{"Onbekende game"};
  const bool cs2 = kind == "cs2";
  auto dir = find_steam_game_dir(cs2 ? kCs2Names : kDotaNames);
  if (!dir) {
    return Err{cs2 ? "CS2 niet gevonden in je Steam-bibliotheek." : "Dota 2 niet gevonden in je Steam-bibliotheek."};
  }
  const fs::path file = config_path(kind, *dir);
  std::error_code ec;
  // Needed for Dota, whose gamestate_integration folder may not exist yet.
  fs::create_directories(file.parent_path(), ec);
  if (ec) return Err{ec.message()};
  // Owner-only: the file holds the receiver's token.
  auto written = write_file_replacing(file, game_state_config(kind, game_event_port(), game_integration_token()), 0600);
  if (!written) return Err{written.error()};
  return std::string(cs2 ? "CS2 gekoppeld. Start CS2 (opnieuw) en het werkt vanzelf."
                         : "Dota 2 gekoppeld. Zet bij Dota 2 in Steam de startoptie -gamestateintegration en start "
                           "opnieuw.");
}

json autoclip_status(AutoClipState& st) {
  const auto cs2 = find_steam_game_dir(kCs2Names);
  const auto dota = find_steam_game_dir(kDotaNames);
  const bool cs2_installed = cs2 && config_current("cs2", config_path("cs2", *cs2));
  const bool dota_installed = dota && config_current("dota", config_path("dota", *dota));
  // The time is read before the lock is taken; a game counts as live while its last post is under
  // 120 s old.
  const auto now = st.now();
  std::lock_guard<std::mutex> g(st.mu);
  auto live = [&](const char* key) {
    auto it = st.last_seen.find(key);
    return it != st.last_seen.end() && now - it->second < std::chrono::seconds(120);
  };
  return json{{"port", game_event_port()},
              {"listening", st.listening},
              {"cs2", {{"found", cs2.has_value()}, {"installed", cs2_installed}, {"live", live("cs2")}}},
              {"dota", {{"found", dota.has_value()}, {"installed", dota_installed}, {"live", live("dota")}}},
              {"lol", {{"live", live("lol")}}},
              {"fivem", {{"live", live("fivem")}}}};
}

void register_trigger_channels(ChannelTable& t) {
  t.add("auto:status", [](AppCtx& ctx, const json&) -> Result<json> {
    // Without autoclip state the status is JSON null, not an error.
    if (!ctx.autoclip) return json();
    return autoclip_status(*ctx.autoclip);
  });
  t.add("auto:install", [](AppCtx&, const json& args) -> Result<json> {
    // The first argument names the game; install_game_integration refuses any kind other than
    // "cs2" or "dota".
    auto r = install_game_integration(ipc_arg_string(args, 0));
    if (!r) return Err{r.error()};
    return json(*r);
  });
}

}  // namespace vorlek
