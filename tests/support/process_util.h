// Helpers for tests that watch processes: liveness, reading child output
// with a time limit, waiting for a condition.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <utility>

namespace vorlek::test {

// The text of a file under /proc; empty when it cannot be read. A process
// that ends during the read makes it fail (ESRCH), which a stream would
// throw for.
std::string read_proc_file(const std::string& path);

// True while the process exists and has not ended (a zombie counts as ended).
bool alive(pid_t pid);

// Our own children (not those of tests running beside us) that run
// `program`; a child that ended but is not yet reaped does not count.
int running_children(const std::string& program);

// Running children of `parent` named ffmpeg, with their command lines
// (arguments joined by spaces).
std::map<pid_t, std::string> ffmpeg_children(pid_t parent);

// The replay buffer's FFmpeg among them (the one writing a segment list):
// its pid and command line, or -1 and nothing.
std::pair<pid_t, std::string> buffer_ffmpeg(pid_t parent);

// Reads the fd until end of file.
std::string read_all(int fd);

// Reads one line (without its line feed); empty when none came in time.
std::string read_line(int fd, std::chrono::milliseconds timeout);

// Polls `done` until it holds or the time is up; returns its last answer.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// Sends SIGKILL to a process that is not our child when the scope ends.
struct KillAtEnd {
  pid_t pid = -1;
  ~KillAtEnd();
};

}  // namespace vorlek::test
