/*
 * Forks children for tests: BackgroundProcess runs a command without a shell, optionally with a
 * non-blocking pipe on its stdout, and kills and reaps it when destroyed. read_at_least polls that
 * pipe and drains it through read_some until a byte count, end of file or deadline. PulseDaemon
 * builds a pulseaudio command line with its log and socket in the temporary folder, waits until
 * the socket accepts connections, and hands clients the environment they need.
 */
#include "support/pulse_daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace vorlek::test {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const EnvList& env, bool pipe_stdout) {
  int out[2] = {-1, -1};
  // O_CLOEXEC keeps the pipe out of other children; the dup2 copy in this child lacks the flag, so
  // only its stdout survives exec.
  if (pipe_stdout && pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    // The death signal kills the child when the parent dies; the getppid check covers a parent
    // that died before prctl, when no signal would ever come.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    setpgid(0, 0);  // a terminal's Ctrl+C must not reach it
    int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    if (pipe_stdout) dup2(out[1], 1);
    // stderr stays ours: a failing child's complaint shows in the test log
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // execvp searches PATH for argv[0]; if exec fails the child exits with 127, the shell's code
    // for a command not found.
    execvp(args[0], args.data());
    _exit(127);
  }
  if (pipe_stdout) {
    close(out[1]);
    out_fd_ = out[0];
    // Non-blocking, so read_some can drain what is there and return on EAGAIN instead of waiting.
    fcntl(out_fd_, F_SETFL, O_NONBLOCK);
  }
}

// The moved-from object is left with pid -1 and reaped true, so its destructor kills nothing.
BackgroundProcess::BackgroundProcess(BackgroundProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), out_fd_(std::exchange(other.out_fd_, -1)),
      reaped_(std::exchange(other.reaped_, true)) {}

BackgroundProcess::~BackgroundProcess() {
  close_stdout();
  if (pid_ > 0 && !reaped_) {
    // The negative pid signals the group setpgid made in the child; waitpid then reaps the child
    // so no zombie is left.
    kill(-pid_, SIGKILL);  // its own group: what it started goes too
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool BackgroundProcess::read_some(std::string& out) {
  if (out_fd_ < 0) return false;
  char buf[65536];
  while (true) {
    ssize_t n = read(out_fd_, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    // EAGAIN means the pipe is open but empty; end of file (0) or any other error reports it
    // closed.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    return false;
  }
}

std::string BackgroundProcess::read_for(std::chrono::milliseconds how_long) {
  // SIZE_MAX bytes never arrive, so only the time limit or a closed pipe ends this read.
  return read_at_least(SIZE_MAX, how_long);
}

std::string BackgroundProcess::read_at_least(size_t bytes, std::chrono::milliseconds limit) {
  std::string out;
  const auto end = Clock::now() + limit;
  while (out_fd_ >= 0 && out.size() < bytes) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{out_fd_, POLLIN, 0};
    // The poll result is not checked: read_some returns true on EAGAIN, and the loop then checks
    // the time again.
    poll(&p, 1, static_cast<int>(left));
    if (!read_some(out)) break;
  }
  return out;
}

int read_port_line(BackgroundProcess& proc, std::string& out) {
  const auto end = Clock::now() + std::chrono::seconds(30);
  while (out.find('\n') == std::string::npos && Clock::now() < end) {
    const std::string more = proc.read_at_least(1, std::chrono::seconds(1));
    // An empty read together with a pipe that read_some finds closed means no line can come, so
    // the wait ends early.
    if (more.empty() && !proc.read_some(out)) break;
    out += more;
  }
  // Only text starting with "port " counts; atoi stops at the line feed, so "port 8123\n" gives
  // 8123.
  return out.rfind("port ", 0) == 0 ? std::atoi(out.c_str() + 5) : 0;
}

void BackgroundProcess::close_stdout() {
  if (out_fd_ >= 0) close(out_fd_);
  out_fd_ = -1;
}

void BackgroundProcess::signal(int sig) {
  if (pid_ > 0 && !reaped_) kill(pid_, sig);
}

std::optional<int> BackgroundProcess::wait_for(std::chrono::milliseconds timeout) {
  if (pid_ <= 0 || reaped_) return std::nullopt;
  const auto end = Clock::now() + timeout;
  while (true) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (r < 0 || Clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

namespace {

bool socket_answers(const fs::path& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

}  // namespace

PulseDaemon::PulseDaemon(std::vector<std::string> modules) {
  std::vector<std::string> argv = {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                                   "--use-pid-file=no", "--realtime=no", "--high-priority=no",
                                   "--no-cpu-limit", "--log-target=file:" + (dir() / "daemon.log").string()};
  for (const auto& m : modules) {
    argv.push_back("-L");
    argv.push_back(m);
  }
  // Last: a client that connects as soon as the socket answers must find the
  // sinks and sources already there, however slowly a busy machine loads them.
  argv.push_back("-L");
  argv.push_back("module-native-protocol-unix socket=" + (dir() / "native").string() + " auth-anonymous=1");
  // Keep the daemon off any session bus: parallel tests share one bus, and
  // only one daemon may own the PulseAudio name on it.
  EnvList daemon_env = env();
  daemon_env.emplace_back("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir() / "no-bus").string());
  daemon_.emplace(argv, daemon_env);
  const auto end = Clock::now() + std::chrono::seconds(10);
  while (!socket_answers(dir() / "native")) {
    // A zero-time wait returns a value once the daemon has exited, so a failed start throws at
    // once with the log instead of waiting out 10 s.
    if (daemon_->wait_for(std::chrono::milliseconds(0)) || Clock::now() >= end) {
      throw std::runtime_error("pulseaudio did not start: " + log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

PulseDaemon::~PulseDaemon() {
  if (!daemon_) return;
  daemon_->signal(SIGTERM);
  // SIGTERM first lets the daemon shut down; if it has not ended in 3 s, resetting the optional
  // runs the destructor's SIGKILL and waitpid.
  if (!daemon_->wait_for(std::chrono::seconds(3))) daemon_.reset();  // SIGKILL and reap
}

std::string PulseDaemon::server() const { return "unix:" + (dir() / "native").string(); }

EnvList PulseDaemon::env() const {
  return {{"PULSE_SERVER", server()}, {"HOME", dir().string()}, {"XDG_RUNTIME_DIR", dir().string()}};
}

RunResult PulseDaemon::pactl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, {}, env(), std::chrono::seconds(10));
}

BackgroundProcess PulseDaemon::spawn(const std::vector<std::string>& argv, bool pipe_stdout) const {
  return BackgroundProcess(argv, env(), pipe_stdout);
}

std::string PulseDaemon::log() const { return read_file(dir() / "daemon.log"); }

}  // namespace vorlek::test
