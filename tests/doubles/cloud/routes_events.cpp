// Stories to watch, quests with rewards and the profile items those rewards
// give. Story entries are posted by the social group into
// extra.social.stories ({id, user, clip, at}); this group lists them per
// poster, deletes them and serves their videos. Quests and items live under
// extra.events:
//   quests: [{id, title, description, progress, goal, reward: {type, css, label, item}}]
//   items:  [{key, kind, name, value}]
//   users:  username -> {claimed: [quest ids], owned: [item keys], current: {kind: key}}
// A quest is done when its progress reaches its goal; claiming it gives the
// reward's item. The items in use are also written into the user's
// `cosmetics` as profiles show them ({bg: {css}, frame: {color}, namecolor:
// {color}}). Story videos play from the clip's address (/v/SLUG unless the
// clip names its own).
#include <algorithm>
#include <ctime>

#include "double.h"
#include "routes.h"

namespace vorlek::cloud_double {

namespace {

constexpr std::int64_t kStoryLife = 24 * 3600;

json& events(State& st) {
  json& e = st.doc["extra"]["events"];
  if (!e.is_object()) e = json::object();
  return e;
}

json& user_events(State& st, const std::string& name) {
  json& u = events(st)["users"][name];
  if (!u.is_object()) u = json::object();
  for (const char* key : {"claimed", "owned"})
    if (!u[key].is_array()) u[key] = json::array();
  if (!u["current"].is_object()) u["current"] = json::object();
  return u;
}

bool contains(const json& list, const json& v) { return std::find(list.begin(), list.end(), v) != list.end(); }

const json* find_item(State& st, const std::string& key) {
  const json& items = events(st)["items"];
  if (!items.is_array()) return nullptr;
  for (const auto& it : items)
    if (it.value("key", "") == key) return &it;
  return nullptr;
}

json* find_quest(State& st, const std::string& id) {
  json& quests = events(st)["quests"];
  if (!quests.is_array()) return nullptr;
  for (auto& q : quests)
    if (q.contains("id") && (q["id"].is_string() ? q["id"].get<std::string>() : q["id"].dump()) == id) return &q;
  return nullptr;
}

const json* find_clip(State& st, const json& slug) {
  const json& clips = st.doc["clips"];
  if (!clips.is_array()) return nullptr;
  for (const auto& c : clips)
    if (c.value("slug", json()) == slug) return &c;
  return nullptr;
}

// The poster's ring: the colour of the frame the poster's profile shows.
json frame_of(State& st, const std::string& name) {
  const json u = st.doc["users"].value(name, json::object());
  const json frame = u.value("cosmetics", json::object()).value("frame", json::object());
  return frame.contains("color") ? json{{"color", frame["color"]}} : json();
}

}  // namespace

void add_events_routes(Double& d) {
  State& st = d.state;

  // One group per poster in the order of their first live entry; entries
  // older than a day and entries whose clip is gone are left out.
  d.get("/api/stories", [&st](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> g(st.mu);
    const auto me = session_user(st, req);
    const std::int64_t now = std::time(nullptr);
    json groups = json::array();
    const json& social = st.doc["extra"]["social"];
    const json stories = social.is_object() ? social.value("stories", json::array()) : json::array();
    for (const auto& e : stories) {
      if (e.value("at", now) < now - kStoryLife) continue;
      const json* clip = find_clip(st, e.value("clip", json()));
      if (!clip) continue;
      const std::string user = e.value("user", "");
      auto at = std::find_if(groups.begin(), groups.end(), [&](const json& g) { return g["username"] == user; });
      if (at == groups.end()) {
        const json u = st.doc["users"].value(user, json::object());
        groups.push_back({{"username", user},
                          {"avatar_url", u.value("avatar_url", json())},
                          {"mine", me && *me == user},
                          {"frame", frame_of(st, user)},
                          {"items", json::array()}});
        at = groups.end() - 1;
      }
      const json shown = public_clip(st, *clip, me, Double::base_url(req));
      (*at)["items"].push_back({{"id", e.value("id", json())},
                                {"clip",
                                 {{"slug", shown.value("slug", "")},
                                  {"title", shown.value("title", "")},
                                  {"video_url", shown["video_url"]},
                                  {"created_at", shown.value("created_at", json(now))}}}});
    }
    reply(res, 200, json{{"stories", groups}});
  });

  d.post("/api/stories/([^/]+)/delete", [&st](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> g(st.mu);
    const auto me = session_user(st, req);
    if (!me) return reply_error(res, 401, "Niet ingelogd");
    json& list = st.doc["extra"]["social"]["stories"];
    if (!list.is_array()) return reply_error(res, 404, "Story niet gevonden");
    auto at = std::find_if(list.begin(), list.end(), [&](const json& e) {
      return e.contains("id") && e["id"].dump() == req.matches[1].str();
    });
    if (at == list.end()) return reply_error(res, 404, "Story niet gevonden");
    if (at->value("user", "") != *me) return reply_error(res, 403, "Dit is niet jouw story");
    list.erase(at);
    reply(res, 200, json{{"ok", true}});
  });

  d.get("/api/quests", [&st](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> g(st.mu);
    const auto me = session_user(st, req);
    if (!me) return reply_error(res, 401, "Niet ingelogd");
    const json& mine = user_events(st, *me);
    json quests = json::array();
    for (const auto& q : events(st).value("quests", json::array())) {
      const json reward = q.value("reward", json::object());
      quests.push_back({{"id", q.value("id", json())},
                        {"title", q.value("title", "")},
                        {"description", q.value("description", "")},
                        {"progress", q.value("progress", 0)},
                        {"goal", q.value("goal", 1)},
                        {"done", q.value("progress", 0) >= q.value("goal", 1)},
                        {"claimed", contains(mine["claimed"], q.value("id", json()))},
                        {"reward",
                         {{"type", reward.value("type", "badge")},
                          {"css", reward.value("css", "")},
                          {"label", reward.value("label", "")}}}});
    }
    json items = json::array();
    for (const auto& it : events(st).value("items", json::array())) {
      json out = it;
      out["owned"] = contains(mine["owned"], it.value("key", json()));
      items.push_back(out);
    }
    json current = json::object();
    for (const auto& [kind, key] : mine["current"].items()) current[kind] = {{"key", key}};
    reply(res, 200, json{{"quests", quests}, {"current", current}, {"items", items}});
  });

  d.post("/api/quests/([^/]+)/claim", [&st](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> g(st.mu);
    const auto me = session_user(st, req);
    if (!me) return reply_error(res, 401, "Niet ingelogd");
    const json* q = find_quest(st, req.matches[1].str());
    if (!q) return reply_error(res, 404, "Quest niet gevonden");
    json& mine = user_events(st, *me);
    if (q->value("progress", 0) < q->value("goal", 1)) return reply_error(res, 400, "Deze quest is nog niet klaar");
    if (contains(mine["claimed"], (*q)["id"])) return reply_error(res, 400, "Beloning al opgehaald");
    mine["claimed"].push_back((*q)["id"]);
    const std::string item = q->value("reward", json::object()).value("item", "");
    if (!item.empty() && !contains(mine["owned"], item)) mine["owned"].push_back(item);
    reply(res, 200, json{{"ok", true}});
  });

  // {kind: key} puts an owned item in use; {kind: ""} switches the kind off.
  d.post("/api/me/cosmetics", [&st](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> g(st.mu);
    const auto me = session_user(st, req);
    if (!me) return reply_error(res, 401, "Niet ingelogd");
    const json body = body_json(req);
    if (!body.is_object() || body.size() != 1) return reply_error(res, 400, "Kies één item");
    const std::string kind = body.begin().key();
    const json key = body.begin().value();
    if ((kind != "bg" && kind != "frame" && kind != "namecolor") || !key.is_string())
      return reply_error(res, 400, "Onbekende soort");
    json& mine = user_events(st, *me);
    json& shown = st.doc["users"][*me]["cosmetics"];
    if (!shown.is_object()) shown = json::object();
    if (key == "") {
      mine["current"].erase(kind);
      shown.erase(kind);
    } else {
      const json* item = find_item(st, key.get<std::string>());
      if (!item || item->value("kind", "") != kind) return reply_error(res, 404, "Item niet gevonden");
      if (!contains(mine["owned"], key)) return reply_error(res, 403, "Dit item heb je nog niet");
      mine["current"][kind] = key;
      shown[kind] = {{kind == "bg" ? "css" : "color", item->value("value", "")}};
    }
    reply(res, 200, json{{"ok", true}});
  });
}

}  // namespace vorlek::cloud_double
