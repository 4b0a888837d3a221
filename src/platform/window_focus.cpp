/*
 * Reports the focused window on X through XCB. The active-window property of the root window gives
 * its id; then come its geometry, root-relative position, PID, title, fullscreen state and the
 * display output it overlaps most. FocusWatcher keeps one connection and reconnects on the next
 * query after it breaks. A failed lookup of the window itself gives nullopt, while a missing PID,
 * title or state only leaves defaults.
 */
#include "platform/window_focus.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/displays.h"

namespace vorlek::platform {
namespace {

// Resolves an atom name, creating it if needed (only_if_exists is 0); NONE when the server gives
// no reply.
xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  auto cookie = xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name);
  xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(c, cookie, nullptr);
  xcb_atom_t a = r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  std::free(r);
  return a;
}

// The property's bytes; empty when missing or on any error.
std::vector<char> property(xcb_connection_t* c, xcb_window_t w, xcb_atom_t prop, xcb_atom_t type) {
  std::vector<char> out;
  // The length argument counts 32-bit units, so up to 1 << 16 of them are read.
  auto cookie = xcb_get_property(c, 0, w, prop, type, 0, 1 << 16);
  xcb_get_property_reply_t* r = xcb_get_property_reply(c, cookie, nullptr);
  if (r) {
    const int len = xcb_get_property_value_length(r);
    const char* v = static_cast<const char*>(xcb_get_property_value(r));
    // A type mismatch yields a reply of type NONE with no value, so that also ends up empty.
    if (len > 0 && r->type != XCB_ATOM_NONE) out.assign(v, v + len);
    std::free(r);
  }
  return out;
}

// First 32-bit value in host byte order, as XCB delivers it; nullopt when fewer than 4 bytes are
// present.
std::optional<std::uint32_t> cardinal(const std::vector<char>& bytes) {
  if (bytes.size() < 4) return std::nullopt;
  std::uint32_t v = 0;
  std::memcpy(&v, bytes.data(), 4);
  return v;
}

// Area of the intersection of two rectangles, 0 when they only touch or lie apart; e.g. a 100×100
// window at (50,0) and a 100×100 monitor at (0,0) give 50 × 100 = 5000.
long overlap(const Rect& a, const Rect& b) {
  const long w = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
  const long h = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
  return w > 0 && h > 0 ? w * h : 0;
}

}  // namespace

// True when r contains m entirely, shared edges included; e.g. a 1920×1080 window at (0,0) covers
// a monitor with the same bounds.
bool covers(const Rect& r, const Rect& m) {
  return r.x <= m.x && r.y <= m.y && r.x + r.width >= m.x + m.width && r.y + r.height >= m.y + m.height;
}

struct FocusWatcher::Impl {
  xcb_connection_t* conn = nullptr;
  xcb_window_t root = 0;
  xcb_atom_t active = 0, pid = 0, name = 0, utf8 = 0, state = 0, fullscreen = 0;

  // Reuses a healthy connection; a broken one is dropped and replaced, the screen found by the
  // index xcb_connect returns, and the atoms interned again.
  bool connect() {
    if (conn && !xcb_connection_has_error(conn)) return true;
    if (conn) xcb_disconnect(conn);
    int screen_no = 0;
    conn = xcb_connect(nullptr, &screen_no);
    if (!conn || xcb_connection_has_error(conn)) return false;
    auto it = xcb_setup_roots_iterator(xcb_get_setup(conn));
    for (int i = 0; i < screen_no && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) return false;
    root = it.data->root;
    active = atom(conn, "_NET_ACTIVE_WINDOW");
    pid = atom(conn, "_NET_WM_PID");
    name = atom(conn, "_NET_WM_NAME");
    utf8 = atom(conn, "UTF8_STRING");
    state = atom(conn, "_NET_WM_STATE");
    fullscreen = atom(conn, "_NET_WM_STATE_FULLSCREEN");
    return true;
  }
};

FocusWatcher::FocusWatcher() : impl_(new Impl) {}
FocusWatcher::~FocusWatcher() {
  if (impl_->conn) xcb_disconnect(impl_->conn);
}

std::optional<FocusedWindow> FocusWatcher::focused() {
  Impl& x = *impl_;
  if (!x.connect()) return std::nullopt;
  auto win = cardinal(property(x.conn, x.root, x.active, XCB_ATOM_WINDOW));
  if (!win || *win == 0) return std::nullopt;
  const xcb_window_t w = *win;

  auto geo_cookie = xcb_get_geometry(x.conn, w);
  xcb_get_geometry_reply_t* geo = xcb_get_geometry_reply(x.conn, geo_cookie, nullptr);
  if (!geo) return std::nullopt;
  FocusedWindow out;
  out.rect.width = geo->width;
  out.rect.height = geo->height;
  std::free(geo);
  // Geometry is relative to the parent window, so the origin is translated into root coordinates.
  auto tr_cookie = xcb_translate_coordinates(x.conn, w, x.root, 0, 0);
  xcb_translate_coordinates_reply_t* tr = xcb_translate_coordinates_reply(x.conn, tr_cookie, nullptr);
  if (!tr) return std::nullopt;
  out.rect.x = tr->dst_x;
  out.rect.y = tr->dst_y;
  std::free(tr);

  out.pid = static_cast<pid_t>(cardinal(property(x.conn, w, x.pid, XCB_ATOM_CARDINAL)).value_or(0));
  std::vector<char> title = property(x.conn, w, x.name, x.utf8);
  // Falls back to the WM_NAME string when the UTF-8 name is absent.
  if (title.empty()) title = property(x.conn, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING);
  out.title.assign(title.begin(), title.end());
  std::vector<char> states = property(x.conn, w, x.state, XCB_ATOM_ATOM);
  // The state list is read as 32-bit atoms; any one equal to the fullscreen atom sets the flag.
  for (std::size_t i = 0; i + 4 <= states.size(); i += 4) {
    std::uint32_t a = 0;
    std::memcpy(&a, states.data() + i, 4);
    if (a == x.fullscreen) out.fullscreen = true;
  }

  // best starts at -1 so the first output wins even with zero overlap; later outputs replace it
  // only with strictly more area, so ties go to the earlier one.
  long best = -1;
  for (const DisplayOutput& o : enum_display_outputs()) {
    Rect m{o.x, o.y, o.width, o.height};
    const long area = overlap(out.rect, m);
    if (area > best) {
      best = area;
      out.monitor = m;
    }
  }
  return out;
}

}  // namespace vorlek::platform
