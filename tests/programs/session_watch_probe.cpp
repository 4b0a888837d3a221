// Runs a session watch (signals on) until the test ends it: prints "ready"
// once the handlers are in place. argv[1]: the bus address to use.
#include <unistd.h>

#include <cstdio>

#include "platform/session_watch.h"

int main(int argc, char** argv) {
  vorlek::SessionState state;
  vorlek::SessionWatch watch(state, nullptr,
                             vorlek::SessionWatchOptions{argc > 1 ? argv[1] : "", std::chrono::milliseconds(8000), true});
  watch.wait_connected(std::chrono::seconds(10));
  std::puts("ready");
  std::fflush(stdout);
  for (;;) ::pause();
}
