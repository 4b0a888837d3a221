// Game integration files: the game-state file that points Counter-Strike 2
// and Dota 2 at the receiver, found through the user's Steam libraries, and
// the per-game status the settings page shows ("auto:status",
// "auto:install").
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "triggers/autoclip.h"

namespace vorlek {

inline constexpr const char* kGameStateFileName = "gamestate_integration_vorlek.cfg";

// The install's receiver token: <data>/game-token (owner-only), made on first
// use from the system's random source. The games send it back in each post.
std::string game_integration_token();

// Steam roots under HOME: ~/.steam/steam, ~/.local/share/Steam and the
// Flatpak's ~/.var/app/com.valvesoftware.Steam/.local/share/Steam, those that exist.
std::vector<std::filesystem::path> steam_roots();

// Libraries: each root, then the "path" entries of its
// steamapps/libraryfolders.vdf, each once (symbolic links resolved).
std::vector<std::filesystem::path> steam_libraries(const std::vector<std::filesystem::path>& roots);

// The first library's steamapps/common/<names...> that exists.
std::optional<std::filesystem::path> find_steam_game_dir(const std::vector<std::string>& names,
                                                         const std::vector<std::filesystem::path>& roots);
std::optional<std::filesystem::path> find_steam_game_dir(const std::vector<std::string>& names);

// The cfg text for "cs2" or "dota" (LF line ends, two-space indent).
std::string game_state_config(const std::string& kind, int port, const std::string& token);

// Writes the file for "cs2" or "dota" into the game's cfg folder; the
// success message, or the failure text.
Result<std::string> install_game_integration(const std::string& kind);

// {"port","listening","cs2":{found,installed,live},"dota":{...},"lol":{live},"fivem":{live}}.
// Installed: the game's file is the one install writes now (this receiver's
// port and the current token); a stale file counts as not installed, so the
// next link or detection writes it again.
json autoclip_status(AutoClipState& st);

class ChannelTable;
// "auto:status" and "auto:install".
void register_trigger_channels(ChannelTable& table);

}  // namespace vorlek
