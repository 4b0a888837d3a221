// The cloud notification poll: new notifications since the last one seen go
// to the pages ("notif:update"), and up to three of them to the desktop.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/json.h"

namespace vorlek {

struct AppCtx;

// The reply's `unread` as a whole number; 0 for anything else.
std::int64_t notif_unread_count(const json& reply);

// The bodies of the desktop notifications for the new items of a poll: none
// on the first poll or when `win_notifs` is false; else the items in order
// with a budget of three, where a read item uses none and an item in a quiet
// period uses one but shows nothing.
std::vector<std::string> desktop_notification_texts(const json& fresh, bool first_poll, const json& win_notifs,
                                                    bool quiet);

// One poll: nothing while signed out or when the request fails; else the
// event "notif:update" {unread, items: the new ones} and, except on the
// first poll after start or sign-in, desktop notifications for up to three
// new unread items unless `winNotifs` is false (none in a quiet period).
void poll_notifications(AppCtx& ctx);

}  // namespace vorlek
