// A stand-in for the cloud service on 127.0.0.1: started by tests with no
// arguments, it picks a free port, prints "port N" on standard output and
// serves until it is killed. See README.md for the routes and the control
// side door.
#include <cstdio>

#include "control.h"
#include "routes.h"

int main() {
  using namespace vorlek::cloud_double;
  Double d;
  add_control_routes(d);
  for (auto add : kRouteGroups) add(d);
  d.add_fallback();
  d.port = d.server.bind_to_any_port("127.0.0.1");
  if (d.port <= 0) {
    std::fprintf(stderr, "cloud double: cannot bind\n");
    return 1;
  }
  std::printf("port %d\n", d.port);
  std::fflush(stdout);
  return d.server.listen_after_bind() ? 0 : 1;
}
