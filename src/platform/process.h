// Child processes. Every child the program starts dies with it: children are
// forked from one long-lived spawner thread with PR_SET_PDEATHSIG(SIGKILL),
// get no controlling terminal, and are reaped with waitpid. Breakaway
// children (the opener, the installer) are started detached instead.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"

namespace vorlek::platform {

enum class Priority { normal = 1, below_normal = 2 };  // below_normal = nice 10

// What each of the child's standard streams is connected to.
enum class Stdio { null = 1, pipe = 2, inherit = 3 };

struct SpawnOptions {
  std::vector<std::string> argv{};  // argv[0]: a path, or a name searched on PATH
  std::optional<std::string> cwd{};
  std::vector<std::pair<std::string, std::string>> env{};  // set on top of ours
  Priority priority = Priority::normal;
  Stdio in = Stdio::null;
  Stdio out = Stdio::null;
  Stdio err = Stdio::null;
};

// How a child ended: its exit code, or the signal that ended it.
struct ExitStatus {
  int code = -1;    // exit code when it exited, else -1
  int signal = 0;   // the ending signal, else 0
  bool success() const { return signal == 0 && code == 0; }
};

// A running (or ended) child. Destroying it kills and reaps a child that is
// still running, so no child is left behind as a zombie. Move-only. One
// thread waits on it at a time; signal() may come from any thread.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(pid_t pid, int in_fd, int out_fd, int err_fd);
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  bool valid() const { return pid_ > 0; }

  // Pipe ends on our side (-1 when not piped). Ownership stays here unless
  // taken with the release_* functions, which hand the fd to the caller.
  int stdin_fd() const { return in_fd_; }
  int stdout_fd() const { return out_fd_; }
  int stderr_fd() const { return err_fd_; }
  int release_stdin();
  int release_stdout();
  int release_stderr();
  void close_stdin();

  // Non-blocking: the status when the child has ended (and reaps it).
  std::optional<ExitStatus> try_wait();
  // Waits up to `timeout`; the status when it ended in time.
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds timeout);
  // Waits until it ends.
  ExitStatus wait();
  // Sends SIGKILL and reaps.
  ExitStatus kill();
  // Sends a signal without waiting (SIGINT, SIGTERM).
  void signal(int sig);

 private:
  void close_fds();
  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::optional<ExitStatus> status_;
};

// Starts a child that dies with the program. The error text is for the log.
Result<ChildProcess> spawn_child(const SpawnOptions& options);

// Starts a child that outlives the program (double fork, setsid, no death
// signal, standard streams on /dev/null). True when the exec succeeded.
bool spawn_detached(const std::vector<std::string>& argv);

// One running process as /proc shows it.
struct ProcessEntry {
  pid_t pid = -1;
  pid_t ppid = -1;
  uid_t uid = static_cast<uid_t>(-1);  // real user id
  std::string exe;   // full path of its executable; empty when unreadable
  std::string name;  // the kernel's short name (at most 15 bytes)
};

// Full path of the process's executable; empty when it cannot be read.
std::string process_exe(pid_t pid);

// A snapshot of the processes whose details could be read.
std::vector<ProcessEntry> list_processes();

// Ends the process with SIGKILL if it is still the one listed (same
// executable); the signal cannot reach a process that reused the pid. A child
// started by spawn_child is reaped by its ChildProcess, which then reports the
// signal. True when the signal was sent.
bool terminate_process(const ProcessEntry& process);

}  // namespace vorlek::platform
