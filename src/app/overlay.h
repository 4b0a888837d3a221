// The overlay window's part of a toast ("overlay:show"): shown over games
// when the setting `overlay` is on, hidden again 2.8 s after the last toast
// shown in it.
#pragma once

#include <cstdint>
#include <string>

namespace vorlek {

// Body of the one-shot hide thread: after 2.8 s hides the overlay unless a
// newer toast raised the generation since.
void hide_overlay_later(std::uint64_t generation);

// Lets emit_event reach every window (and emit_overlay_event the overlay
// alone) and toasts the overlay. Set-up installs it once.
void install_window_event_sink();

}  // namespace vorlek
