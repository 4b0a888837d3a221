// A private PulseAudio daemon for tests, living in its own mkdtemp folder, and
// background children (players, the program under test) that talk to it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/test_util.h"

namespace vorlek::test {

using EnvList = std::vector<std::pair<std::string, std::string>>;

// A child running in the background, started without a shell, in a process
// group of its own. When destroyed, that group is killed with SIGKILL and the
// child reaped; the child also dies with the test process.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::vector<std::string>& argv, const EnvList& env = {}, bool pipe_stdout = false);
  ~BackgroundProcess();
  BackgroundProcess(BackgroundProcess&& other) noexcept;
  BackgroundProcess& operator=(BackgroundProcess&&) = delete;
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Appends what the child has written so far, without waiting; false once
  // its standard output is closed (or was never piped).
  bool read_some(std::string& out);
  // Reads standard output for the given time.
  std::string read_for(std::chrono::milliseconds how_long);
  // Reads standard output until at least `bytes` arrived, it closes or the
  // limit passes, whichever comes first. For waits that a loaded machine
  // may stretch: the limit can be generous, as it costs time only on failure.
  std::string read_at_least(size_t bytes, std::chrono::milliseconds limit);
  // Closes our end of its standard output (the reader goes away).
  void close_stdout();
  void signal(int sig);
  // Its exit code when it ends in time (-1 when a signal ended it).
  std::optional<int> wait_for(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  bool reaped_ = false;
};

// The port a double announces (tests/doubles/serve.h: "port N", its first
// line) once it listens; 0 when no such line came within 30 s. What was read
// is kept in `out`, the announcement included.
int read_port_line(BackgroundProcess& proc, std::string& out);

class PulseDaemon {
 public:
  // Starts the daemon with the given modules (each "name args", loaded in
  // order) and a native-protocol socket in the folder; throws when it does
  // not come up. The socket is made last, so once it answers every module is
  // there. The first null sink is the default output.
  explicit PulseDaemon(std::vector<std::string> modules = {"module-null-sink sink_name=vorlek_sink rate=48000"});
  ~PulseDaemon();
  PulseDaemon(const PulseDaemon&) = delete;
  PulseDaemon& operator=(const PulseDaemon&) = delete;

  const std::filesystem::path& dir() const { return dir_.path(); }
  // "unix:<folder>/native"
  std::string server() const;
  // What a client needs: PULSE_SERVER, and HOME / XDG_RUNTIME_DIR inside the
  // folder so no client reads or writes the user's files.
  EnvList env() const;
  // pactl against this daemon.
  RunResult pactl(const std::vector<std::string>& args) const;
  // A background client of this daemon.
  BackgroundProcess spawn(const std::vector<std::string>& argv, bool pipe_stdout = false) const;
  // The daemon's own log, for failure messages.
  std::string log() const;

 private:
  TempDir dir_;
  std::optional<BackgroundProcess> daemon_;
};

}  // namespace vorlek::test
