// The page channels of the clip library ("lib:list", "lib:update", the
// folder channels, ...). Each handler takes the library from AppCtx.
#pragma once

#include <functional>
#include <string>

#include "core/dispatch.h"
#include "core/json.h"

namespace vorlek {

void register_library_channels(ChannelTable& table);

// The toast that "lib:drag" shows (title, sub text, kind). Set-up points it
// at the program's toast function; while it is empty no toast is shown.
using LibraryToast = std::function<void(const std::string&, const std::string&, const std::string&)>;
void set_library_toast(LibraryToast toast);

// A list of clip ids from a channel argument: the string elements of an
// array, a single string as a list of one, anything else none.
std::vector<std::string> clip_id_list(const json& value);

}  // namespace vorlek
