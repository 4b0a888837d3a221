#include "platform/x11_keys.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "core/thread_group.h"

namespace vorlek::platform {
namespace {

std::string upper_trimmed(std::string_view token) {
  std::size_t b = 0, e = token.size();
  while (b < e && std::isspace(static_cast<unsigned char>(token[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(token[e - 1]))) --e;
  std::string out(token.substr(b, e - b));
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::optional<unsigned> small_number(const std::string& digits, unsigned max) {
  if (digits.empty() || digits.size() > 4 || digits.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  unsigned n = static_cast<unsigned>(std::stoul(digits));
  if (n > max) return std::nullopt;
  return n;
}

std::optional<std::uint32_t> keysym_of_token(const std::string& t) {
  static const std::map<std::string, std::uint32_t> named = {
      {"PLUS", XK_plus},          {"SPACE", XK_space},         {"ENTER", XK_Return},       {"RETURN", XK_Return},
      {"TAB", XK_Tab},            {"BACKSPACE", XK_BackSpace}, {"ESCAPE", XK_Escape},      {"ESC", XK_Escape},
      {"UP", XK_Up},              {"DOWN", XK_Down},           {"LEFT", XK_Left},          {"RIGHT", XK_Right},
      {"HOME", XK_Home},          {"END", XK_End},             {"PAGEUP", XK_Page_Up},     {"PAGEDOWN", XK_Page_Down},
      {"INSERT", XK_Insert},      {"DELETE", XK_Delete},       {"PAUSE", XK_Pause},        {"PRINTSCREEN", XK_Print},
      {"SCROLLLOCK", XK_Scroll_Lock}, {"CAPSLOCK", XK_Caps_Lock}, {"NUMLOCK", XK_Num_Lock},
      {"NUMENTER", XK_KP_Enter},  {"NUMADD", XK_KP_Add},       {"NUMSUBTRACT", XK_KP_Subtract},
      {"NUMMULTIPLY", XK_KP_Multiply}, {"NUMDIVIDE", XK_KP_Divide}, {"NUMDECIMAL", XK_KP_Decimal},
  };
  if (auto it = named.find(t); it != named.end()) return it->second;
  if (t.size() > 1 && t[0] == 'F') {
    if (auto n = small_number(t.substr(1), 24); n && *n >= 1) return XK_F1 + (*n - 1);
  }
  for (const char* prefix : {"NUMPAD", "NUM"}) {
    const std::string p(prefix);
    if (t.size() > p.size() && t.starts_with(p)) {
      if (auto n = small_number(t.substr(p.size()), 9)) return XK_KP_0 + *n;
    }
  }
  if (t.size() == 1) {
    const char c = t[0];
    if (c >= 'A' && c <= 'Z') return XK_a + (c - 'A');
    if (c >= '0' && c <= '9') return XK_0 + (c - '0');
    static const std::map<char, std::uint32_t> punct = {
        {'-', XK_minus},       {'=', XK_equal},     {',', XK_comma},        {'.', XK_period},
        {'/', XK_slash},       {';', XK_semicolon}, {'\'', XK_apostrophe},  {'[', XK_bracketleft},
        {']', XK_bracketright}, {'\\', XK_backslash}, {'`', XK_grave},
    };
    if (auto it = punct.find(c); it != punct.end()) return it->second;
  }
  return std::nullopt;
}

// Modifier bits of a grab (core protocol masks).
constexpr std::uint16_t kShift = XCB_MOD_MASK_SHIFT, kLock = XCB_MOD_MASK_LOCK, kCtrl = XCB_MOD_MASK_CONTROL,
                        kAlt = XCB_MOD_MASK_1, kNum = XCB_MOD_MASK_2, kSuper = XCB_MOD_MASK_4;

std::uint16_t accel_mods(const Accelerator& a) {
  return static_cast<std::uint16_t>((a.ctrl ? kCtrl : 0) | (a.shift ? kShift : 0) | (a.alt ? kAlt : 0) |
                                    (a.super ? kSuper : 0));
}

std::uint32_t accel_id(std::uint32_t keysym, std::uint16_t mods) {
  const std::uint32_t bits = ((mods & kCtrl) ? 1u : 0u) | ((mods & kShift) ? 2u : 0u) | ((mods & kAlt) ? 4u : 0u) |
                             ((mods & kSuper) ? 8u : 0u);
  return ((keysym & 0x0FFFFFFFu) << 4) | bits;
}

}  // namespace

std::optional<Accelerator> parse_accelerator(std::string_view text) {
  Accelerator a;
  bool have_key = false;
  std::size_t start = 0;
  while (true) {
    const std::size_t plus = text.find('+', start);
    const std::string t = upper_trimmed(text.substr(start, plus == std::string_view::npos ? plus : plus - start));
    if (t == "CTRL" || t == "CONTROL" || t == "CMDORCTRL" || t == "COMMANDORCONTROL") {
      a.ctrl = true;
    } else if (t == "ALT" || t == "OPTION") {
      a.alt = true;
    } else if (t == "SHIFT") {
      a.shift = true;
    } else if (t == "SUPER" || t == "META" || t == "CMD" || t == "COMMAND") {
      a.super = true;
    } else {
      auto sym = keysym_of_token(t);
      if (!sym || have_key) return std::nullopt;  // one key only
      a.keysym = *sym;
      have_key = true;
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (!have_key) return std::nullopt;
  return a;
}

std::vector<std::uint32_t> keysyms_of_vk(std::uint32_t vk) {
  if (vk >= 0x70 && vk <= 0x87) return {static_cast<std::uint32_t>(XK_F1 + (vk - 0x70))};
  if (vk >= 0x30 && vk <= 0x39) return {static_cast<std::uint32_t>(XK_0 + (vk - 0x30))};
  if (vk >= 0x41 && vk <= 0x5A) return {static_cast<std::uint32_t>(XK_a + (vk - 0x41))};
  if (vk >= 0x60 && vk <= 0x69) return {static_cast<std::uint32_t>(XK_KP_0 + (vk - 0x60))};
  switch (vk) {
    case 0x08: return {XK_BackSpace};
    case 0x09: return {XK_Tab};
    case 0x0D: return {XK_Return};
    case 0x10: return {XK_Shift_L, XK_Shift_R};
    case 0x11: return {XK_Control_L, XK_Control_R};
    case 0x12: return {XK_Alt_L, XK_Alt_R, XK_Meta_L, XK_ISO_Level3_Shift};
    case 0x13: return {XK_Pause};
    case 0x14: return {XK_Caps_Lock};
    case 0x1B: return {XK_Escape};
    case 0x20: return {XK_space};
    case 0x21: return {XK_Page_Up};
    case 0x22: return {XK_Page_Down};
    case 0x23: return {XK_End};
    case 0x24: return {XK_Home};
    case 0x25: return {XK_Left};
    case 0x26: return {XK_Up};
    case 0x27: return {XK_Right};
    case 0x28: return {XK_Down};
    case 0x2C: return {XK_Print};
    case 0x2D: return {XK_Insert};
    case 0x2E: return {XK_Delete};
    case 0x6A: return {XK_KP_Multiply};
    case 0x6B: return {XK_KP_Add};
    case 0x6D: return {XK_KP_Subtract};
    case 0x6E: return {XK_KP_Decimal};
    case 0x6F: return {XK_KP_Divide};
    case 0x90: return {XK_Num_Lock};
    case 0x91: return {XK_Scroll_Lock};
    case 0xBA: return {XK_semicolon};
    case 0xBB: return {XK_equal};
    case 0xBC: return {XK_comma};
    case 0xBD: return {XK_minus};
    case 0xBE: return {XK_period};
    case 0xBF: return {XK_slash};
    case 0xC0: return {XK_grave};
    case 0xDB: return {XK_bracketleft};
    case 0xDC: return {XK_backslash};
    case 0xDD: return {XK_bracketright};
    case 0xDE: return {XK_apostrophe};
    default: return {};
  }
}

namespace {

// Virtual key of each key code of a display, and the key codes of each
// virtual key, from the server's keyboard mapping.
struct VkTable {
  std::array<std::uint32_t, 256> vk_of_code{};
  std::array<std::vector<std::uint8_t>, 256> codes_of_vk;

  explicit VkTable(Display* d) {
    for (std::uint32_t vk = 0; vk < 256; ++vk) {
      for (std::uint32_t sym : keysyms_of_vk(vk)) {
        const KeyCode code = XKeysymToKeycode(d, sym);
        if (code == 0) continue;
        if (vk_of_code[code] == 0) vk_of_code[code] = vk;
        auto& list = codes_of_vk[vk];
        if (std::find(list.begin(), list.end(), code) == list.end()) list.push_back(code);
      }
    }
  }

  KeyBits bits(const char keymap[32], unsigned pointer_mask) const {
    KeyBits out;
    for (std::uint32_t vk = 3; vk < 256; ++vk) {
      for (std::uint8_t c : codes_of_vk[vk]) {
        if ((keymap[c / 8] >> (c % 8)) & 1) {
          out.set(vk);
          break;
        }
      }
    }
    out.set(1, (pointer_mask & Button1Mask) != 0);
    out.set(2, (pointer_mask & Button3Mask) != 0);
    return out;
  }
};

KeyBits sample_display(Display* d, const VkTable& table) {
  char keymap[32] = {};
  XQueryKeymap(d, keymap);
  Window root_ret = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(d, DefaultRootWindow(d), &root_ret, &child, &rx, &ry, &wx, &wy, &mask);
  return table.bits(keymap, mask);
}

}  // namespace

// ---- global shortcuts ------------------------------------------------------------

struct GlobalShortcuts::Impl {
  std::mutex mu;  // guards tasks, handler and the open state
  std::deque<std::function<void()>> tasks;
  Handler handler;
  int wake[2] = {-1, -1};
  bool started = false;
  bool stopping = false;  // quitting: the thread ends after the tasks queued so far
  bool ended = false;     // the thread takes no more tasks
  std::string open_error;
  ThreadGroup thread{"shortcuts"};

  // Owned by the thread.
  xcb_connection_t* conn = nullptr;
  xcb_window_t root = 0;
  std::uint8_t min_code = 8, max_code = 255;
  std::vector<xcb_keysym_t> keysyms;  // the keyboard mapping
  std::uint8_t per_code = 0;
  struct Grab {
    std::uint8_t code = 0;
    std::uint16_t mods = 0;
  };
  std::map<std::uint32_t, Grab> grabs;      // id -> grab
  std::map<std::uint32_t, Grab> suspended;  // released by unregister_shortcut
  std::set<std::uint32_t> down;         // ids held down

  void load_mapping() {
    const xcb_setup_t* setup = xcb_get_setup(conn);
    min_code = setup->min_keycode;
    max_code = setup->max_keycode;
    auto cookie = xcb_get_keyboard_mapping(conn, min_code, static_cast<std::uint8_t>(max_code - min_code + 1));
    xcb_get_keyboard_mapping_reply_t* reply = xcb_get_keyboard_mapping_reply(conn, cookie, nullptr);
    if (!reply) return;
    per_code = reply->keysyms_per_keycode;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
    keysyms.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply));
    free(reply);
  }

  std::uint8_t code_of(std::uint32_t sym) const {
    if (per_code == 0) return 0;
    for (std::size_t i = 0; i < keysyms.size(); ++i) {
      if (keysyms[i] == sym) return static_cast<std::uint8_t>(min_code + i / per_code);
    }
    // Letters are listed lower case at level 0; an upper-case symbol still names the key.
    return 0;
  }

  bool key_down(std::uint8_t code) {
    auto reply = xcb_query_keymap_reply(conn, xcb_query_keymap(conn), nullptr);
    if (!reply) return false;
    const bool down_now = (reply->keys[code / 8] >> (code % 8)) & 1;
    free(reply);
    return down_now;
  }

  Result<std::uint32_t> grab(const Accelerator& a) {
    if (!conn) return Err{open_error};
    const std::uint8_t code = code_of(a.keysym);
    if (code == 0) return Err{"geen toets voor deze sneltoets"};
    const std::uint16_t mods = accel_mods(a);
    return grab_code(accel_id(a.keysym, mods), code, mods);
  }

  Result<std::uint32_t> grab_code(std::uint32_t id, std::uint8_t code, std::uint16_t mods) {
    if (!conn) return Err{open_error};
    if (grabs.count(id)) return id;
    std::vector<std::uint16_t> done;
    for (std::uint16_t lock : {std::uint16_t(0), kLock, kNum, std::uint16_t(kLock | kNum)}) {
      const std::uint16_t m = static_cast<std::uint16_t>(mods | lock);
      xcb_generic_error_t* e = xcb_request_check(
          conn, xcb_grab_key_checked(conn, 0, root, m, code, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
      if (e) {
        const int error_code = e->error_code;
        free(e);
        for (std::uint16_t undo : done) xcb_ungrab_key(conn, code, root, undo);
        xcb_flush(conn);
        if (error_code == XCB_ACCESS) return Err{"bezet"};
        return Err{"X-fout " + std::to_string(error_code)};
      }
      done.push_back(m);
    }
    grabs[id] = Grab{code, mods};
    return id;
  }

  void ungrab(std::uint32_t id) {
    auto it = grabs.find(id);
    if (it == grabs.end() || !conn) return;
    for (std::uint16_t lock : {std::uint16_t(0), kLock, kNum, std::uint16_t(kLock | kNum)}) {
      xcb_ungrab_key(conn, it->second.code, root, static_cast<std::uint16_t>(it->second.mods | lock));
    }
    xcb_flush(conn);
    grabs.erase(it);
  }

  std::optional<std::uint32_t> id_of(std::uint8_t code, std::uint16_t state) const {
    const std::uint16_t mods = state & (kCtrl | kShift | kAlt | kSuper);
    for (const auto& [id, g] : grabs) {
      if (g.code == code && g.mods == mods) return id;
    }
    return std::nullopt;
  }

  void deliver(std::uint32_t id, bool pressed) {
    Handler h;
    {
      std::lock_guard<std::mutex> g(mu);
      h = handler;
    }
    if (h) h(id, pressed);
  }

  void handle(xcb_generic_event_t* ev) {
    const std::uint8_t type = ev->response_type & 0x7f;
    if (type == XCB_KEY_PRESS) {
      auto* k = reinterpret_cast<xcb_key_press_event_t*>(ev);
      auto id = id_of(k->detail, k->state);
      // Auto-repeat sends further presses while the key is held: only the
      // first one until the release counts.
      if (id && down.insert(*id).second) deliver(*id, true);
    } else if (type == XCB_KEY_RELEASE) {
      auto* k = reinterpret_cast<xcb_key_release_event_t*>(ev);
      // An auto-repeat release comes while the key is still down.
      if (key_down(k->detail)) return;
      for (auto it = down.begin(); it != down.end();) {
        if (code_of_id(*it) == k->detail) {
          const std::uint32_t id = *it;
          it = down.erase(it);
          deliver(id, false);
        } else {
          ++it;
        }
      }
    } else if (type == XCB_MAPPING_NOTIFY) {
      load_mapping();
    }
  }

  std::uint8_t code_of_id(std::uint32_t id) const {
    if (auto g = grabs.find(id); g != grabs.end()) return g->second.code;
    if (auto g = suspended.find(id); g != suspended.end()) return g->second.code;
    return 0;
  }

  void release_keys_up() {
    if (down.empty() || !conn) return;
    auto reply = xcb_query_keymap_reply(conn, xcb_query_keymap(conn), nullptr);
    if (!reply) return;
    std::vector<std::uint32_t> up;
    for (std::uint32_t id : down) {
      const std::uint8_t code = code_of_id(id);
      if (code == 0 || !((reply->keys[code / 8] >> (code % 8)) & 1)) up.push_back(id);
    }
    free(reply);
    for (std::uint32_t id : up) {
      down.erase(id);
      deliver(id, false);
    }
  }

  void run() {
    while (true) {
      struct pollfd fds[2] = {{xcb_get_file_descriptor(conn), POLLIN, 0}, {wake[0], POLLIN, 0}};
      // While a key is held, look every 30 ms whether it is still down: its
      // release may go elsewhere (the pass-through lets the grab go).
      ::poll(fds, 2, down.empty() ? -1 : 30);
      release_keys_up();
      if (fds[1].revents & POLLIN) {
        char buf[64];
        while (::read(wake[0], buf, sizeof buf) > 0) {
        }
      }
      while (xcb_generic_event_t* ev = xcb_poll_for_event(conn)) {
        handle(ev);
        free(ev);
      }
      std::deque<std::function<void()>> todo;
      bool stop = false;
      {
        std::lock_guard<std::mutex> g(mu);
        todo.swap(tasks);
        stop = ended = stopping;
      }
      for (auto& t : todo) t();
      if (stop) return;
      if (xcb_connection_has_error(conn)) {
        // The display is gone: later requests fail with this text.
        open_error = "verbinding met de X-server verbroken";
        xcb_disconnect(conn);
        conn = nullptr;
        std::deque<std::function<void()>> rest;
        {
          std::lock_guard<std::mutex> g(mu);
          rest.swap(tasks);
        }
        for (auto& t : rest) t();
        return;
      }
    }
  }

  // Runs `fn` on the thread and waits for it.
  template <class T>
  T call(std::function<T()> fn, T fallback) {
    {
      std::lock_guard<std::mutex> g(mu);
      if (!started) {
        started = true;
        conn = xcb_connect(nullptr, nullptr);
        if (!conn || xcb_connection_has_error(conn)) {
          if (conn) xcb_disconnect(conn);
          conn = nullptr;
          open_error = "geen X-display";
        } else {
          root = xcb_setup_roots_iterator(xcb_get_setup(conn)).data->root;
          load_mapping();
          if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) wake[0] = wake[1] = -1;
          if (wake[1] >= 0) {
            thread.on_stop([this] {
              {
                std::lock_guard<std::mutex> g(mu);
                stopping = true;
              }
              const char one = 1;
              ssize_t ignored = ::write(wake[1], &one, 1);
              (void)ignored;
            });
            thread.start([this] { run(); });
          }
        }
      }
      if (!conn || wake[1] < 0) return fn();  // no thread: answer with the open error here
    }
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    {
      std::lock_guard<std::mutex> g(mu);
      if (ended) return fallback;
      tasks.push_back([promise, fn] { promise->set_value(fn()); });
    }
    const char one = 1;
    if (::write(wake[1], &one, 1) < 0) return fallback;
    return future.get();
  }
};

GlobalShortcuts::GlobalShortcuts() : impl_(std::make_shared<Impl>()) {}

GlobalShortcuts& GlobalShortcuts::instance() {
  static GlobalShortcuts* one = new GlobalShortcuts();  // lives as long as the process
  return *one;
}

void GlobalShortcuts::set_handler(Handler handler) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->handler = std::move(handler);
}

Result<std::uint32_t> GlobalShortcuts::register_shortcut(const Accelerator& accel) {
  Impl* impl = impl_.get();
  return impl->call<Result<std::uint32_t>>([impl, accel] { return impl->grab(accel); },
                                          Err{"sneltoetsen niet bereikbaar"});
}

void GlobalShortcuts::unregister_shortcut(std::uint32_t id) {
  Impl* impl = impl_.get();
  impl->call<bool>(
      [impl, id] {
        if (auto it = impl->grabs.find(id); it != impl->grabs.end()) impl->suspended[id] = it->second;
        impl->ungrab(id);
        // A key still held keeps the keyboard grabbed by us (the grab became
        // active on the press): let it go, so the key reaches the focus.
        if (impl->conn) {
          xcb_ungrab_keyboard(impl->conn, XCB_CURRENT_TIME);
          xcb_flush(impl->conn);
        }
        return true;
      },
      false);
}

void GlobalShortcuts::register_again(std::uint32_t id) {
  Impl* impl = impl_.get();
  impl->call<bool>(
      [impl, id] {
        auto it = impl->suspended.find(id);
        if (it == impl->suspended.end()) return false;
        const Impl::Grab g = it->second;
        impl->suspended.erase(it);
        return impl->grab_code(id, g.code, g.mods).ok();
      },
      false);
}

void GlobalShortcuts::unregister_all() {
  Impl* impl = impl_.get();
  impl->call<bool>(
      [impl] {
        impl->suspended.clear();
        impl->down.clear();
        std::vector<std::uint32_t> ids;
        for (const auto& [id, g] : impl->grabs) ids.push_back(id);
        for (auto id : ids) impl->ungrab(id);
        return true;
      },
      false);
}

// ---- raw keyboard hook -----------------------------------------------------------

Result<void> run_raw_key_hook(const std::function<void(const RawKeyEvent&)>& on_event,
                              const std::function<void(const std::string& error)>& ready) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    ready("geen X-display");
    return Err{"geen X-display"};
  }
  int opcode = 0, event = 0, error = 0;
  int major = 2, minor = 2;
  if (!XQueryExtension(d, "XInputExtension", &opcode, &event, &error) || XIQueryVersion(d, &major, &minor) != Success) {
    XCloseDisplay(d);
    ready("XInput 2.2 ontbreekt");
    return Err{"XInput 2.2 ontbreekt"};
  }
  const VkTable table(d);
  // Keys sent through XTest come from the XTest devices: that is software.
  std::set<int> xtest;
  auto find_xtest = [&] {
    xtest.clear();
    int n = 0;
    XIDeviceInfo* info = XIQueryDevice(d, XIAllDevices, &n);
    for (int i = 0; i < n; ++i) {
      if (std::string_view(info[i].name).find("XTEST") != std::string_view::npos) xtest.insert(info[i].deviceid);
    }
    if (info) XIFreeDeviceInfo(info);
  };
  find_xtest();
  unsigned char mask_bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(mask_bits, XI_RawKeyPress);
  XISetMask(mask_bits, XI_RawKeyRelease);
  XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof mask_bits), mask_bits};
  unsigned char tree_bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(tree_bits, XI_HierarchyChanged);
  XIEventMask tree{XIAllDevices, static_cast<int>(sizeof tree_bits), tree_bits};
  XIEventMask masks[2] = {mask, tree};
  XISelectEvents(d, DefaultRootWindow(d), masks, 2);
  XSync(d, False);
  ready("");
  const int stop_fd = stop_fd_here();
  while (true) {
    // Quitting ends the hook between events.
    while (stop_fd >= 0 && XPending(d) == 0) {
      pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {stop_fd, POLLIN, 0}};
      ::poll(fds, 2, -1);
      if (stop_requested_here()) {
        XCloseDisplay(d);
        return {};
      }
    }
    XEvent ev;
    XNextEvent(d, &ev);  // Xlib ends the process only on a broken connection
    if (ev.xcookie.type != GenericEvent || ev.xcookie.extension != opcode) continue;
    if (!XGetEventData(d, &ev.xcookie)) continue;
    if (ev.xcookie.evtype == XI_HierarchyChanged) {
      find_xtest();
    } else if (ev.xcookie.evtype == XI_RawKeyPress || ev.xcookie.evtype == XI_RawKeyRelease) {
      const auto* raw = static_cast<const XIRawEvent*>(ev.xcookie.data);
      RawKeyEvent out;
      out.vk = raw->detail >= 0 && raw->detail < 256 ? table.vk_of_code[raw->detail] : 0;
      out.down = ev.xcookie.evtype == XI_RawKeyPress;
      out.injected = xtest.count(raw->sourceid) > 0;
      out.state = sample_display(d, table);
      XFreeEventData(d, &ev.xcookie);
      on_event(out);
      continue;
    }
    XFreeEventData(d, &ev.xcookie);
  }
}

