// Toasts: short notices shown on the main page ("toast") and, when the
// setting `overlay` is on, in the overlay window over games. Any area may
// show one; the window layer installs the overlay part.
#pragma once

#include <functional>
#include <string>

#include "core/json.h"

namespace vorlek {

// Any thread. Warnings and errors (kind exactly "warn" or "err") are dropped
// during a quiet period of the session watch.
void show_toast(const std::string& title, const std::string& sub, const std::string& kind);

// What a toast does in the overlay window; gets the payload {title, sub,
// kind}. Set-up installs it; until then a toast is only the "toast" event.
using ToastOverlay = std::function<void(const json& payload)>;
void set_toast_overlay(ToastOverlay overlay);

}  // namespace vorlek
