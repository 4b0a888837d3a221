// The settings page's Discord line: the worker's status word with its
// explanation, and the retry button.
#include "app/discord_hooks.h"
#include "core/ctx.h"
#include "core/dispatch.h"
#include "online/discord.h"

namespace vorlek {

void register_discord_channels(ChannelTable& table) {
  table.add("discord:status", [](AppCtx& ctx, const json&) -> Result<json> {
    return discord_status_answer(ctx.discord ? ctx.discord->status() : std::string("start"));
  });
  table.add("discord:retry", [](AppCtx& ctx, const json&) -> Result<json> {
    if (ctx.discord) discord_reconnect(*ctx.discord);
    update_discord_presence(ctx);
    return json();
  });
}

}  // namespace vorlek
