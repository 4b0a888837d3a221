// The page channels of the clip tools: previews, export, GIF, montage,
// import, subtitles and the effect assets. Their names keep the "lib:" the
// pages call them by. Each handler takes the library from AppCtx.
#pragma once

#include "core/dispatch.h"

namespace vorlek {

void register_edit_channels(ChannelTable& table);

}  // namespace vorlek
