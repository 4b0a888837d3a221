/*
 * Polls the cloud for notifications newer than the highest id seen, reports them to the pages and
 * shows a few on the desktop. The shared NotifState holds last_id and the first-poll flag under
 * notif_mu. That lock is held only to read and to merge, never during the request.
 */
#include "online/notifications.h"

#include <limits>
#include <mutex>
#include <vector>

#include "core/ctx.h"
#include "core/events.h"
#include "core/session_state.h"
#include "core/store.h"
#include "online/api.h"
#include "platform/notify.h"

namespace vorlek {
namespace {

constexpr int kDesktopBudget = 3;

// A whole number that fits 64 bits; 0 for a missing id, a fraction or any other value.
std::int64_t whole_i64(const json& v) {
  // Example: 7 gives 7, while 2^63 stored unsigned gives 0, and 7.0 or "7" also give 0.
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return 0;
    return v.get<std::int64_t>();
  }
  return 0;
}

}  // namespace

std::vector<std::string> desktop_notification_texts(const json& fresh, bool first_poll, const json& win_notifs,
                                                    bool quiet) {
  std::vector<std::string> out;
  // What was waiting at start or sign-in reaches the pages, not the desktop.
  if (first_poll || (win_notifs.is_boolean() && !win_notifs.get<bool>())) return out;
  // The budget counts unread items, not shown ones: with quiet set, the first three unread items
  // use it up silently and the loop ends.
  int budget = kDesktopBudget;
  for (const json& item : fresh) {
    if (budget == 0) break;
    // Only a read flag that is exactly true skips an item; a missing or non-boolean flag counts as
    // unread.
    if (item.is_object() && item.contains("read") && item["read"].is_boolean() && item["read"].get<bool>()) continue;
    --budget;
    if (quiet) continue;
    // An item without text still yields one entry, with an empty body.
    out.push_back(item.is_object() && item.contains("text") && item["text"].is_string() ? item["text"].get<std::string>()
                                                                                       : std::string());
  }
  return out;
}

std::int64_t notif_unread_count(const json& reply) {
  if (!reply.is_object()) return 0;
  auto it = reply.find("unread");
  return it == reply.end() ? 0 : whole_i64(*it);
}

void poll_notifications(AppCtx& ctx) {
  // With no store, no account or no token there is no request and no event.
  if (!ctx.store || !ctx.account || ctx.account->token().empty()) return;
  std::int64_t last_id = 0;
  {
    std::lock_guard<std::mutex> g(ctx.notif_mu);
    last_id = ctx.notif_state.last_id;
  }
  Result<json> reply =
      api_request(*ctx.account, "GET", "/api/notifications?since=" + std::to_string(last_id), ApiBody::none(), true);
  if (!reply) return;

  json fresh = json::array();
  std::int64_t highest = last_id;
  if (reply->is_object() && reply->contains("items") && (*reply)["items"].is_array()) {
    for (const json& item : (*reply)["items"]) {
      const std::int64_t id = item.is_object() && item.contains("id") ? whole_i64(item["id"]) : 0;
      // Example: last_id 5 with ids 4, 6 and 9 gives fresh 6 and 9 and highest 9. An item without
      // a whole id counts as 0 and is dropped whenever last_id is 0 or more.
      if (id <= last_id) continue;
      fresh.push_back(item);
      if (id > highest) highest = id;
    }
  }
  bool first = false;
  {
    std::lock_guard<std::mutex> g(ctx.notif_mu);
    // last_id is only raised, so a slower poll that read an older value cannot move it back. first
    // is read and cleared in one locked step, so only one poll is the first.
    if (highest > ctx.notif_state.last_id) ctx.notif_state.last_id = highest;
    first = ctx.notif_state.first;
    ctx.notif_state.first = false;
  }
  emit_event("notif:update", {{"items", fresh}, {"unread", notif_unread_count(*reply)}});
  for (const std::string& text : desktop_notification_texts(fresh, first, ctx.store->get("winNotifs"), false)) {
    // Asked per item: a quiet period can begin while they are shown.
    if (!is_quiet_period()) platform::show_notification("Vorlek", text);
  }
}

}  // namespace vorlek
