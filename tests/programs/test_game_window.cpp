// A stand-in for a game's window: a top-level X window that says whose it is
// (_NET_WM_PID), repaints itself at a given rate with a colour that follows
// its frame counter (red = counter mod 256, green 64, blue 160) and a white
// 16x16 square in its top-left corner, and obeys lines on standard input:
// "resize W H" and "close". Prints "ready <window id>" once it is mapped.
// Usage: test_game_window [--size WxH] [--fps N] [--title T]
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  unsigned width = 640, height = 360;
  double fps = 30;
  std::string title = "Testspel";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--size") std::sscanf(argv[i + 1], "%ux%u", &width, &height);
    if (a == "--fps") fps = std::atof(argv[i + 1]);
    if (a == "--title") title = argv[i + 1];
  }
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 2;
  const int screen = DefaultScreen(d);
  Window w = XCreateSimpleWindow(d, RootWindow(d, screen), 0, 0, width, height, 0, 0, 0);
  XStoreName(d, w, title.c_str());
  const unsigned long pid = static_cast<unsigned long>(getpid());
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  XSelectInput(d, w, StructureNotifyMask | ExposureMask);
  XMapWindow(d, w);
  GC gc = XCreateGC(d, w, 0, nullptr);
  for (;;) {
    XEvent e;
    XNextEvent(d, &e);
    if (e.type == MapNotify) break;
  }
  std::printf("ready %lu\n", static_cast<unsigned long>(w));
  std::fflush(stdout);

  const auto interval = std::chrono::duration<double>(1.0 / (fps > 0 ? fps : 30));
  const auto start = std::chrono::steady_clock::now();
  unsigned long n = 0;
  std::string pending;
  bool input_open = true;
  for (;;) {
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == ConfigureNotify) {
        width = static_cast<unsigned>(e.xconfigure.width);
        height = static_cast<unsigned>(e.xconfigure.height);
      }
    }
    XSetForeground(d, gc, ((n % 256) << 16) | (64 << 8) | 160);
    XFillRectangle(d, w, gc, 0, 0, width, height);
    XSetForeground(d, gc, 0xFFFFFF);
    XFillRectangle(d, w, gc, 0, 0, 16, 16);
    XFlush(d);
    ++n;
    const auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval * n);
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
    pollfd p{input_open ? 0 : -1, POLLIN, 0};
    if (poll(&p, 1, wait.count() > 0 ? static_cast<int>(wait.count()) : 0) > 0) {
      char buf[256];
      const ssize_t got = read(0, buf, sizeof buf);
      if (got <= 0) {
        input_open = false;  // no more commands; keep drawing
        continue;
      }
      pending.append(buf, static_cast<std::size_t>(got));
      std::size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        const std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        unsigned nw = 0, nh = 0;
        if (std::sscanf(line.c_str(), "resize %u %u", &nw, &nh) == 2) {
          XResizeWindow(d, w, nw, nh);
          XFlush(d);
        } else if (line == "close") {
          XDestroyWindow(d, w);
          XCloseDisplay(d);
          return 0;
        }
      }
    }
  }
}
