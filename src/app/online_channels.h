// The page channels of the online services, one registration per concern
// (each in its own file): account, cloud, administration and notifications;
// sharing to video sites; Discord; updates; the YouTube chat reader.
#pragma once

namespace vorlek {

class ChannelTable;

void register_online_channels(ChannelTable& table);
void register_share_channels(ChannelTable& table);
void register_discord_channels(ChannelTable& table);
void register_update_channels(ChannelTable& table);
void register_ytchat_channels(ChannelTable& table);

}  // namespace vorlek
