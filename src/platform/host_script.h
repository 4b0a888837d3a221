// The page interface injected at document start into the top frame of our
// own pages: window.__VORLEK_HOST__ with invoke, listen (confirmed by a round
// trip, answers an unlisten function), convertFileSrc, minimize,
// toggleMaximize and startDrag; plus the drag regions (elements marked
// data-drag-region) and the entry the program delivers events through.
#pragma once

#include <string>

namespace vorlek::platform {

// The script for a view; `media_base_url` is what convertFileSrc prepends.
std::string host_script(const std::string& media_base_url);

// The script that hands one event to the page's listeners. `payload_json`
// must be a serialised JSON value.
std::string event_script(const std::string& name, const std::string& payload_json);

// Name of the script message handler (window.webkit.messageHandlers.<name>).
inline constexpr const char* kHostMessageHandler = "vorlek";

}  // namespace vorlek::platform
