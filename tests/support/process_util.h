// Helpers for tests that watch processes: liveness, reading child output
// with a time limit, waiting for a condition.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

namespace vorlek::test {

// True while the process exists and has not ended (a zombie counts as ended).
bool alive(pid_t pid);

// Our own children (not those of tests running beside us) that run
// `program`; a child that ended but is not yet reaped does not count.
int running_children(const std::string& program);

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
