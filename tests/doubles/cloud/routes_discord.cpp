// The service's Discord bot: the servers it is in and posting a clip there.
#include "double.h"
#include "routes.h"

namespace vorlek::cloud_double {

void add_discord_routes(Double& d) {
  State& st = d.state;
  // extra.discord is the reply ({enabled, servers: [{id, name, channel, ready}], add_url}).
  d.get("/api/discord/servers", [&st](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> g(st.mu);
    if (!session_user(st, req)) return reply_error(res, 401, "Niet ingelogd");
    reply(res, 200, st.doc["extra"].value("discord", json{{"enabled", false}, {"servers", json::array()}}));
  });
  d.post("/api/discord/share", [&st](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> g(st.mu);
    if (!session_user(st, req)) return reply_error(res, 401, "Niet ingelogd");
    const json body = body_json(req);
    if (!body.is_object() || !body.contains("server") || !body.contains("clip"))
      return reply_error(res, 400, "Server en clip zijn verplicht");
    st.doc["extra"]["discord_posts"].push_back(body);
    reply(res, 200, json{{"ok", true}});
  });
}

}  // namespace vorlek::cloud_double
