#include "platform/x11_errors.h"

#include <map>
#include <mutex>

namespace vorlek::platform {
namespace {

std::mutex g_mu;
std::map<Display*, int> g_errors;  // registered connections and their error counts
XErrorHandler g_previous = nullptr;

int on_x_error(Display* d, XErrorEvent* e) {
  {
    std::lock_guard<std::mutex> g(g_mu);
    auto it = g_errors.find(d);
    if (it != g_errors.end()) {
      ++it->second;
      return 0;
    }
  }
  return g_previous ? g_previous(d, e) : 0;
}

}  // namespace

void install_x_error_trap() {
  static std::once_flag once;
  std::call_once(once, [] { g_previous = XSetErrorHandler(on_x_error); });
}

XErrorScope::XErrorScope(Display* display) : display_(display) {
  std::lock_guard<std::mutex> g(g_mu);
  g_errors[display_] = 0;
}

XErrorScope::~XErrorScope() {
  std::lock_guard<std::mutex> g(g_mu);
  g_errors.erase(display_);
}

bool XErrorScope::failed() {
  XSync(display_, False);
  std::lock_guard<std::mutex> g(g_mu);
  return g_errors[display_] > 0;
}

void XErrorScope::clear() {
  XSync(display_, False);
  std::lock_guard<std::mutex> g(g_mu);
  g_errors[display_] = 0;
}

}  // namespace vorlek::platform
