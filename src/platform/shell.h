// The window framework layer: the GTK main loop, one GtkWindow with a
// WebKitWebView per label ("main", "overlay"), the embedded pages served from
// app://localhost/, the injected page interface window.__VORLEK_HOST__, the
// invoke path with its answer, and event delivery to the pages.
//
// Threads: every function here that touches a window must run on the main
// (GTK) thread unless it says "any thread". Other threads use run_on_main.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"

namespace vorlek::platform {

// Initialises GTK (and names the program for the window manager). False when
// no display can be opened.
bool shell_init();

// Queues `fn` onto the main loop (always later, never inline). Any thread.
// Returns false when the main loop has already ended.
bool run_on_main(std::function<void()> fn);

// Runs the main loop; returns only after request_exit, with its code.
int run_main_loop();
// Ends the main loop with `code`. Any thread.
void request_exit(int code);

// The answer to one invoke: a value resolves the page's promise, an error
// text rejects it with that text. Call it exactly once, from any thread.
using InvokeResponder = std::function<void(Result<json>)>;
// The program's invoke handler, run on the main thread for each invoke of an
// own page. Returns false when it does not know `command`; the layer then
// rejects the call itself.
using InvokeHandler = std::function<bool(const std::string& command, const json& payload, InvokeResponder respond)>;
void set_invoke_handler(InvokeHandler handler);

// What convertFileSrc puts before a percent-encoded path
// ("http://127.0.0.1:PORT/<secret>/"). Takes effect for views made later.
void set_media_base_url(std::string base_url);

// The content security policy sent with every page (HTML) from app://, asked
// for each page load on the main thread. Without one no policy is sent.
void set_page_policy(std::function<std::string()> policy);

struct WindowOptions {
  std::string label;
  std::string page;   // inside the embedded assets: "renderer/index.html"
  std::string title;
  int width = 800;    // inner size, logical pixels
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  std::optional<std::pair<int, int>> position;  // logical; window manager's choice when absent
  bool visible = true;
  bool decorated = true;
  bool resizable = true;
  bool transparent = false;      // window and page background see-through
  bool always_on_top = false;
  bool focusable = true;         // false: never takes the keyboard focus
  bool skip_taskbar = false;
  bool ignore_mouse = false;     // clicks pass through to the windows below
  std::uint32_t background_rgba = 0xffffffff;  // 0xRRGGBBAA, unless transparent
  // Label of a window whose page process this page shares (no process of its
  // own to start); its own process when that window does not exist.
  std::string shares_process_with;
};

// Builds a window with its view and starts loading its page. The error text
// is for the log.
Result<void> create_window(const WindowOptions& options);
bool window_exists(const std::string& label);
// Un-minimise, show, focus; each step is tried even when another fails.
void window_present(const std::string& label);
void window_minimize(const std::string& label);
void window_toggle_maximize(const std::string& label);
void window_close(const std::string& label);
// Destroys the window at once (no close request that could be refused).
void window_destroy(const std::string& label);
void window_hide(const std::string& label);
// Shows the window without activating it, above other windows, its shape cut
// to a rectangle with round corners of `corner_radius` logical pixels.
void window_show_no_activate(const std::string& label, int corner_radius);
// Runs a script in the window's page; its result and errors are ignored.
void window_run_script(const std::string& label, const std::string& script);
// Runs a script in the window's page and hands `done` its value as JSON text,
// or the error (a script that does not parse, a missing window), on the main
// thread.
void window_run_script(const std::string& label, const std::string& script,
                       std::function<void(Result<std::string>)> done);

// Delivers an event to the pages: the window with `label`, or every window
// when `label` is empty. Any thread; the delivery happens on the main loop.
void deliver_event(const std::string& label, const std::string& name, const json& payload);

// Work area of the primary monitor in logical pixels.
struct WorkArea {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};
std::optional<WorkArea> primary_work_area();

// The default icon of every window, from PNG bytes. False when they do not
// decode.
bool set_default_window_icon(const std::string& png_bytes);

}  // namespace vorlek::platform
