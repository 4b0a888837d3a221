/*
 * Reads process identity straight from /proc: each numeric entry's stat file gives the short
 * command and the parent pid, and its exe link gives the lower-cased executable name. processes
 * builds a snapshot from these. resolve and process_tree work on such a snapshot: the first turns
 * a name into one pid, and the second gathers a process and its descendants by following the
 * parent links.
 */
#include "procs.h"

#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <unordered_map>

#include "text.h"

namespace vorlek::audio {
namespace {

// The digit loop rejects signs and spaces; from_chars then catches overflow, so "4294967296" fails
// instead of wrapping.
bool parse_u32(std::string_view text, uint32_t& out) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// An unreadable file, such as one of a process that has exited, gives an empty string, which
// parse_stat rejects because it has no '('.
std::string read_small(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// "pid (comm) state ppid ...": comm may hold spaces and parentheses, so the
// fields after it are found from the last ')'.
bool parse_stat(const std::string& stat, std::string& comm, uint32_t& ppid) {
  auto open = stat.find('(');
  auto close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  // For "42 (a) b) S 1 ...", comm is "a) b" and the rest reads state "S" and parent 1.
  comm = stat.substr(open + 1, close - open - 1);
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  long long parent = 0;
  if (!(rest >> state >> parent) || parent < 0) return false;
  ppid = static_cast<uint32_t>(parent);
  return true;
}

// The executable's file name; the short command name when the link cannot be
// read (another user's process, a kernel thread).
std::string exe_name(uint32_t pid, const std::string& comm) {
  char buf[4096];
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return lower(comm);
  std::string path(buf, static_cast<size_t>(n));
  constexpr std::string_view deleted = " (deleted)";
  // The link of an executable that was replaced or removed ends in " (deleted)"; stripping it
  // keeps the name matchable.
  if (path.size() > deleted.size() && path.ends_with(deleted)) path.resize(path.size() - deleted.size());
  auto slash = path.rfind('/');
  return lower(slash == std::string::npos ? path : path.substr(slash + 1));
}

bool read_proc(uint32_t pid, Proc& out) {
  std::string comm;
  uint32_t ppid = 0;
  if (!parse_stat(read_small("/proc/" + std::to_string(pid) + "/stat"), comm, ppid)) return false;
  out.pid = pid;
  out.ppid = ppid;
  out.name = exe_name(pid, comm);
  return true;
}

}  // namespace

std::vector<Proc> processes() {
  std::vector<Proc> out;
  DIR* dir = opendir("/proc");
  if (!dir) return out;
  while (dirent* e = readdir(dir)) {
    uint32_t pid = 0;
    Proc p;
    // Entries such as "self" fail parse_u32, and a process that exits between readdir and the read
    // is skipped.
    if (parse_u32(e->d_name, pid) && read_proc(pid, p)) out.push_back(std::move(p));
  }
  closedir(dir);
  return out;
}

std::string process_name(uint32_t pid) {
  Proc p;
  return read_proc(pid, p) ? p.name : std::string();
}

uint32_t resolve(std::string_view text) {
  uint32_t pid = 0;
  if (parse_u32(text, pid)) return pid;
  const std::string want = lower(text);
  // Names in the "program.exe" form match the bare executable name too.
  std::string bare = want;
  if (bare.size() > 4 && bare.ends_with(".exe")) bare.resize(bare.size() - 4);
  const auto snapshot = processes();
  std::unordered_map<uint32_t, const std::string*> names;
  for (const auto& p : snapshot) names.emplace(p.pid, &p.name);
  for (const auto& p : snapshot) {
    if (p.name != want && p.name != bare) continue;
    auto parent = names.find(p.ppid);
    // For "Firefox.EXE", want is "firefox.exe" and bare is "firefox"; a firefox process whose
    // parent is also firefox is passed over in favour of the first one.
    if (parent != names.end() && *parent->second == p.name) continue;
    return p.pid;
  }
  return 0;
}

std::unordered_set<uint32_t> process_tree(const std::vector<Proc>& snapshot, uint32_t root) {
  std::unordered_multimap<uint32_t, uint32_t> children;
  for (const auto& p : snapshot) {
    // Keeps a process listed as its own parent from becoming its own child.
    if (p.pid != p.ppid) children.emplace(p.ppid, p.pid);
  }
  std::unordered_set<uint32_t> tree{root};
  std::vector<uint32_t> todo{root};
  while (!todo.empty()) {
    uint32_t pid = todo.back();
    todo.pop_back();
    auto [first, last] = children.equal_range(pid);
    for (auto it = first; it != last; ++it) {
      // insert reports whether the pid is new, so each pid is expanded once even when parent links
      // form a loop.
      if (tree.insert(it->second).second) todo.push_back(it->second);
    }
  }
  return tree;
}

}  // namespace vorlek::audio
