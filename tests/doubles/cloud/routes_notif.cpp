// Notifications of the signed-in user (one shared list in the state).
#include "double.h"
#include "routes.h"

namespace vorlek::cloud_double {

void add_notif_routes(Double& d) {
  State& st = d.state;

  // The items with an id above `since`, and the count of unread ones.
  d.get("/api/notifications", [&st](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> g(st.mu);
    if (!session_user(st, req)) return reply_error(res, 401, "Niet ingelogd");
    long long since = 0;
    try {
      since = std::stoll(req.get_param_value("since"));
    } catch (...) {
      since = 0;
    }
    json items = json::array();
    int unread = 0;
    for (const auto& n : st.doc["notifications"]) {
      if (!n.value("read", false)) ++unread;
      if (n.value("id", 0LL) > since) items.push_back(n);
    }
    reply(res, 200, json{{"items", items}, {"unread", unread}});
  });

  d.post("/api/notifications/read", [&st](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> g(st.mu);
    if (!session_user(st, req)) return reply_error(res, 401, "Niet ingelogd");
    for (auto& n : st.doc["notifications"]) n["read"] = true;
    reply(res, 200, json{{"ok", true}});
  });
}

}  // namespace vorlek::cloud_double
