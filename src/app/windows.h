// The program's two windows: "main" (the main page; the user may close it at
// any time and the program lives on) and "overlay" (the toasts over games).
#pragma once

namespace vorlek {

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

}  // namespace vorlek
