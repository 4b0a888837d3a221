#include "platform/desktop.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <system_error>

#include "core/log.h"
#include "core/sys.h"
#include "platform/file_manager.h"
#include "platform/process.h"

namespace vorlek {
namespace fs = std::filesystem;

namespace {

// The helper programs in their design names; on Linux they carry no ".exe".
constexpr std::array<std::string_view, 4> kHelperNames = {"ffmpeg.exe", "vorlek-audio.exe", "vorlek-whisper.exe",
                                                          "vorlek-voice"};

// Component-wise, so /opt/Vorlek does not hold /opt/Vorlek2/ffmpeg. Linux paths
// are case-sensitive, so the components compare exactly.
bool lies_within(const fs::path& folder, const fs::path& file) {
  fs::path dir = folder.lexically_normal();
  if (!dir.has_filename() && dir.has_relative_path()) dir = dir.parent_path();  // trailing slash
  fs::path target = file.lexically_normal();
  auto t = target.begin();
  for (const auto& part : dir) {
    if (t == target.end() || *t != part) return false;
    ++t;
  }
  return t != target.end();
}

}  // namespace

// ---- leftover helpers -----------------------------------------------------------

void kill_leftover_helpers() {
  // Without our own folder every FFmpeg on the machine would look like ours.
  fs::path dir = exe_dir();
  if (dir.empty()) return;
  kill_leftover_helpers_in(dir);
}

int kill_leftover_helpers_in(const fs::path& folder) {
  if (folder.empty() || !folder.is_absolute()) return 0;
  // /proc names executables by their real path, so compare against the real folder.
  std::error_code ec;
  fs::path dir = fs::weakly_canonical(folder, ec);
  if (ec) dir = folder;
  const uid_t me = ::getuid();
  const pid_t self = ::getpid();
  int ended = 0;
  for (const auto& p : platform::list_processes()) {
    if (p.pid == self || p.uid != me || p.exe.empty()) continue;
    std::string name = fs::path(p.exe).filename().string();
    bool helper = std::any_of(kHelperNames.begin(), kHelperNames.end(),
                              [&](std::string_view n) { return exe_name_matches(n, name); });
    if (!helper || !lies_within(dir, p.exe)) continue;
    if (platform::terminate_process(p)) ++ended;
  }
  if (ended > 0) log_info("[proc] {} achtergebleven proces(sen) gestopt", ended);
  return ended;
}

// ---- opening things ---------------------------------------------------------------

bool start_explorer(const std::string& argument) { return platform::spawn_detached({"xdg-open", argument}); }

void open_path(const std::string& target) {
  // The argument goes to the opener as one argv entry, so no quoting is needed.
  if (start_explorer(target)) return;
  platform::spawn_detached({"gio", "open", "--", target});
}

void reveal_in_explorer(const std::string& path) {
  std::error_code ec;
  fs::path file = fs::absolute(fs::path(path), ec).lexically_normal();
  if (ec) return;
  if (platform::file_manager_show_item(file)) return;
  fs::path folder = file.has_filename() ? file.parent_path() : file.parent_path().parent_path();
  open_path(folder.string());
}

}  // namespace vorlek
