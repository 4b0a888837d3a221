// Prints the numbers of its open file descriptors, one a line, and its nice
// value and session id, so a test can see what a spawned child inherited.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

int main() {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return 1;
  int own = dirfd(dir);
  while (dirent* d = readdir(dir)) {
    if (d->d_name[0] == '.') continue;
    int fd = std::atoi(d->d_name);
    if (fd != own) std::printf("fd %d\n", fd);
  }
  closedir(dir);
  errno = 0;
  std::printf("nice %d\n", getpriority(PRIO_PROCESS, 0));
  std::printf("session-leader %d\n", getsid(0) == getpid() ? 1 : 0);
  return 0;
}
