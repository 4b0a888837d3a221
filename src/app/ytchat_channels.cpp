// The YouTube chat reader's channel. Not built yet: the call says so.
#include "app/online_channels.h"
#include "core/dispatch.h"

namespace vorlek {

void register_ytchat_channels(ChannelTable& t) {
  t.add("chat:youtube", [](AppCtx&, const json&) -> Result<json> {
    return Err{"De YouTube-chat kan nog niet in deze versie worden gelezen."};
  });
}

}  // namespace vorlek
