// X protocol errors on the program's own X connections as values. Xlib's
// default reaction to an error (a window that vanished between two calls)
// ends the process; connections registered here only count their errors,
// and every other connection keeps the handler it had.
#pragma once

#include <X11/Xlib.h>

namespace vorlek::platform {

// Installs the counting handler once, chained to the one before it.
void install_x_error_trap();

// While it lives, errors on `display` are counted instead of handled.
class XErrorScope {
 public:
  explicit XErrorScope(Display* display);
  ~XErrorScope();
  XErrorScope(const XErrorScope&) = delete;
  XErrorScope& operator=(const XErrorScope&) = delete;
  // Waits for the server to answer every request sent so far; true when any
  // of them failed since the last clear().
  bool failed();
  void clear();

 private:
  Display* display_;
};

}  // namespace vorlek::platform
