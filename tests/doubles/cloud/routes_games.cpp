// Games: the hub, one game's page with its public clips, and following.
// Seeded as `games` (name -> the game with its `top` and `new` clip lists and
// `followed_by`, the users following it) and `games_hub` ({trending, new}:
// lists of names; steam: [{key, title, items}] as the service sends them).
#include <algorithm>

#include "double.h"
#include "routes.h"

namespace vorlek::cloud_double {
namespace {

// The game as the hub and the page show it, for the asking user.
json game_entry(const json& g, const std::optional<std::string>& me) {
  json out = g;
  out.erase("top");
  out.erase("new");
  out.erase("followed_by");
  const json fans = g.value("followed_by", json::array());
  out["following"] = me && std::find(fans.begin(), fans.end(), *me) != fans.end();
  out["followers"] = g.value("followers", 0) + static_cast<int>(fans.size());
  return out;
}

}  // namespace

void add_games_routes(Double& d) {
  State& st = d.state;

  d.get("/api/games", [&st](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> g(st.mu);
    const auto me = session_user(st, req);
    const json games = st.doc.value("games", json::object());
    const json hub = st.doc.value("games_hub", json::object());
    json out = {{"trending", json::array()}, {"new", json::array()}, {"steam", hub.value("steam", json::array())}};
    for (const char* list : {"trending", "new"}) {
      for (const auto& name : hub.value(list, json::array())) {
        if (name.is_string() && games.contains(name.get<std::string>())) out[list].push_back(game_entry(games[name.get<std::string>()], me));
      }
    }
    reply(res, 200, out);
  });

  d.get("/api/games/([^/]+)", [&st](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> g(st.mu);
    const std::string name = req.matches[1].str();
    const json games = st.doc.value("games", json::object());
    if (!games.contains(name)) return reply_error(res, 404, "Game niet gevonden");
    const json& game = games[name];
    reply(res, 200,
          json{{"game", game_entry(game, session_user(st, req))},
               {"top", game.value("top", json::array())},
               {"new", game.value("new", json::array())}});
  });

  d.post("/api/games/([^/]+)/follow", [&st](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> g(st.mu);
    const auto me = session_user(st, req);
    if (!me) return reply_error(res, 401, "Niet ingelogd");
    const std::string name = req.matches[1].str();
    if (!st.doc["games"].contains(name)) return reply_error(res, 404, "Game niet gevonden");
    const json body = body_json(req);
    const bool on = body.is_object() && body.value("on", false);
    json& fans = st.doc["games"][name]["followed_by"];
    if (!fans.is_array()) fans = json::array();
    const auto at = std::find(fans.begin(), fans.end(), *me);
    if (on && at == fans.end()) fans.push_back(*me);
    if (!on && at != fans.end()) fans.erase(at);
    reply(res, 200, json{{"ok", true}});
  });
}

}  // namespace vorlek::cloud_double
