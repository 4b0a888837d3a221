// The recorder's page channels: rec:start, rec:stop, rec:status, rec:restart,
// rec:toggleRecord, rec:screenshot, settings:testCam and settings:encoders.
#pragma once

#include "core/dispatch.h"

namespace vorlek {

void register_recorder_channels(ChannelTable& table);

}  // namespace vorlek
