// The upload channels "cloud:upload" and "share:upload".
#pragma once

#include "core/dispatch.h"

namespace vorlek {

void register_share_channels(ChannelTable& table);

}  // namespace vorlek
