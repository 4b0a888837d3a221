// The page channels of the clip library ("lib:list", "lib:update", the
// folder channels, ...). Each handler takes the library from AppCtx.
#pragma once

#include <functional>
#include <string>

#include "core/dispatch.h"
#include "core/json.h"

namespace vorlek {

void register_library_channels(ChannelTable& table);

// A list of clip ids from a channel argument: the string elements of an
// array, a single string as a list of one, anything else none.
std::vector<std::string> clip_id_list(const json& value);

}  // namespace vorlek
