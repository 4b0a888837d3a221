// The route groups of the cloud double, one source file each. To add a
// group: write routes_NAME.cpp with add_NAME_routes, declare it here and put
// it into kRouteGroups.
#pragma once

#include "double.h"

namespace vorlek::cloud_double {

void add_account_routes(Double& d);
void add_clips_routes(Double& d);
void add_config_routes(Double& d);
void add_admin_routes(Double& d);
void add_notif_routes(Double& d);
void add_kick_routes(Double& d);
void add_discord_routes(Double& d);
void add_upload_routes(Double& d);
void add_update_routes(Double& d);
void add_social_routes(Double& d);
void add_games_routes(Double& d);
void add_chat_routes(Double& d);
void add_discover_routes(Double& d);
void add_home_routes(Double& d);

inline constexpr void (*kRouteGroups[])(Double&) = {
    add_account_routes, add_clips_routes, add_config_routes,  add_admin_routes,
    add_notif_routes,   add_kick_routes,  add_discord_routes, add_upload_routes,
    add_update_routes,  add_social_routes, add_games_routes, add_discover_routes,
    add_home_routes,    add_chat_routes,
};

}  // namespace vorlek::cloud_double
