/*
 * Process and descriptor helpers built on /proc and plain read calls, with deadlines on the steady
 * clock. The liveness and child checks all go through read_proc_file, and buffer_ffmpeg picks its
 * answer from what ffmpeg_children returns.
 */
#include "support/process_util.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "platform/process.h"

namespace vorlek::test {

std::string read_proc_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text = read_all(fd);
  ::close(fd);
  return text;
}

bool alive(pid_t pid) {
  const std::string all = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  // The name in parentheses may hold spaces or ')', so the state comes two characters after the
  // last ')': in "12 (a b) S 1" it is 'S'.
  auto close = all.rfind(')');
  if (close == std::string::npos || close + 2 >= all.size()) return false;
  char state = all[close + 2];
  return state != 'Z' && state != 'X';
}

int running_children(const std::string& program) {
  int n = 0;
  for (const auto& p : platform::list_processes()) {
    // Requiring our own pid as parent keeps out processes of other test binaries running at the
    // same time.
    if (p.ppid == ::getpid() && p.exe == program && alive(p.pid)) ++n;
  }
  return n;
}

std::map<pid_t, std::string> ffmpeg_children(pid_t parent) {
  namespace fs = std::filesystem;
  std::map<pid_t, std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string text = read_proc_file(entry.path() / "stat");
    auto close = text.rfind(')');
    if (close == std::string::npos || text.find("(ffmpeg)") == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    // Parsing after the last ')' reads the state, then the ppid; a failed parse, another parent or
    // a zombie is skipped.
    if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != parent || state == 'Z') continue;
    std::string line = read_proc_file(entry.path() / "cmdline");
    // Arguments in cmdline are NUL-separated; swapping each NUL for a space joins them, leaving a
    // trailing space.
    for (char& c : line) c = c == '\0' ? ' ' : c;
    out[std::stoi(name)] = line;
  }
  return out;
}

std::pair<pid_t, std::string> buffer_ffmpeg(pid_t parent) {
  for (auto& [pid, cmd] : ffmpeg_children(parent)) {
    if (cmd.find("segment_list") != std::string::npos) return {pid, cmd};
  }
  return {-1, {}};
}

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string read_line(int fd, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string line;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted poll loops back, and the time left is recomputed from the same
    // deadline.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char c = 0;
    ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) return {};
    if (c == '\n') return line;
    line += c;
  }
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    // done is asked once more at the deadline, so a condition that came true during the last sleep
    // still counts.
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

KillAtEnd::~KillAtEnd() {
  if (pid > 0) ::kill(pid, SIGKILL);
}

}  // namespace vorlek::test
