/*
 * Gives tests process and environment helpers. TempDir makes a unique folder with mkdtemp and
 * deletes it recursively when destroyed. ScopedEnv remembers a variable's earlier value and
 * restores or unsets it when destroyed. DataHome builds on both: one TempDir plus four overrides
 * that point HOME and the three XDG folders into it. run forks a child wired to three pipes, then
 * serves its stdin, stdout and stderr from one poll loop until both outputs reach end of file or
 * the deadline passes.
 */
#include "support/test_util.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vorlek::test {
namespace fs = std::filesystem;

TempDir::TempDir() {
  // mkdtemp replaces the trailing XXXXXX in place, so it needs a writable, NUL-terminated buffer
  // rather than the string's own storage.
  std::string tmpl = (fs::temp_directory_path() / "vorlek-test-XXXXXX").string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing; a folder that can't be removed is
  // left behind silently.
  fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // old_ stays empty when the variable was unset, so the destructor unsets it again instead of
  // restoring an empty value.
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value) {
    setenv(name_.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

// dir_ is declared before the four overrides, so the folder exists before they read its path, and
// it is removed only after they have restored the environment.
DataHome::DataHome()
    : xdg_("XDG_DATA_HOME", (dir_.path() / "data").string()),
      config_("XDG_CONFIG_HOME", (dir_.path() / "config").string()),
      cache_("XDG_CACHE_HOME", (dir_.path() / "cache").string()),
      home_("HOME", dir_.path().string()) {}

RunResult run(const std::vector<std::string>& argv, const std::string& stdin_text,
              const std::vector<std::pair<std::string, std::string>>& env, std::chrono::milliseconds timeout) {
  RunResult r;
  int in[2], out[2], err[2];
  // O_CLOEXEC keeps every pipe end out of the exec'd program; the dup2 copies on 0, 1 and 2 don't
  // carry the flag, so only those survive exec.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // setenv runs after fork, so the extra variables reach only the child and leave the test's
    // environment untouched.
    for (auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // _exit skips the parent's atexit handlers and stdio flushing in the forked copy; the caller
    // sees a failed exec as exit code 127.
    _exit(127);
  }
  // The parent closes the child's ends; if out[1] or err[1] stayed open here, read would never
  // return 0 and the loop would run until the timeout.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // Feed stdin from a helper thread-free loop: write what fits, then close.
  std::size_t written = 0;
  int in_fd = in[1];
  // Non-blocking writes return a partial count when the pipe is full, so a child busy filling
  // stdout can't deadlock against a parent blocked writing stdin.
  fcntl(in_fd, F_SETFL, O_NONBLOCK);
  // Empty input is closed at once, so the child reads end of file immediately.
  if (stdin_text.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool out_open = true, err_open = true;
  char buf[65536];
  while (out_open || err_open) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.timed_out = true;
      // After a timeout the child is killed and then reaped below, so exit_code stays -1 and
      // signal becomes SIGKILL.
      kill(pid, SIGKILL);
      break;
    }
    pollfd fds[3];
    int n = 0;
    int oi = -1, ei = -1, ii = -1;
    if (out_open) { fds[n] = {out[0], POLLIN, 0}; oi = n++; }
    if (err_open) { fds[n] = {err[0], POLLIN, 0}; ei = n++; }
    if (in_fd >= 0) { fds[n] = {in_fd, POLLOUT, 0}; ii = n++; }
    // The wait is capped at 100 ms, so the deadline is checked at least that often.
    int pr = poll(fds, n, static_cast<int>(std::min<long long>(left.count(), 100)));
    if (pr < 0 && errno != EINTR) break;
    if (oi >= 0 && fds[oi].revents) {
      ssize_t k = read(out[0], buf, sizeof buf);
      // Any revents, including POLLHUP, triggers a read; a result of 0 (end of file) or an error
      // closes that stream for the loop.
      if (k > 0) r.out.append(buf, k); else out_open = false;
    }
    if (ei >= 0 && fds[ei].revents) {
      ssize_t k = read(err[0], buf, sizeof buf);
      if (k > 0) r.err.append(buf, k); else err_open = false;
    }
    if (ii >= 0 && fds[ii].revents) {
      ssize_t k = write(in_fd, stdin_text.data() + written, stdin_text.size() - written);
      if (k > 0) written += k;
      // A write error other than EAGAIN abandons the rest of the input by marking it all as
      // written.
      if (k < 0 && errno != EAGAIN) written = stdin_text.size();
      // Closing after the last byte gives the child end of file on stdin.
      if (written >= stdin_text.size()) { close(in_fd); in_fd = -1; }
    }
  }
  if (in_fd >= 0) close(in_fd);
  close(out[0]);
  close(err[0]);
  int status = 0;
  // When both outputs close without a timeout, waitpid blocks without any limit until the child
  // exits.
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return r;
}

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, const std::string& bytes) {
  // Missing parent folders are created first, so tests can write into paths nested deeper than any
  // existing folder.
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool have_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::stringstream ss(path);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    // Empty PATH entries are skipped, and a hit only requires execute access to dir/name.
    if (!dir.empty() && access((fs::path(dir) / name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

}  // namespace vorlek::test
