// Starts one child that must die with this program and one detached child
// that must outlive it, prints their pids, then waits to be killed.
// Usage: proc_parent PIDFILE  (the detached child writes its pid there)
#include <unistd.h>

#include <cstdio>

#include "platform/process.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  using namespace vorlek::platform;
  auto child = spawn_child({.argv = {"sleep", "60"}});
  if (!child) {
    std::fprintf(stderr, "%s\n", child.error().c_str());
    return 1;
  }
  // $0 is the pid file; written under a temporary name so a reader never sees half of it.
  if (!spawn_detached({"/bin/sh", "-c", "echo $$ > \"$0.tmp\" && mv \"$0.tmp\" \"$0\" && exec sleep 60", argv[1]})) {
    std::fprintf(stderr, "detached start failed\n");
    return 1;
  }
  std::printf("child %d\n", static_cast<int>(child->pid()));
  std::fflush(stdout);
  for (;;) pause();
}
