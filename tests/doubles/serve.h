// How every double of an outside service starts: it listens on a free port of
// 127.0.0.1, says which on standard output ("port N", the first line, read by
// the tests with read_port_line in support/pulse_daemon.h) and serves until it
// is killed.
#pragma once

#include <httplib.h>

#include <cstdio>

namespace vorlek::doubles {

// Returns the program's exit code: 1 when it cannot bind or stops serving.
// `port` is set before the first request is served.
inline int serve_on_free_port(httplib::Server& server, int& port, const char* name) {
  port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::fprintf(stderr, "%s: cannot bind\n", name);
    return 1;
  }
  std::printf("port %d\n", port);
  std::fflush(stdout);
  return server.listen_after_bind() ? 0 : 1;
}

}  // namespace vorlek::doubles
