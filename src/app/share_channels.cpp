// Sharing a clip to a video site. Not built yet: the call says so.
#include "app/online_channels.h"
#include "core/dispatch.h"

namespace vorlek {

void register_share_channels(ChannelTable& t) {
  t.add("share:upload", [](AppCtx&, const json&) -> Result<json> {
    return Err{"Delen naar YouTube of TikTok kan nog niet in deze versie."};
  });
}

}  // namespace vorlek
