#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/thread_group.h"

extern char** environ;

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace vorlek::platform {
namespace {

// ---------------------------------------------------------------------------
// Reaping. Only a child's ChildProcess reaps it, always under this lock, and
// signals are sent under it too: a pid is never signalled after its reap, so a
// reused pid is never hit.

std::mutex& reap_mutex() {
  static auto* m = new std::mutex;  // leaked: children may be reaped during exit
  return *m;
}

ExitStatus decode_status(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
  }
  return s;
}

// Caller holds reap_mutex(). The status when pid has ended (reaping it).
std::optional<ExitStatus> reap_now(pid_t pid) {
  int st = 0;
  pid_t r = -1;
  do {
    r = ::waitpid(pid, &st, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid) return decode_status(st);
  if (r < 0) return ExitStatus{};  // not ours to wait for (SIGCHLD ignored, or reaped elsewhere)
  return std::nullopt;
}

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_send_signal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

// ---------------------------------------------------------------------------
// The spawner thread. PR_SET_PDEATHSIG fires when the thread that forked the
// child ends, so every fork happens on this one thread, which lives until
// quitting stops it last of all: every child still running then ends with it.

class Spawner {
 public:
  // Runs job on the spawner thread and waits for it. False when the thread
  // could not be started or has been stopped.
  static bool run(std::function<void()> job) {
    Spawner& s = instance();
    std::packaged_task<void()> task(std::move(job));
    std::future<void> done = task.get_future();
    {
      std::lock_guard lock(s.m_);
      if (!s.started_ || s.stopping_) return false;
      s.queue_.push_back(&task);
    }
    s.cv_.notify_one();
    done.wait();
    return true;
  }

 private:
  Spawner() : thread_("spawner", ThreadGroup::Order::last) {
    thread_.on_stop([this] {
      {
        std::lock_guard lock(m_);
        stopping_ = true;
      }
      cv_.notify_all();
    });
    std::lock_guard lock(m_);
    started_ = thread_.try_start([this] { loop(); });
  }

  static Spawner& instance() {
    static auto* s = new Spawner;  // leaked: quitting stops its thread, nothing destroys it
    return *s;
  }

  void loop() {
    // Process signals go to other threads; children reset the mask anyway.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) {
      try {
        std::packaged_task<void()>* task = nullptr;
        {
          std::unique_lock lock(m_);
          cv_.wait(lock, [this] { return !queue_.empty() || stopping_; });
          if (queue_.empty()) return;  // stopped, with every queued start done
          task = queue_.front();
          queue_.pop_front();
        }
        (*task)();  // exceptions land in the caller's future
      } catch (...) {
      }
    }
  }

  bool started_ = false;
  bool stopping_ = false;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::packaged_task<void()>*> queue_;
  ThreadGroup thread_;  // last: stopped and joined before the queue goes
};

// ---------------------------------------------------------------------------
// Everything a child needs, prepared before the fork: after it the child may
// only make async-signal-safe calls (no allocation, no locks).

struct ChildSetup {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;
  int stdio[3] = {-1, -1, -1};  // fd put onto 0, 1, 2; -1 keeps the inherited one
  bool new_session = false;
  bool death_signal = false;
  pid_t parent = -1;
  bool below_normal = false;
  int status_fd = -1;
};

struct ExecPlan {
  std::string path;
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::optional<std::string> cwd;
  std::vector<char*> argv;
  std::vector<char*> envp;

  // Called right before the fork, once the strings no longer move.
  ChildSetup seal() {
    argv.clear();
    envp.clear();
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    ChildSetup setup;
    setup.path = path.c_str();
    setup.argv = argv.data();
    setup.envp = envp.data();
    setup.cwd = cwd ? cwd->c_str() : nullptr;
    return setup;
  }
};

// Searches PATH the way execvp does, in the parent, so the child need not.
std::optional<std::string> find_program(const std::string& name, const std::string& path_var) {
  if (name.find('/') != std::string::npos) return name;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path_var.find(':', start);
    std::string dir = path_var.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    struct stat st{};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

Result<ExecPlan> make_plan(const std::vector<std::string>& argv,
                           const std::vector<std::pair<std::string, std::string>>& overrides,
                           const std::optional<std::string>& cwd) {
  if (argv.empty() || argv[0].empty()) return Err{"Geen programma opgegeven"};
  ExecPlan plan;
  plan.args = argv;
  plan.cwd = cwd;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::string_view key = entry.substr(0, entry.find('='));
    bool replaced = std::any_of(overrides.begin(), overrides.end(), [&](auto& kv) { return kv.first == key; });
    if (!replaced) plan.env.emplace_back(entry);
  }
  std::string path_var = "/usr/local/bin:/usr/bin:/bin";
  if (const char* p = std::getenv("PATH")) path_var = p;
  for (auto& [k, v] : overrides) {
    plan.env.push_back(k + "=" + v);
    if (k == "PATH") path_var = v;
  }
  auto found = find_program(argv[0], path_var);
  if (!found) return Err{fmt::format("Programma niet gevonden: {}", argv[0])};
  plan.path = *found;
  return plan;
}

// An fd at 3 or above, close-on-exec, so a dup2 onto 0..2 never clobbers a source.
int lift_fd(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int lifted = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return lifted;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

enum class Stage : int { death_signal = 1, stdio = 2, cwd = 3, exec = 4, fork = 5 };

struct StatusMessage {
  int stage;
  int error;
};


void report(int status_fd, Stage stage, int error) {
  StatusMessage msg{static_cast<int>(stage), error};
  ssize_t r = -1;
  do {
    r = ::write(status_fd, &msg, sizeof msg);
  } while (r < 0 && errno == EINTR);
}

void reset_signals() {
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

void mark_cloexec_from_3() {
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  rlimit rl{};
  long max_fd = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    max_fd = std::min<long>(static_cast<long>(rl.rlim_cur), 1L << 20);
  }
  for (int fd = 3; fd < max_fd; ++fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

// Runs in the forked child: async-signal-safe calls only.
[[noreturn]] void exec_child(const ChildSetup& s) {
  reset_signals();
  if (s.new_session) ::setsid();
  if (s.death_signal) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
      report(s.status_fd, Stage::death_signal, errno);
      ::_exit(127);
    }
    // The program may have ended between fork and prctl; then no signal comes.
    if (::getppid() != s.parent) ::_exit(127);
  }
  if (s.below_normal) ::setpriority(PRIO_PROCESS, 0, 10);
  for (int i = 0; i < 3; ++i) {
    if (s.stdio[i] >= 0) {
      if (::dup2(s.stdio[i], i) < 0) {
        report(s.status_fd, Stage::stdio, errno);
        ::_exit(127);
      }
    } else {
      int flags = ::fcntl(i, F_GETFD);
      if (flags >= 0 && (flags & FD_CLOEXEC)) ::fcntl(i, F_SETFD, flags & ~FD_CLOEXEC);
    }
  }
  mark_cloexec_from_3();
  if (s.cwd && ::chdir(s.cwd) != 0) {
    report(s.status_fd, Stage::cwd, errno);
    ::_exit(127);
  }
  ::execve(s.path, s.argv, s.envp);
  report(s.status_fd, Stage::exec, errno);
  ::_exit(127);
}

// Reads the child's status pipe to its end: nothing means the exec succeeded.
std::optional<StatusMessage> read_status(int fd) {
  StatusMessage msg{};
  std::size_t got = 0;
  while (got < sizeof msg) {
    ssize_t r = ::read(fd, reinterpret_cast<char*>(&msg) + got, sizeof msg - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  if (got < sizeof msg) return std::nullopt;
  return msg;
}

std::string failure_text(const ExecPlan& plan, const StatusMessage& msg) {
  std::string why = std::strerror(msg.error);
  if (msg.stage == static_cast<int>(Stage::cwd)) {
    return fmt::format("Kon {} niet starten: map {} niet bereikbaar ({})", plan.path, plan.cwd.value_or(""), why);
  }
  return fmt::format("Kon {} niet starten: {}", plan.path, why);
}

void wait_reaped(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
}

// Our side and the child's side of one standard stream.
struct StdioFds {
  int ours = -1;
  int theirs = -1;
};

Result<StdioFds> open_stdio(Stdio kind, bool child_reads) {
  StdioFds fds;
  if (kind == Stdio::null) {
    fds.theirs = lift_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (fds.theirs < 0) return Err{fmt::format("Kon /dev/null niet openen: {}", std::strerror(errno))};
  } else if (kind == Stdio::pipe) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return Err{fmt::format("Kon geen pijp maken: {}", std::strerror(errno))};
    int read_end = lift_fd(p[0]);
    int write_end = lift_fd(p[1]);
    fds.theirs = child_reads ? read_end : write_end;
    fds.ours = child_reads ? write_end : read_end;
  }
  return fds;
}

}  // namespace

std::string process_exe(pid_t pid) {
  char buf[4096];
  std::string link = fmt::format("/proc/{}/exe", pid);
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0 || n == static_cast<ssize_t>(sizeof buf)) return {};
  std::string target(buf, static_cast<std::size_t>(n));
  // An executable replaced (by an update) while it runs shows its old path so.
  const std::string deleted = " (deleted)";
  if (target.size() > deleted.size() && target.ends_with(deleted)) target.resize(target.size() - deleted.size());
  return target;
}

// ---------------------------------------------------------------------------
// ChildProcess

ChildProcess::ChildProcess(pid_t pid, int in_fd, int out_fd, int err_fd)
    : pid_(pid), in_fd_(in_fd), out_fd_(out_fd), err_fd_(err_fd) {}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      in_fd_(std::exchange(other.in_fd_, -1)),
      out_fd_(std::exchange(other.out_fd_, -1)),
      err_fd_(std::exchange(other.err_fd_, -1)),
      status_(std::exchange(other.status_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (valid() && !status_) kill();
    close_fds();
    pid_ = std::exchange(other.pid_, -1);
    in_fd_ = std::exchange(other.in_fd_, -1);
    out_fd_ = std::exchange(other.out_fd_, -1);
    err_fd_ = std::exchange(other.err_fd_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  try {
    if (valid() && !status_) kill();
  } catch (...) {
  }
  close_fds();
}

void ChildProcess::close_fds() {
  close_fd(in_fd_);
  close_fd(out_fd_);
  close_fd(err_fd_);
}

int ChildProcess::release_stdin() { return std::exchange(in_fd_, -1); }
int ChildProcess::release_stdout() { return std::exchange(out_fd_, -1); }
int ChildProcess::release_stderr() { return std::exchange(err_fd_, -1); }
void ChildProcess::close_stdin() { close_fd(in_fd_); }

std::optional<ExitStatus> ChildProcess::try_wait() {
  if (!valid()) return ExitStatus{};
  std::lock_guard lock(reap_mutex());
  if (!status_) status_ = reap_now(pid_);
  return status_;
}

std::optional<ExitStatus> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  if (auto s = try_wait()) return s;
  // A pidfd turns readable when the child ends; without one, poll the status.
  int pidfd = pidfd_open(pid_);
  std::optional<ExitStatus> result;
  for (;;) {
    if ((result = try_wait())) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  return result;
}

ExitStatus ChildProcess::wait() {
  for (;;) {
    if (auto s = try_wait()) return *s;
    // Wait for the end without reaping, so reaping stays under the lock.
    siginfo_t info{};
    if (::waitid(P_PID, pid_, &info, WEXITED | WNOWAIT) < 0 && errno != EINTR) {
      std::lock_guard lock(reap_mutex());
      if (!status_) status_ = reap_now(pid_);
      if (status_) return *status_;
    }
  }
}

ExitStatus ChildProcess::kill() {
  signal(SIGKILL);
  return wait();
}

void ChildProcess::signal(int sig) {
  if (!valid()) return;
  std::lock_guard lock(reap_mutex());
  if (!status_) ::kill(pid_, sig);
}

// ---------------------------------------------------------------------------
// Spawning

Result<ChildProcess> spawn_child(const SpawnOptions& options) {
  auto planned = make_plan(options.argv, options.env, options.cwd);
  if (!planned) return Err{planned.error()};
  ExecPlan plan = std::move(planned.value());

  std::optional<Result<ChildProcess>> outcome;
  bool ran = Spawner::run([&] {
    StdioFds streams[3];
    auto close_all = [&] {
      for (auto& s : streams) {
        close_fd(s.ours);
        close_fd(s.theirs);
      }
    };
    const Stdio kinds[3] = {options.in, options.out, options.err};
    for (int i = 0; i < 3; ++i) {
      auto opened = open_stdio(kinds[i], i == 0);
      if (!opened) {
        close_all();
        outcome.emplace(Err{opened.error()});
        return;
      }
      streams[i] = opened.value();
    }
    int status_pipe[2];
    if (::pipe2(status_pipe, O_CLOEXEC) != 0) {
      close_all();
      outcome.emplace(Err{fmt::format("Kon geen proces starten: {}", std::strerror(errno))});
      return;
    }
    ChildSetup setup = plan.seal();
    for (int i = 0; i < 3; ++i) setup.stdio[i] = streams[i].theirs;
    setup.new_session = true;
    setup.death_signal = true;
    setup.parent = ::getpid();
    setup.below_normal = options.priority == Priority::below_normal;
    setup.status_fd = status_pipe[1];

    pid_t pid = ::fork();
    if (pid == 0) exec_child(setup);
    int fork_error = errno;
    ::close(status_pipe[1]);
    for (auto& s : streams) close_fd(s.theirs);
    if (pid < 0) {
      ::close(status_pipe[0]);
      close_all();
      outcome.emplace(Err{fmt::format("Kon geen proces starten: {}", std::strerror(fork_error))});
      return;
    }
    auto failed = read_status(status_pipe[0]);
    ::close(status_pipe[0]);
    if (failed) {
      wait_reaped(pid);
      close_all();
      outcome.emplace(Err{failure_text(plan, *failed)});
      return;
    }
    outcome.emplace(ChildProcess(pid, streams[0].ours, streams[1].ours, streams[2].ours));
  });
  if (!ran || !outcome) return Err{"Kon geen proces starten: de starter loopt niet"};
  return std::move(*outcome);
}

bool spawn_detached(const std::vector<std::string>& argv) {
  auto planned = make_plan(argv, {}, std::nullopt);
  if (!planned) return false;
  ExecPlan plan = std::move(planned.value());

  bool started = false;
  Spawner::run([&] {
    auto null_fds = open_stdio(Stdio::null, false);
    if (!null_fds) return;
    int null_fd = null_fds->theirs;
    int status_pipe[2];
    if (::pipe2(status_pipe, O_CLOEXEC) != 0) {
      ::close(null_fd);
      return;
    }
    ChildSetup setup = plan.seal();
    for (int& fd : setup.stdio) fd = null_fd;
    setup.status_fd = status_pipe[1];

    pid_t pid = ::fork();
    if (pid == 0) {
      // The middle child leaves the session and ends at once, so the grandchild
      // is adopted by init (or a subreaper) and never gets a death signal.
      reset_signals();
      ::setsid();
      pid_t grandchild = ::_Fork();  // no fork handlers in a forked child
      if (grandchild == 0) exec_child(setup);
      if (grandchild < 0) report(status_pipe[1], Stage::fork, errno);
      ::_exit(grandchild < 0 ? 1 : 0);
    }
    ::close(status_pipe[1]);
    ::close(null_fd);
    if (pid < 0) {
      ::close(status_pipe[0]);
      return;
    }
    wait_reaped(pid);
    started = !read_status(status_pipe[0]);
    ::close(status_pipe[0]);
  });
  return started;
}

// ---------------------------------------------------------------------------
// Process snapshot

std::vector<ProcessEntry> list_processes() {
  std::vector<ProcessEntry> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (dirent* d = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(d->d_name, &end, 10);
    if (pid <= 0 || !end || *end != '\0') continue;
    std::string base = fmt::format("/proc/{}", pid);
    std::ifstream status(base + "/status");
    if (!status) continue;
    ProcessEntry e;
    e.pid = static_cast<pid_t>(pid);
    std::string line;
    bool have_uid = false;
    while (std::getline(status, line)) {
      if (line.starts_with("Name:")) {
        std::size_t start = line.find_first_not_of(" \t", 5);
        e.name = start == std::string::npos ? "" : line.substr(start);
      } else if (line.starts_with("PPid:")) {
        e.ppid = static_cast<pid_t>(std::strtol(line.c_str() + 5, nullptr, 10));
      } else if (line.starts_with("Uid:")) {
        e.uid = static_cast<uid_t>(std::strtoul(line.c_str() + 4, nullptr, 10));
        have_uid = true;
      }
    }
    if (!have_uid) continue;  // ended while we read
    e.exe = process_exe(e.pid);
    out.push_back(std::move(e));
  }
  ::closedir(dir);
  return out;
}

bool terminate_process(const ProcessEntry& process) {
  if (process.pid <= 0 || process.exe.empty()) return false;
  // The pidfd pins the process: checked and signalled, it cannot be swapped
  // for another that reused the pid.
  int pidfd = pidfd_open(process.pid);
  if (pidfd < 0) return false;
  bool sent = false;
  if (process_exe(process.pid) == process.exe &&
      pidfd_send_signal(pidfd, 0) == 0) {
    sent = pidfd_send_signal(pidfd, SIGKILL) == 0;
  }
  ::close(pidfd);
  return sent;
}

}  // namespace vorlek::platform
