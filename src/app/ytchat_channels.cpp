// "chat:youtube" (reference): starts the YouTube chat reader for that
// channel, or stops it with an empty reference; answers at once.
#include "app/online_channels.h"
#include "core/ctx.h"
#include "core/dispatch.h"
#include "core/events.h"
#include "core/ipc.h"
#include "online/ytchat.h"

namespace vorlek {

void register_ytchat_channels(ChannelTable& t) {
  t.add("chat:youtube", [](AppCtx& ctx, const json& args) -> Result<json> {
    const json ref = ipc_arg_value(args, 0);
    spawn_chat_reader(ref.is_string() ? ref.get<std::string>() : std::string(),
                      youtube_chat_world(ctx.store, [](const std::string& name, const json& payload) {
                        emit_event(name, payload);
                      }));
    return json();
  });
}

}  // namespace vorlek
