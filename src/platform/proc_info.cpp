/*
 * Builds ProcInfo records from a /proc-style tree. list_processes walks the numeric entries and
 * passes each pid to read_process, which reads cmdline, the exe link, comm and status. The name
 * comes from the first argument when it ends in ".exe" (any case), else from the exe link target,
 * else from comm. A process that ends mid-read yields partial fields, or nothing once no name is
 * left.
 */
#include "platform/proc_info.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <system_error>

namespace vorlek::platform {
namespace fs = std::filesystem;
namespace {

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  if (in) s << in.rdbuf();
  return s.str();
}

bool ends_with_exe(const std::string& s) {
  // Strings shorter than ".exe" can't match; the suffix is compared case-insensitively.
  if (s.size() < 4) return false;
  std::string tail = s.substr(s.size() - 4);
  for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".exe";
}

std::string base_name(const std::string& path) {
  // Both separators count, so "C:\Games\Game.exe" gives "Game.exe".
  const auto cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

}  // namespace

std::optional<ProcInfo> read_process(pid_t pid, const fs::path& proc_root) {
  const fs::path dir = proc_root / std::to_string(pid);
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return std::nullopt;
  ProcInfo p;
  p.pid = pid;
  const std::string cmdline = read_all(dir / "cmdline");
  // Arguments are NUL-separated. Without a NUL the whole text is taken, and an empty cmdline gives
  // an empty argv0.
  const std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
  if (ends_with_exe(argv0)) {
    p.exe_path = argv0;
  } else {
    fs::path exe = fs::read_symlink(dir / "exe", ec);
    if (!ec) {
      p.exe_path = exe.string();
      const std::string deleted = " (deleted)";
      if (p.exe_path.size() > deleted.size() &&
          p.exe_path.compare(p.exe_path.size() - deleted.size(), deleted.size(), deleted) == 0) {
        // "/usr/bin/cs2 (deleted)" becomes "/usr/bin/cs2".
        p.exe_path.resize(p.exe_path.size() - deleted.size());
      }
    }
  }
  if (!p.exe_path.empty()) {
    p.name = base_name(p.exe_path);
  } else {
    p.name = read_all(dir / "comm");
    while (!p.name.empty() && (p.name.back() == '\n' || p.name.back() == '\0')) p.name.pop_back();
  }
  std::istringstream status(read_all(dir / "status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) {
      // VmRSS is in kB: "VmRSS:    2048 kB" gives 2048 * 1024 = 2097152 bytes.
      p.rss_bytes = std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
      break;
    }
  }
  // A process with no readable name is left out entirely.
  if (p.name.empty()) return std::nullopt;
  return p;
}

std::vector<ProcInfo> list_processes(const fs::path& proc_root) {
  std::vector<ProcInfo> out;
  std::error_code ec;
  // The first iteration error ends the walk, keeping the entries read so far.
  for (fs::directory_iterator it(proc_root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Only all-digit names are pids; entries such as "self" are skipped.
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
      continue;
    }
    if (auto p = read_process(static_cast<pid_t>(std::stol(name)), proc_root)) out.push_back(std::move(*p));
  }
  return out;
}

}  // namespace vorlek::platform
