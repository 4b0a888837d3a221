// The channels of the YouTube chat reader and of the updater.
#pragma once

namespace vorlek {

class ChannelTable;

// "chat:youtube".
void register_ytchat_channels(ChannelTable& table);
// "upd:check", "upd:status", "upd:install".
void register_update_channels(ChannelTable& table);

}  // namespace vorlek
