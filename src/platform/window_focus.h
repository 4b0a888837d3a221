// The focused top-level window as the window manager reports it (EWMH
// _NET_ACTIVE_WINDOW): its process, title, place and whether it is full
// screen. Read over a connection of its own, so a window that vanishes
// between two questions is only an empty answer.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

namespace vorlek::platform {

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

struct FocusedWindow {
  pid_t pid = 0;             // _NET_WM_PID; 0 when the window does not say
  std::string title;         // _NET_WM_NAME, else WM_NAME
  Rect rect;                 // client area in root coordinates
  bool fullscreen = false;   // _NET_WM_STATE_FULLSCREEN
  std::optional<Rect> monitor;  // the XRandR monitor it overlaps most
};

class FocusWatcher {
 public:
  FocusWatcher();
  ~FocusWatcher();
  FocusWatcher(const FocusWatcher&) = delete;
  FocusWatcher& operator=(const FocusWatcher&) = delete;
  // None without a display, a window manager or a focused window.
  std::optional<FocusedWindow> focused();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Whether `r` covers all of `monitor`.
bool covers(const Rect& r, const Rect& monitor);

}  // namespace vorlek::platform
