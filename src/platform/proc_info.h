// The process table from /proc: each process's executable name and path and
// its resident memory. A Windows program under Wine or Proton is named by
// the .exe its command line starts with, so game tables keyed by .exe names
// find it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vorlek::platform {

struct ProcInfo {
  pid_t pid = 0;
  std::string name;          // executable file name ("cs2", "Game.exe")
  std::string exe_path;      // full path (Wine: the Windows path); empty when unreadable
  std::uint64_t rss_bytes = 0;  // VmRSS
};

// Every process under `proc_root` that still runs; unreadable entries keep
// only what could be read (name from comm).
std::vector<ProcInfo> list_processes(const std::filesystem::path& proc_root = "/proc");
// The one process, when it runs.
std::optional<ProcInfo> read_process(pid_t pid, const std::filesystem::path& proc_root = "/proc");

}  // namespace vorlek::platform
