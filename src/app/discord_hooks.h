// Discord presence in the program: the worker started with the context, the
// presence rebuilt from the recorder, the last clip, the game and the account
// whenever one of them may have changed, and the two page channels.
#pragma once

#include <memory>
#include <string>

#include "online/discord_presence.h"

namespace vorlek {

struct AppCtx;
class ChannelTable;
class SettingsStore;

// The cloud service's base address without a trailing "/".
std::string presence_server_url(const SettingsStore& store);

// What the presence is built from, read from the context's owners now.
PresenceInputs presence_inputs(AppCtx& ctx);

// Rebuilds the presence and hands it to the worker; never fails.
void update_discord_presence(AppCtx& ctx);

// Context build: starts the worker, fills the core's Discord actions, hands
// over the stored application id and has every saved clip refresh the
// presence (at once, and when its just-clipped minute is over).
void install_discord(const std::shared_ptr<AppCtx>& ctx);

// "discord:status" and "discord:retry".
void register_discord_channels(ChannelTable& table);

}  // namespace vorlek
