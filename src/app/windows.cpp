/*
 * Creates the main and overlay windows with fixed sizes and flags, shows the main one on request
 * from any thread, and registers the window-button channels. Each of those channels posts its work
 * to the main loop.
 */
#include "app/windows.h"

#include "core/ctx.h"
#include "core/dispatch.h"
#include "core/log.h"
#include "platform/shell.h"

namespace vorlek {

void create_main_window(bool visible) {
  platform::WindowOptions o;
  o.label = kMainWindow;
  o.page = "renderer/index.html";
  o.title = "Vorlek";
  // Opens at 1320 by 820 and cannot be shrunk below 980 by 620.
  o.width = 1320;
  o.height = 820;
  o.min_width = 980;
  o.min_height = 620;
  o.visible = visible;
  o.decorated = false;
  o.background_rgba = 0x0a0a0dff;
  Result<void> made = platform::create_window(o);
  if (!made) log_warn("Hoofdvenster maken mislukt: {}", made.error());
}

void show_main_window() {
  if (!platform::window_exists(kMainWindow)) {
    // A destroyed or never-built window is made from scratch and already visible, while an
    // existing one is presented.
    create_main_window(true);
    return;
  }
  platform::window_present(kMainWindow);
}

void post_show_main_window() {
  if (!try_app_ctx()) return;
  platform::run_on_main([] { show_main_window(); });
}

void create_overlay_window() {
  platform::WindowOptions o;
  o.label = kOverlayWindow;
  o.page = "renderer/overlay.html";
  o.title = "Vorlek overlay";
  o.width = 340;
  o.height = 66;
  if (auto area = platform::primary_work_area()) {
    // 356 is the 340 width plus a 16 margin: on a work area at x 0 that is 1920 wide, the overlay
    // sits at x 1564, 20 below the top.
    o.position = std::make_pair(area->x + area->width - 356, area->y + 20);
  } else {
    o.position = std::make_pair(1500, 20);
  }
  o.visible = false;
  o.decorated = false;
  o.resizable = false;
  o.transparent = true;
  o.always_on_top = true;
  o.focusable = false;
  o.skip_taskbar = true;
  // Clicks pass through the overlay, and focus stays with the game.
  o.ignore_mouse = true;
  o.shares_process_with = kMainWindow;
  Result<void> made = platform::create_window(o);
  if (!made) log_warn("Overlay maken mislukt: {}", made.error());
}

void register_window_channels(ChannelTable& table) {
  table.add("win:min", [](AppCtx&, const json&) -> Result<json> {
    platform::run_on_main([] { platform::window_minimize(kMainWindow); });
    return json();
  });
  table.add("win:max", [](AppCtx&, const json&) -> Result<json> {
    platform::run_on_main([] { platform::window_toggle_maximize(kMainWindow); });
    return json();
  });
  // Destroys the window; the program lives on and a later show makes a new one.
  table.add("win:close", [](AppCtx&, const json&) -> Result<json> {
    platform::run_on_main([] { platform::window_destroy(kMainWindow); });
    return json();
  });
}

}  // namespace vorlek
