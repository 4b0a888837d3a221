// The home page's mix: extra.home as seeded (games, contests, me, people),
// with `top` — unless seeded — the most liked public clips in the form the
// feed gives them.
#include <algorithm>
#include <vector>

#include "double.h"
#include "routes.h"

namespace vorlek::cloud_double {

void add_home_routes(Double& d) {
  State& st = d.state;

  d.get("/api/home", [&st](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> g(st.mu);
    json home = st.doc["extra"].value("home", json::object());
    if (!home.contains("top")) {
      std::vector<json> top;
      for (const auto& c : st.doc["clips"]) {
        const json privacy = c.value("privacy", json(nullptr));
        if (privacy.is_null() || privacy == "public") top.push_back(c);
      }
      std::stable_sort(top.begin(), top.end(), [](const json& a, const json& b) { return a.value("likes", 0) > b.value("likes", 0); });
      if (top.size() > 12) top.resize(12);
      const auto me = session_user(st, req);
      json out = json::array();
      for (const auto& c : top) out.push_back(public_clip(st, c, me, Double::base_url(req)));
      home["top"] = out;
    }
    reply(res, 200, home);
  });
}

}  // namespace vorlek::cloud_double
