// A stand-in for the cloud service on 127.0.0.1: started by tests with no
// arguments, it picks a free port, prints "port N" on standard output and
// serves until it is killed. See README.md for the routes and the control
// side door.
#include "../serve.h"
#include "control.h"
#include "routes.h"

int main() {
  using namespace vorlek::cloud_double;
  Double d;
  add_control_routes(d);
  for (auto add : kRouteGroups) add(d);
  d.add_fallback();
  return vorlek::doubles::serve_on_free_port(d.server, d.port, "cloud double");
}
