// Toasts: short notices shown on the main page ("toast") and, when the
// setting `overlay` is on, in the overlay window over games ("overlay:show"),
// which is hidden again 2.8 s after the last toast shown in it.
#pragma once

#include <cstdint>
#include <string>

namespace vorlek {

// Any thread. Warnings and errors (kind exactly "warn" or "err") are dropped
// during a quiet period of the session watch.
void show_toast(const std::string& title, const std::string& sub, const std::string& kind);

// Body of the one-shot hide thread: after 2.8 s hides the overlay unless a
// newer toast raised the generation since.
void hide_overlay_later(std::uint64_t generation);

// Lets emit_event reach the windows: "main" for emit_event, every window for
// emit_event_all. Set-up installs it once.
void install_window_event_sink();

}  // namespace vorlek
