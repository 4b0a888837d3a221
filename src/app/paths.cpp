/*
 * Works out the program's folders from the environment. The data folder is Vorlek under
 * XDG_DATA_HOME (only when that is absolute), else under ~/.local/share, else under the temp
 * folder. The default save folder is Vorlek under the user's videos folder, taken from
 * XDG_VIDEOS_DIR or the user-dirs.dirs file, with ~/Videos as the fallback.
 */
#include "app/paths.h"

#include "app/text.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

namespace vorlek {
namespace fs = std::filesystem;

namespace {

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

fs::path home_dir() {
  std::string home = env_or_empty("HOME");
  return home.empty() ? fs::path() : fs::path(home);
}

// Reads XDG_VIDEOS_DIR from ~/.config/user-dirs.dirs the way xdg-user-dir does,
// without starting a process.
fs::path xdg_videos_dir() {
  std::string v = env_or_empty("XDG_VIDEOS_DIR");
  if (!v.empty()) return v;
  fs::path home = home_dir();
  if (home.empty()) return {};
  std::string cfg = env_or_empty("XDG_CONFIG_HOME");
  fs::path dirs = (cfg.empty() ? home / ".config" : fs::path(cfg)) / "user-dirs.dirs";
  FILE* f = std::fopen(dirs.c_str(), "r");
  if (!f) return {};
  char buf[4096];
  fs::path result;
  // Only the first line starting with the key counts, because the loop breaks after it whether or
  // not its value is used. Lines longer than the buffer arrive in pieces, and each piece is tested
  // as a line of its own.
  while (std::fgets(buf, sizeof buf, f)) {
    std::string line(buf);
    const std::string key = "XDG_VIDEOS_DIR=";
    if (line.rfind(key, 0) != 0) continue;
    std::string value = line.substr(key.size());
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    // For example, "$HOME/Videos" with HOME=/home/a becomes /home/a/Videos. A relative value, or
    // one equal to home itself, leaves the result empty.
    if (value.rfind("$HOME", 0) == 0) value = home.string() + value.substr(5);
    if (!value.empty() && value[0] == '/' && fs::path(value) != home) result = value;
    break;
  }
  std::fclose(f);
  return result;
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
  // Errors are ignored, so the path comes back even when it could not be created.
  fs::create_directories(dir, ec);
  return dir;
}

std::string path_to_string(const fs::path& p) { return to_valid_utf8(p.native()); }

fs::path default_save_dir() {
  fs::path videos = xdg_videos_dir();
  if (!videos.empty()) return videos / "Vorlek";
  fs::path home = home_dir();
  if (!home.empty()) return home / "Videos" / "Vorlek";
  return fs::path("Videos") / "Vorlek";
}

}  // namespace vorlek
