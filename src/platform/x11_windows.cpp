#include "platform/x11_windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/x11_errors.h"

namespace vorlek::platform {
namespace {

// The CARDINAL/WINDOW/ATOM values of a 32-bit property.
std::vector<unsigned long> long_property(Display* d, Window w, Atom prop, Atom type) {
  std::vector<unsigned long> out;
  Atom actual = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, prop, 0, 1 << 16, False, type, &actual, &format, &n, &after, &data) == Success &&
      data && format == 32) {
    auto* values = reinterpret_cast<unsigned long*>(data);
    out.assign(values, values + n);
  }
  if (data) XFree(data);
  return out;
}

std::string text_property(Display* d, Window w, Atom prop, Atom type) {
  std::string out;
  Atom actual = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, prop, 0, 4096, False, type, &actual, &format, &n, &after, &data) == Success && data &&
      format == 8) {
    out.assign(reinterpret_cast<char*>(data), n);
  }
  if (data) XFree(data);
  return out;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

std::vector<TopLevelWindow> list_top_level_windows() {
  std::vector<TopLevelWindow> out;
  install_x_error_trap();
  Display* d = XOpenDisplay(nullptr);
  if (!d) return out;
  XErrorScope scope(d);
  const Window root = DefaultRootWindow(d);
  const Atom client_list = XInternAtom(d, "_NET_CLIENT_LIST", False);
  const Atom wm_pid = XInternAtom(d, "_NET_WM_PID", False);
  const Atom wm_name = XInternAtom(d, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  const Atom wm_type = XInternAtom(d, "_NET_WM_WINDOW_TYPE", False);
  const Atom tool_types[] = {
      XInternAtom(d, "_NET_WM_WINDOW_TYPE_DOCK", False),    XInternAtom(d, "_NET_WM_WINDOW_TYPE_TOOLBAR", False),
      XInternAtom(d, "_NET_WM_WINDOW_TYPE_UTILITY", False), XInternAtom(d, "_NET_WM_WINDOW_TYPE_MENU", False),
      XInternAtom(d, "_NET_WM_WINDOW_TYPE_SPLASH", False),  XInternAtom(d, "_NET_WM_WINDOW_TYPE_DESKTOP", False)};

  std::vector<unsigned long> ids = long_property(d, root, client_list, XA_WINDOW);
  if (ids.empty()) {
    // No manager that keeps the list: the root window's children.
    Window root_ret = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (XQueryTree(d, root, &root_ret, &parent, &children, &n) && children) ids.assign(children, children + n);
    if (children) XFree(children);
  }
  for (unsigned long id : ids) {
    XWindowAttributes attr{};
    if (!XGetWindowAttributes(d, id, &attr) || scope.failed()) {
      scope.clear();
      continue;
    }
    TopLevelWindow w;
    w.id = id;
    w.width = static_cast<std::uint32_t>(std::max(attr.width, 0));
    w.height = static_cast<std::uint32_t>(std::max(attr.height, 0));
    w.viewable = attr.map_state == IsViewable;
    Window child = 0;
    int rx = 0, ry = 0;
    if (XTranslateCoordinates(d, id, root, 0, 0, &rx, &ry, &child)) {
      w.x = rx;
      w.y = ry;
    }
    auto pid = long_property(d, id, wm_pid, XA_CARDINAL);
    if (!pid.empty()) w.pid = static_cast<pid_t>(pid[0]);
    w.title = text_property(d, id, wm_name, utf8);
    if (w.title.empty()) w.title = text_property(d, id, XA_WM_NAME, XA_STRING);
    for (unsigned long t : long_property(d, id, wm_type, XA_ATOM)) {
      if (std::find(std::begin(tool_types), std::end(tool_types), t) != std::end(tool_types)) w.tool = true;
    }
    scope.clear();
    out.push_back(std::move(w));
  }
  XCloseDisplay(d);
  return out;
}

std::vector<std::string> process_names(pid_t pid) {
  std::vector<std::string> names;
  if (pid <= 0) return names;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  auto exe = std::filesystem::read_symlink(proc + "/exe", ec);
  if (!ec) names.push_back(lower(exe.filename().string()));
  std::ifstream in(proc + "/cmdline", std::ios::binary);
  std::string argv0;
  std::getline(in, argv0, '\0');
  if (!argv0.empty()) {
    const auto cut = argv0.find_last_of("/\\");
    std::string base = lower(cut == std::string::npos ? argv0 : argv0.substr(cut + 1));
    if (!base.empty() && std::find(names.begin(), names.end(), base) == names.end()) names.push_back(base);
  }
  return names;
}

}  // namespace vorlek::platform
