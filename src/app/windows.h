// The program's two windows: "main" (the main page; the user may close it at
// any time and the program lives on) and "overlay" (the toasts over games).
#pragma once

namespace vorlek {

class ChannelTable;

inline constexpr const char* kMainWindow = "main";
inline constexpr const char* kOverlayWindow = "overlay";

// Builds the main window, shown or hidden. A failure is logged
// ("Hoofdvenster maken mislukt: …"); a later show tries again. Main thread.
void create_main_window(bool visible);
// Un-minimises, shows and focuses the main window, creating it when it does
// not exist. Main thread.
void show_main_window();
// Queues show_main_window onto the main loop; does nothing before set-up has
// published the context. Any thread.
void post_show_main_window();

// Builds the hidden overlay window near the top right of the primary
// monitor's work area. A failure is logged ("Overlay maken mislukt: …") and
// the program goes on without it. Main thread.
void create_overlay_window();

// "win:min", "win:max", "win:close": the main page's window buttons. Each acts
// on the main window on the main loop, does nothing without one, and answers
// null at once.
void register_window_channels(ChannelTable& table);

}  // namespace vorlek
