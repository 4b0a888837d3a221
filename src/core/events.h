// Events to the pages. The window layer installs the sink that delivers them;
// until it does (and in tests without windows) events are dropped.
#pragma once

#include <functional>
#include <string>

#include "core/json.h"

namespace vorlek {

enum class EventTarget { all_windows = 1, overlay_window = 2 };

using EventSink = std::function<void(EventTarget, const std::string& name, const json& payload)>;

void set_event_sink(EventSink sink);

// Sends a named event to every window. Any thread may call it.
void emit_event(const std::string& name, const json& payload);
// Sends to the overlay window alone (only "overlay:show" uses it).
void emit_overlay_event(const std::string& name, const json& payload);

}  // namespace vorlek
