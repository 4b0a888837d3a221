// Uploaded clips and the people around them: the user's own clips, likes
// and views, following and the library's remote lists. The feed, search and
// profiles are in routes_discover.cpp, the home page's mix in routes_home.cpp.
#include <algorithm>

#include "double.h"
#include "routes.h"

namespace vorlek::cloud_double {

namespace {

// Owner-only changes to a clip: 401 signed out, 404 unknown, 403 not yours.
json* own_clip(State& st, const httplib::Request& req, httplib::Response& res) {
  // The checks run in this order, so a signed-out caller gets 401 even for an unknown slug.
  auto name = session_user(st, req);
  if (!name) {
    reply_error(res, 401, "Niet ingelogd");
    return nullptr;
  }
  json* clip = find_clip(st, req.matches[1].str());
  if (!clip) {
    reply_error(res, 404, "Clip niet gevonden");
    return nullptr;
  }
  if (clip->value("user", "") != *name) {
    reply_error(res, 403, "Dit is niet jouw clip");
    return nullptr;
  }
  return clip;
}

}  // namespace

// Each handler captures st by reference, so the State must outlive the registered routes.
void add_clips_routes(Double& d) {
  State& st = d.state;

  // Added before /api/clips/([^/]+), which would also match mine; cpp-httplib tries handlers in
  // the order they were added.
  d.get("/api/clips/mine", [&st](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> g(st.mu);
    auto name = session_user(st, req);
    if (!name) return reply_error(res, 401, "Niet ingelogd");
    // Newest first; the storage in use is the sum of the clips' sizes, the
    // quota the user's own (seeded) or 2 GiB.
    json mine = json::array();
    std::uint64_t usage = 0;
    for (const auto& c : st.doc["clips"]) {
      if (c.value("user", "") != *name) continue;
      // Inserting each match at the front reverses the stored order.
      mine.insert(mine.begin(), c);
      const json size = c.value("size", json(0));
      // Only sizes held as unsigned integers are added; a missing size counts as 0, and other
      // kinds add nothing.
      if (size.is_number_unsigned()) usage += size.get<std::uint64_t>();
    }
    const json& user = st.doc["users"][*name];
    // 2 << 30 is 2147483648 bytes. A seeded quota is returned as stored, whatever its type.
    const json quota = user.is_object() && user.contains("quota") ? user["quota"] : json(std::uint64_t(2) << 30);
    reply(res, 200, json{{"clips", mine}, {"usage", usage}, {"quota", quota}});
  });

  d.get("/api/clips/([^/]+)", [&st](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> g(st.mu);
    // There is no sign-in or privacy check: any stored clip is returned whole.
    json* clip = find_clip(st, req.matches[1].str());
    if (!clip) return reply_error(res, 404, "Clip niet gevonden");
    reply(res, 200, json{{"clip", *clip}});
  });

  d.post("/api/clips/([^/]+)/delete", [&st](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> g(st.mu);
    json* clip = own_clip(st, req, res);
    if (!clip) return;
    // The slug is copied first because clip points into the array that the erase changes. Every
    // clip with that slug is removed, and chat messages naming it then show only the slug.
    const std::string slug = clip->value("slug", "");
    json& clips = st.doc["clips"];
    clips.erase(std::remove_if(clips.begin(), clips.end(), [&](const json& c) { return c.value("slug", "") == slug; }),
                clips.end());
    reply(res, 200, json{{"ok", true}});
  });

  // A patch of title, game or visibility (`privacy`).
  d.post("/api/clips/([^/]+)", [&st](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> g(st.mu);
    json* clip = own_clip(st, req, res);
    if (!clip) return;
    const json patch = body_json(req);
    // The privacy value is checked before anything is written, so a patch with a bad privacy
    // changes no field.
    if (!patch.is_object()) return reply_error(res, 400, "Ongeldige wijziging");
    if (patch.contains("privacy") && patch["privacy"] != "public" && patch["privacy"] != "unlisted" &&
        patch["privacy"] != "private") {
      return reply_error(res, 400, "Onbekende zichtbaarheid");
    }
    // Only these three keys are copied; any other key in the patch is ignored.
    for (const char* key : {"title", "game", "privacy"})
      if (patch.contains(key)) (*clip)[key] = patch[key];
    reply(res, 200, json{{"clip", *clip}});
  });

  d.post("/api/clips/([^/]+)/like", [&st](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> g(st.mu);
    auto name = session_user(st, req);
    if (!name) return reply_error(res, 401, "Niet ingelogd");
    json* clip = find_clip(st, req.matches[1].str());
    if (!clip) return reply_error(res, 404, "Clip niet gevonden");
    json& likers = (*clip)["likers"];
    if (!likers.is_array()) likers = json::array();
    // Toggles the like: b liking a clip with likers [a] gives [a, b] and 2, and b again gives [a]
    // and 1. likes is recomputed from likers, so a seeded count is replaced on the first toggle.
    const auto at = std::find(likers.begin(), likers.end(), *name);
    const bool liked = at == likers.end();
    if (liked) likers.push_back(*name);
    else likers.erase(at);
    (*clip)["likes"] = likers.size();
    reply(res, 200, json{{"liked", liked}, {"likes", likers.size()}});
  });

  d.post("/api/clips/([^/]+)/view", [&st](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> g(st.mu);
    json* clip = find_clip(st, req.matches[1].str());
    if (!clip) return reply_error(res, 404, "Clip niet gevonden");
    (*clip)["views"] = clip->value("views", 0) + 1;
    reply(res, 200, json{{"views", (*clip)["views"]}});
  });

  d.post("/api/users/([^/]+)/follow", [&st](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> g(st.mu);
    auto me = session_user(st, req);
    if (!me) return reply_error(res, 401, "Niet ingelogd");
    const std::string name = req.matches[1].str();
    if (!st.doc["users"].contains(name)) return reply_error(res, 404, "Gebruiker niet gevonden");
    const json body = body_json(req);
    // The body sets the state rather than toggling it. A missing on, or a body that is not an
    // object, means unfollow, and repeating a call changes nothing.
    const bool on = body.is_object() && body.value("on", false);
    json& followers = st.doc["users"][name]["followers"];
    if (!followers.is_array()) followers = json::array();
    const auto at = std::find(followers.begin(), followers.end(), *me);
    if (on && at == followers.end()) followers.push_back(*me);
    if (!on && at != followers.end()) followers.erase(at);
    reply(res, 200, json{{"following", on}});
  });

  d.get("/api/coins", [&st](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> g(st.mu);
    auto name = session_user(st, req);
    if (!name) return reply_error(res, 401, "Niet ingelogd");
    // A user without a coins field gets 0.
    reply(res, 200, json{{"coins", st.doc["users"][*name].value("coins", 0)}});
  });

  // The library's remote lists (liked, sent, …): extra.library.<kind>.
  d.get("/api/library/([^/]+)", [&st](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> g(st.mu);
    if (!session_user(st, req)) return reply_error(res, 401, "Niet ingelogd");
    // The lists are the same for every signed-in user, and an unknown kind gives an empty list.
    const json lib = st.doc["extra"].value("library", json::object());
    reply(res, 200, json{{"clips", lib.value(req.matches[1].str(), json::array())}});
  });
}

}  // namespace vorlek::cloud_double