// ---- key sampler ---------------------------------------------------------------

struct KeySampler::Impl {
  Display* d = nullptr;
  std::unique_ptr<VkTable> table;
  ~Impl() {
    if (d) XCloseDisplay(d);
  }
};

Result<std::unique_ptr<KeySampler>> KeySampler::open() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return Err{"geen X-display"};
  std::unique_ptr<KeySampler> s(new KeySampler());
  s->impl_ = std::make_unique<Impl>();
  s->impl_->d = d;
  s->impl_->table = std::make_unique<VkTable>(d);
  return s;
}

KeySampler::~KeySampler() = default;

KeyBits KeySampler::sample() { return sample_display(impl_->d, *impl_->table); }

// ---- injected keys -----------------------------------------------------------

void inject_key_tap(std::uint32_t vk) {
  static std::mutex mu;
  static Display* d = nullptr;
  static bool tried = false;
  const auto syms = keysyms_of_vk(vk);
  if (syms.empty()) return;
  std::lock_guard<std::mutex> g(mu);
  if (!tried) {
    tried = true;
    d = XOpenDisplay(nullptr);
  }
  if (!d) return;
  const KeyCode code = XKeysymToKeycode(d, syms.front());
  if (code == 0) return;
  XTestFakeKeyEvent(d, code, True, 0);
  XTestFakeKeyEvent(d, code, False, 0);
  // Wait until the server has delivered the tap: the caller takes the key
  // back next, and a tap still queued then would come back to us.
  XSync(d, False);
}

}  // namespace vorlek::platform
