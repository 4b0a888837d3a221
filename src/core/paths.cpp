/*
 * Works out the program's folders from the environment and the executable's location: the per-user
 * data folder (created on each call), the default save folder under the user's Videos folder, and
 * the sound-effects folder that the music and sticker folders sit beside. Environment variables
 * are read on every call, and a relative XDG value is ignored in favour of the home-based default.
 * The search helpers take their inputs as parameters (sfx_dir_in, asset_folder_of), so the live
 * versions only feed in exe_dir() and the current folder.
 */
#include "core/paths.h"

#include "core/sys.h"
#include "core/text.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

namespace vorlek {
namespace fs = std::filesystem;

namespace {

// An unset variable and a set but empty one both give empty text, so callers treat them alike.
std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

fs::path home_dir() {
  std::string home = env_or_empty("HOME");
  return home.empty() ? fs::path() : fs::path(home);
}

// The Videos folder the way xdg-user-dir finds it, without starting a process:
// ~/.config/user-dirs.dirs (its last XDG_VIDEOS_DIR line) first, then the
// XDG_VIDEOS_DIR variable. A value equal to $HOME means "not set".
fs::path xdg_videos_dir() {
  fs::path home = home_dir();
  std::string value;
  bool from_file = false;
  std::string cfg = env_or_empty("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored; with no HOME either, the file is not read and only the
  // variable can give a value.
  fs::path config = !cfg.empty() && cfg[0] == '/' ? fs::path(cfg) : home.empty() ? fs::path() : home / ".config";
  if (!config.empty()) {
    if (FILE* f = std::fopen((config / "user-dirs.dirs").c_str(), "r")) {
      char buf[4096];
      const std::string key = "XDG_VIDEOS_DIR=";
      while (std::fgets(buf, sizeof buf, f)) {
        std::string line(buf);
        // Only lines that begin with the key exactly count, so a commented line or one with
        // leading blanks is skipped; each later match overwrites the earlier, so the last one
        // wins.
        if (line.rfind(key, 0) != 0) continue;
        value = line.substr(key.size());
        from_file = true;
      }
      std::fclose(f);
    }
  }
  // The variable is used only when the file gave no matching line at all, even an empty one.
  if (!from_file) value = env_or_empty("XDG_VIDEOS_DIR");
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
  // Strips one pair of surrounding double quotes, as the file writes them: "$HOME/Films" becomes
  // $HOME/Films.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  // Example: with HOME=/home/a, $HOME/Films becomes /home/a/Films; substr(5) drops the five
  // characters of $HOME.
  if (value.rfind("$HOME", 0) == 0) {
    if (home.empty()) return {};
    value = home.string() + value.substr(5);
  }
  while (value.size() > 1 && value.back() == '/') value.pop_back();
  // A relative result, or one equal to the home folder, gives empty, so default_save_dir falls
  // back to ~/Videos.
  if (value.empty() || value[0] != '/' || fs::path(value) == home) return {};
  return value;
}

}  // namespace

fs::path data_dir() {
  fs::path base;
  std::string xdg = env_or_empty("XDG_DATA_HOME");
  if (!xdg.empty() && xdg[0] == '/') {
    base = xdg;
  } else if (fs::path home = home_dir(); !home.empty()) {
    base = home / ".local" / "share";
  } else {
    std::error_code ec;
    base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
  }
  fs::path dir = base / "Vorlek";
  std::error_code ec;
  // A failure is ignored; it shows up only when something is written into the folder.
  fs::create_directories(dir, ec);
  return dir;
}

fs::path camera_test_picture() { return data_dir() / "camtest.jpg"; }

std::string path_to_string(const fs::path& p) { return to_valid_utf8(p.native()); }

fs::path default_save_dir() {
  fs::path videos = xdg_videos_dir();
  if (!videos.empty()) return videos / "Vorlek";
  fs::path home = home_dir();
  if (!home.empty()) return home / "Videos" / "Vorlek";
  // Without HOME the result is relative, so it depends on the current folder at the time of use.
  return fs::path("Videos") / "Vorlek";
}

fs::path sfx_dir_in(const fs::path& program_folder, const fs::path& cwd) {
  // The third candidate serves a run from a build folder two levels below the source tree;
  // lexically_normal folds the '..' parts without touching the disk.
  const fs::path candidates[] = {program_folder / "sfx", program_folder / "resources" / "sfx",
                                 cwd.empty() ? fs::path() : (cwd / "../../app/resources/sfx").lexically_normal()};
  for (const fs::path& c : candidates) {
    std::error_code ec;
    // An error from exists counts as absent, and the search moves on to the next candidate.
    if (!c.empty() && fs::exists(c, ec)) return c;
  }
  return program_folder / "sfx";
}

fs::path sfx_dir() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  // When the current folder cannot be read, the empty path makes sfx_dir_in skip the third
  // candidate.
  return sfx_dir_in(exe_dir(), ec ? fs::path() : cwd);
}

fs::path asset_folder_of(const fs::path& sfx, const fs::path& program_folder, const std::string& kind) {
  // A bare name such as 'sfx' has no parent, so the kind folder goes beside the program instead.
  return sfx.has_parent_path() ? sfx.parent_path() / kind : program_folder / kind;
}

fs::path asset_folder(const std::string& kind) { return asset_folder_of(sfx_dir(), exe_dir(), kind); }

}  // namespace vorlek
