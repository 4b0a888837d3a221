/*
 * Decides which game, if any, is running and reports changes. Each DetectorCycle::run tries four
 * stages in order: running process names against the remote and built-in tables, a Java window in
 * front with a matching title, the largest process inside a game store's install folder, then a
 * full-screen foreground window seen on two cycles running. The first stage that answers wins. The
 * display name and lower-cased executable go into GameDetector under separate mutexes, and
 * game_changed fires only when the name changes. run_game_detector_thread repeats the cycle every
 * 8 s.
 */
#include "triggers/game_detector.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <regex>
#include <sstream>
#include <thread>

#include "core/json.h"
#include "core/text.h"
#include "core/thread_group.h"

namespace vorlek {
namespace {

struct GameEntry {
  const char* exe;
  const char* name;  // nullptr: never a game
};

// Keys are lower-case with .exe and are compared whole against exe_key of a lower-cased process
// name; a row with no name ends the search with no game.
constexpr GameEntry kGames[] = {
    {"fivem.exe", "FiveM"}, {"gta5.exe", "GTA V"}, {"gta5_enhanced.exe", "GTA V"},
    {"cs2.exe", "Counter-Strike 2"}, {"valorant-win64-shipping.exe", "VALORANT"},
    {"fortniteclient-win64-shipping.exe", "Fortnite"}, {"r5apex.exe", "Apex Legends"},
    {"r5apex_dx12.exe", "Apex Legends"}, {"league of legends.exe", "League of Legends"},
    {"rocketleague.exe", "Rocket League"}, {"rainbowsix.exe", "Rainbow Six Siege"},
    {"rainbowsix_vulkan.exe", "Rainbow Six Siege"}, {"overwatch.exe", "Overwatch 2"}, {"cod.exe", "Call of Duty"},
    {"cod24-cod.exe", "Call of Duty"}, {"modernwarfare.exe", "Call of Duty"}, {"minecraft.windows.exe", "Minecraft"},
    {"robloxplayerbeta.exe", "Roblox"}, {"eldenring.exe", "Elden Ring"}, {"rustclient.exe", "Rust"},
    {"tslgame.exe", "PUBG"}, {"dota2.exe", "Dota 2"}, {"destiny2.exe", "Destiny 2"}, {"eafc25.exe", "EA FC 25"},
    {"fc26.exe", "EA FC 26"}, {"rdr2.exe", "Red Dead Redemption 2"}, {"deadlock.exe", "Deadlock"},
    {"marvel-win64-shipping.exe", "Marvel Rivals"}, {"helldivers2.exe", "Helldivers 2"},
    {"thefinals.exe", "THE FINALS"}, {"escapefromtarkov.exe", "Escape from Tarkov"},
    {"r6-siege.exe", "Rainbow Six Siege"}, {"cyberpunk2077.exe", "Cyberpunk 2077"},
    {"witcher3.exe", "The Witcher 3"}, {"bf2042.exe", "Battlefield 2042"}, {"bf6.exe", "Battlefield 6"},
    {"palworld-win64-shipping.exe", "Palworld"}, {"lethal company.exe", "Lethal Company"},
    {"among us.exe", "Among Us"}, {"csgo.exe", "CS:GO"}, {"gta_sa.exe", "GTA San Andreas"},
    {"ragemp_v.exe", "RAGE MP"}, {"altv.exe", "alt:V"}, {"rocketleague-win64-shipping.exe", "Rocket League"},
    {"valheim.exe", "Valheim"}, {"sotgame.exe", "Sea of Thieves"}, {"forzahorizon5.exe", "Forza Horizon 5"},
    {"forzahorizon4.exe", "Forza Horizon 4"}, {"f1_24.exe", "F1 24"}, {"f1_25.exe", "F1 25"},
    {"nba2k25.exe", "NBA 2K25"}, {"nba2k26.exe", "NBA 2K26"}, {"pathofexile.exe", "Path of Exile"},
    {"pathofexile2.exe", "Path of Exile 2"}, {"diablo iv.exe", "Diablo IV"}, {"wow.exe", "World of Warcraft"},
    {"hearthstone.exe", "Hearthstone"}, {"starfield.exe", "Starfield"}, {"baldursgate3.exe", "Baldur's Gate 3"},
    {"bg3.exe", "Baldur's Gate 3"}, {"bg3_dx11.exe", "Baldur's Gate 3"}, {"hogwartslegacy.exe", "Hogwarts Legacy"},
    {"sons of the forest.exe", "Sons of the Forest"}, {"dayz_x64.exe", "DayZ"}, {"arma3_x64.exe", "Arma 3"},
    {"squadgame.exe", "Squad"}, {"hunt.exe", "Hunt: Showdown"}, {"huntgame.exe", "Hunt: Showdown"},
    {"phasmophobia.exe", "Phasmophobia"}, {"repo.exe", "R.E.P.O."}, {"schedule i.exe", "Schedule I"},
    {"brawlhalla.exe", "Brawlhalla"}, {"xdefiant.exe", "XDefiant"}, {"spectre.exe", "Spectre Divide"},
    {"blackops6.exe", "Call of Duty: Black Ops 6"}, {"cod_bo7.exe", "Call of Duty: Black Ops 7"},
    {"arc-win64-shipping.exe", "ARC Raiders"}, {"pioneergame.exe", "ARC Raiders"}, {"bf6event.exe", "Battlefield 6"},
    {"deltaforceclient-win64-shipping.exe", "Delta Force"}, {"fragpunk.exe", "FragPunk"},
    {"strinova.exe", "Strinova"}, {"theisle-win64-shipping.exe", "The Isle"}, {"ready or not.exe", "Ready or Not"},
    {"readyornot-win64-shipping.exe", "Ready or Not"}, {"projectzomboid64.exe", "Project Zomboid"},
    {"7daystodie.exe", "7 Days to Die"}, {"terraria.exe", "Terraria"}, {"stardew valley.exe", "Stardew Valley"},
    {"beamng.drive.x64.exe", "BeamNG.drive"}, {"assettocorsa.exe", "Assetto Corsa"}, {"acs.exe", "Assetto Corsa"},
    {"eurotrucks2.exe", "Euro Truck Simulator 2"}, {"fallguys_client_game.exe", "Fall Guys"},
    {"smite2.exe", "SMITE 2"}, {"paladins.exe", "Paladins"}, {"warframe.x64.exe", "Warframe"},
    {"gtaiv.exe", "GTA IV"}, {"gta6.exe", "GTA VI"}, {"gameoverlayui.exe", nullptr},
};

// Never taken for a game by the full-screen stage. The last rows are the
// Linux programs of the same kinds (browsers, players, terminals, viewers).
const char* const kNonGames[] = {
    "explorer.exe", "chrome.exe", "msedge.exe", "firefox.exe", "opera.exe", "opera_gx.exe", "brave.exe",
    "vivaldi.exe", "arc.exe", "vlc.exe", "mpc-hc64.exe", "mpc-hc.exe", "mpc-be64.exe", "mpv.exe",
    "potplayermini64.exe", "wmplayer.exe", "video.ui.exe", "microsoft.media.player.exe", "discord.exe", "vorlek.exe",
    "applicationframehost.exe", "searchhost.exe", "shellexperiencehost.exe", "startmenuexperiencehost.exe",
    "lockapp.exe", "powerpnt.exe", "winword.exe", "excel.exe", "outlook.exe", "onenote.exe", "teams.exe",
    "ms-teams.exe", "zoom.exe", "slack.exe", "whatsapp.exe", "telegram.exe", "obs64.exe", "obs32.exe",
    "streamlabs obs.exe", "spotify.exe", "netflix.exe", "steam.exe", "steamwebhelper.exe",
    "epicgameslauncher.exe", "code.exe", "devenv.exe", "windowsterminal.exe", "cmd.exe", "powershell.exe",
    "notepad.exe", "photos.exe", "microsoft.photos.exe", "snippingtool.exe", "taskmgr.exe", "mstsc.exe",
    "vmware.exe", "virtualbox.exe", "parsecd.exe", "moonlight.exe", "anydesk.exe", "teamviewer.exe", "rustdesk.exe",
    "photoshop.exe", "premiere pro.exe", "afterfx.exe", "resolve.exe", "blender.exe", "figma.exe", "capcut.exe",
    "nvidia app.exe", "nvidia overlay.exe",
    // Linux
    "chromium", "firefox-esr", "google-chrome", "totem", "celluloid", "smplayer", "xterm",
    "gnome-terminal-server", "konsole", "xfce4-terminal", "eog", "evince", "soffice.bin", "thunderbird",
};

// Compared whole, ignoring case, against the folder name after folder_game_name.
const char* const kNeverGameFolders[] = {"steam", "steamworks shared", "common redist", "directx"};

// Stage 3's winner must have more than this many rss_bytes, so small processes in a store folder
// are not taken for games.
constexpr std::uint64_t kStoreGameMinBytes = 157286400;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Table keys are .exe names; a Linux executable has none.
std::string exe_key(const std::string& lower_name) {
  // Example: "game" becomes "game.exe", while "game.exe" stays as it is.
  return ends_with(lower_name, ".exe") ? lower_name : lower_name + ".exe";
}

// A Java process is only a weak match in stage 1 and the only process stage 2 looks at.
bool is_java(const std::string& l) { return l == "javaw.exe" || l == "javaw" || l == "java"; }

bool non_game(const std::string& l) {
  for (const char* n : kNonGames) {
    // Tries the name as it is, for the rows without .exe, and with .exe added, for the rest.
    if (l == n || exe_key(l) == n) return true;
  }
  return false;
}

const std::regex& ignore_pattern() {
  // A case-insensitive substring search: any process name containing one of these words is skipped
  // by stages 3 and 4, e.g. "gameupdater" or "crashhandler".
  static const std::regex r(
      "(crash|launcher|helper|updater|update|setup|unins|redist|webhelper|anticheat|easyanticheat|battleye|beservice|"
      "eac|overlay|reporter|bootstrap|prereq|vc_redist|dxsetup|cefprocess|ue4prereq|steamservice|epicwebhelper|"
      "riotclient|vanguard|vgc|socialclub|rockstarservice)",
      std::regex::icase);
  return r;
}

const std::regex& fivem_pattern() {
  // Stage 1 gives names matching this pattern a fixed display name, over whatever either table
  // said.
  static const std::regex r("^fivem_b\\d+_gtaprocess\\.exe$");
  return r;
}

const std::vector<std::regex>& store_patterns() {
  static const std::vector<std::regex> r = [] {
    std::vector<std::regex> v;
    // Paths are turned to backslashes before matching, so these patterns also match forward-slash
    // paths; group 1 is the install folder's name.
    for (const char* p : {R"(\\steamapps\\common\\([^\\]+)\\)", R"(\\Epic Games\\([^\\]+)\\)",
                          R"(\\Riot Games\\([^\\]+)\\)", R"(\\XboxGames\\([^\\]+)\\)", R"(\\GOG Games\\([^\\]+)\\)",
                          R"(\\EA Games\\([^\\]+)\\)", R"(\\Ubisoft Game Launcher\\games\\([^\\]+)\\)",
                          R"(\\Battle\.net\\([^\\]+)\\)"}) {
      v.emplace_back(p, std::regex::icase);
    }
    return v;
  }();
  return r;
}

// "Some_Game" -> "Some Game": underscores to spaces, whitespace runs to one.
std::string folder_game_name(std::string folder) {
  // Example: "My__Game " gives "My Game".
  std::replace(folder.begin(), folder.end(), '_', ' ');
  std::string out;
  std::string word;
  std::istringstream in(folder);
  while (in >> word) out += (out.empty() ? "" : " ") + word;
  return out;
}

bool never_game_folder(const std::string& name) {
  const std::string l = lower(name);
  for (const char* n : kNeverGameFolders) {
    if (l == n) return true;
  }
  // Linux: Steam's own compatibility tools live beside the games.
  return l.rfind("proton", 0) == 0 || l.rfind("steamlinuxruntime", 0) == 0;
}

}  // namespace

std::optional<std::string> current_game(GameDetector& d) {
  // Name and executable have separate mutexes, so a reader may see one updated before the other.
  std::lock_guard<std::mutex> g(d.name_mu);
  return d.name;
}

std::optional<std::string> current_game_exe(GameDetector& d) {
  std::lock_guard<std::mutex> g(d.exe_mu);
  return d.exe;
}

void set_remote_games(GameDetector& d, const json& games) {
  // The whole table is built first and swapped in under the lock, so a cycle copies either the old
  // table or the new one.
  std::unordered_map<std::string, std::optional<std::string>> map;
  if (games.is_object()) {
    for (auto it = games.begin(); it != games.end(); ++it) {
      std::string key = it.key();
      // Keys are trimmed, lower-cased and given .exe so they compare with exe_key in stage 1.
      // Example: " Game " becomes "game.exe".
      key.erase(0, key.find_first_not_of(" \t\r\n"));
      // A key of only whitespace ends up empty and is skipped.
      key.erase(key.find_last_not_of(" \t\r\n") + 1);
      key = lower(key);
      if (key.empty()) continue;
      if (!ends_with(key, ".exe")) key += ".exe";
      std::optional<std::string> name;
      // A non-string or blank value stores no name, so stage 1 treats that program as no game and
      // does not consult the built-in table.
      if (it->is_string()) {
        std::string v = it->get<std::string>();
        v.erase(0, v.find_first_not_of(" \t\r\n"));
        v.erase(v.find_last_not_of(" \t\r\n") + 1);
        if (!v.empty()) name = v;
      }
      map[key] = name;
    }
  }
  std::lock_guard<std::mutex> g(d.remote_mu);
  d.remote = std::move(map);
}

// known tells a listed non-game (true, no name) apart from an unlisted program (false).
std::optional<std::string> builtin_game(const std::string& lower_exe, bool* known) {
  const std::string key = exe_key(lower_exe);
  for (const auto& e : kGames) {
    if (key == e.exe) {
      if (known) *known = true;
      return e.name ? std::optional<std::string>(e.name) : std::nullopt;
    }
  }
  if (known) *known = false;
  return std::nullopt;
}

std::string clean_game_name(const std::string& title, const std::string& exe) {
  std::string t = title;
  const char* ws = " \t\r\n\v\f";
  // An all-whitespace title is cleared entirely instead of erasing with npos as the count.
  t.erase(0, t.find_first_not_of(ws) == std::string::npos ? t.size() : t.find_first_not_of(ws));
  t.erase(t.find_last_not_of(ws) + 1);
  std::size_t chars = 0;
  // Counts UTF-8 characters by skipping continuation bytes, so the 40 limit is in characters, not
  // bytes.
  for (unsigned char c : t) chars += (c & 0xC0) != 0x80;
  // The title is used when it is at most 40 characters and has no backslash and no " - ".
  if (!t.empty() && chars <= 40 && t.find('\\') == std::string::npos && t.find(" - ") == std::string::npos) {
    return t;
  }
  std::string e = exe;
  while (ends_with(lower(e), ".exe")) e.resize(e.size() - 4);
  for (std::size_t i; (i = e.find("-win64-shipping")) != std::string::npos;) e.erase(i, 15);
  std::replace(e.begin(), e.end(), '_', ' ');
  std::replace(e.begin(), e.end(), '-', ' ');
  std::string out;
  std::istringstream in(e);
  for (std::string word; in >> word;) {
    word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
    out += (out.empty() ? "" : " ") + word;
  }
  return out;
}

DetectorCycle::DetectorCycle(DetectorInputs inputs) : in_(std::move(inputs)) {}

std::optional<std::pair<std::string, std::string>> DetectorCycle::foreground_game(const platform::FocusedWindow& w) {
  // Rejects a window without a process, the detector's own process and a failed lookup; the result
  // is the title with the lower-cased process name.
  if (w.pid == 0 || w.pid == in_.own_pid || !in_.process) return std::nullopt;
  auto p = in_.process(w.pid);
  if (!p) return std::nullopt;
  return std::make_pair(w.title, lower(p->name));
}

void DetectorCycle::run(GameDetector& d) {
  // The process list is read once for all stages, and the remote table is copied so its lock is
  // not held through the cycle.
  const auto procs = in_.processes ? in_.processes() : std::vector<platform::ProcInfo>{};
  std::unordered_map<std::string, std::optional<std::string>> remote;
  {
    std::lock_guard<std::mutex> g(d.remote_mu);
    remote = d.remote;
  }

  // Stage 1: known executables. A match on Java (Minecraft's launcher and
  // many tools) gives way to any later match.
  bool discord = false;
  std::optional<std::pair<std::string, std::string>> match;
  for (const auto& p : procs) {
    const std::string l = lower(p.name);
    // Both the Windows and the Linux process name count.
    if (l == "discord.exe" || l == "discord") discord = true;
    // After a non-Java match, later processes are only checked by the line above; a Java match
    // gives way to any later match.
    if (match && !is_java(match->second)) continue;
    std::optional<std::pair<std::string, std::string>> found;
    // A remote entry decides alone: a nameless one blocks the built-in table for that program.
    auto r = remote.empty() ? remote.end() : remote.find(exe_key(l));
    if (r != remote.end()) {
      if (r->second) found = std::make_pair(*r->second, l);
    } else if (auto name = builtin_game(l)) {
      found = std::make_pair(*name, l);
    }
    // This pattern overrides what either table said.
    if (std::regex_search(l, fivem_pattern())) found = std::make_pair(std::string("FiveM"), l);
    if (found) match = found;
  }

  bool discord_changed = false;
  {
    std::lock_guard<std::mutex> g(d.discord_mu);
    if (d.discord != discord) {
      d.discord = discord;
      discord_changed = true;
    }
  }
  // Reported outside the lock, and only when the state changed.
  if (discord_changed) d.watched_app.report(discord);

  std::optional<std::pair<std::string, std::string>> result;
  bool keep = false;
  std::optional<platform::FocusedWindow> focused = in_.focused ? in_.focused() : std::nullopt;
  if (match) {
    // An answer from stage 1 or 2 clears the stage 3 cache, so the store scan stops running every
    // cycle.
    store_cache_.reset();
    result = match;
  }
  // Stage 2: Minecraft's window in front.
  if (!result && focused) {
    if (auto fg = foreground_game(*focused); fg && is_java(fg->second) && lower(fg->first).find("minecraft") != std::string::npos) {
      store_cache_.reset();
      result = std::make_pair(std::string("Minecraft"), fg->second);
    }
  }
  // Stage 3: the biggest process in a game store's folder, re-checked every
  // cycle while one is detected, else every 30 s. Linux executables carry
  // any name ("Game.x86_64"), so the name is not held to ".exe".
  const auto now = in_.now();
  // Runs every cycle while a store game is cached, otherwise on the first cycle and then only
  // after 30 s since the last scan.
  if (!result && (store_cache_ || !last_full_scan_ || now - *last_full_scan_ > std::chrono::seconds(30))) {
    last_full_scan_ = now;
    std::optional<std::pair<std::string, std::string>> best;
    std::uint64_t best_bytes = 0;
    for (const auto& p : procs) {
      if (p.exe_path.empty()) continue;
      const std::string l = lower(p.name);
      if (std::regex_search(l, ignore_pattern())) continue;
      std::string path = p.exe_path;
      std::replace(path.begin(), path.end(), '/', '\\');
      for (const auto& re : store_patterns()) {
        std::smatch m;
        if (!std::regex_search(path, m, re)) continue;
        const std::string name = folder_game_name(m[1].str());
        // Per process the first matching pattern decides, through the break below; across
        // processes the highest rss_bytes wins, and folders that never_game_folder rejects are
        // skipped.
        if (!name.empty() && !never_game_folder(name) && (!best || p.rss_bytes > best_bytes)) {
          best = std::make_pair(name, l);
          best_bytes = p.rss_bytes;
        }
        break;
      }
    }
    // Kept only above the memory floor; otherwise the cache is cleared and the next scan waits 30
    // s again.
    if (best && best_bytes > kStoreGameMinBytes) {
      store_cache_ = best;
    } else {
      store_cache_.reset();
    }
    if (store_cache_) result = store_cache_;
  }
  // Stage 4: a full-screen window of something no list calls a non-game.
  if (!result) {
    std::optional<std::pair<std::string, std::string>> fg;
    // Full screen means either the platform's flag or a window rectangle that covers its monitor.
    if (focused && (focused->fullscreen || (focused->monitor && platform::covers(focused->rect, *focused->monitor)))) {
      fg = foreground_game(*focused);
      if (fg && (std::regex_search(fg->second, ignore_pattern()) || non_game(fg->second))) fg.reset();
    }
    if (fg) {
      // The same program must be in front on two cycles running. Example: the first sighting sets
      // sightings_ to 1 and gives nothing; the next cycle gives 2 and the game.
      sightings_ = candidate_ == fg->second ? sightings_ + 1 : 1;
      candidate_ = fg->second;
      if (sightings_ >= 2) result = std::make_pair(clean_game_name(fg->first, fg->second), fg->second);
    } else {
      std::lock_guard<std::mutex> ge(d.exe_mu);
      // With no full-screen candidate, the earlier stage-4 game stays as long as it is the stored
      // executable and its process still runs; keep then leaves the stored game untouched.
      const bool runs = candidate_ && d.exe == candidate_ &&
                        std::any_of(procs.begin(), procs.end(), [&](const auto& p) { return lower(p.name) == *candidate_; });
      if (runs) {
        keep = true;
      } else {
        sightings_ = 0;
        candidate_.reset();
      }
    }
  }
  if (keep) return;

  std::optional<std::string> name = result ? std::optional<std::string>(result->first) : std::nullopt;
  {
    std::lock_guard<std::mutex> g(d.name_mu);
    // An equal name ends the cycle without updating the executable or reporting anything.
    if (d.name == name) return;
    d.name = name;
  }
  {
    std::lock_guard<std::mutex> g(d.exe_mu);
    d.exe = result ? std::optional<std::string>(result->second) : std::nullopt;
  }
  // Reported after both locks are released.
  d.game_changed.report(name);
}

DetectorInputs system_detector_inputs() {
  // Shared with the focused callback, so the watcher lives as long as the inputs.
  auto watcher = std::make_shared<platform::FocusWatcher>();
  DetectorInputs in;
  in.processes = [] { return platform::list_processes(); };
  in.focused = [watcher] { return watcher->focused(); };
  in.process = [](pid_t pid) { return platform::read_process(pid); };
  in.own_pid = ::getpid();
  return in;
}

void run_game_detector_thread(std::shared_ptr<GameDetector> d) {
  // One cycle object for the thread's life, so the stage 3 cache and stage 4 sightings carry over
  // between runs.
  DetectorCycle cycle(system_detector_inputs());
  for (;;) {
    try {
      // An exception drops that cycle only; the loop tries again after the sleep.
      cycle.run(*d);
    } catch (...) {
    }
    // Returns when the 8 s sleep is cut short.
    if (!sleep_unless_stopped(std::chrono::seconds(8))) return;
  }
}

}  // namespace vorlek
