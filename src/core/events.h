// Events to the pages. The window layer installs the sink that delivers them;
// until it does (and in tests without windows) events are dropped.
#pragma once

#include <functional>
#include <string>

#include "core/json.h"

namespace vorlek {

enum class EventTarget { main_window = 1, all_windows = 2 };

using EventSink = std::function<void(EventTarget, const std::string& name, const json& payload)>;

void set_event_sink(EventSink sink);

// Sends a named event to the main window. Any thread may call it.
void emit_event(const std::string& name, const json& payload);
// Sends to every window (only "overlay:show" uses it).
void emit_event_all(const std::string& name, const json& payload);

}  // namespace vorlek
