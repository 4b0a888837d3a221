// The Kick channel lookup the chat reader makes: the channel's chat room.
#include "double.h"
#include "routes.h"

namespace vorlek::cloud_double {

void add_kick_routes(Double& d) {
  State& st = d.state;
  // kick.<slug> is the whole reply, e.g. {"chatroom": 4711}.
  d.get("/api/kick/([^/]+)", [&st](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> g(st.mu);
    const json& kick = st.doc["kick"];
    auto it = kick.find(req.matches[1].str());
    if (it == kick.end()) return reply_error(res, 404, "Kanaal niet gevonden");
    reply(res, 200, *it);
  });
}

}  // namespace vorlek::cloud_double
