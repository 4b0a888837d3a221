// Passing clips on between users: friends, sending a clip, bookmarks, tags
// and stories. Kept in the state under extra.social:
//   friends: username -> [friend usernames]
//   requests: [{from, to}] open friend requests (made in routes_chat.cpp)
//   sent:    [{from, to, slug, note}]
//   saved:   username -> [slugs]
//   tags:    slug -> [usernames]
//   stories: [{user, clip}]
#include <algorithm>

#include "double.h"
#include "routes.h"

namespace vorlek::cloud_double {

namespace {

// Replaces a non-object `extra.social` with an empty object, so the routes can index friends,
// sent, saved, tags and stories directly.
json& social(State& st) {
  json& s = st.doc["extra"]["social"];
  if (!s.is_object()) s = json::object();
  return s;
}

// Scans `clips` linearly by slug. A missing clips list counts as no clips.
bool has_clip(State& st, const std::string& slug) {
  for (const auto& c : st.doc.value("clips", json::array()))
    if (c.value("slug", "") == slug) return true;
  return false;
}

// Wraps each tagged name as {username} under `tags`. A slug with no tags gives an empty list.
json tag_list(State& st, const std::string& slug) {
  json out = json::array();
  for (const auto& name : social(st)["tags"].value(slug, json::array())) out.push_back({{"username", name}});
  return {{"tags", out}};
}

// The signed-in user and the clip of the route; answers the request when
// either is missing.
std::optional<std::string> user_and_clip(State& st, const httplib::Request& req, httplib::Response& res) {
  // When it returns nullopt the error reply is already written, so callers must return without
  // replying again. The 401 check comes before the 404.
  auto name = session_user(st, req);
  if (!name) {
    reply_error(res, 401, "Niet ingelogd");
    return std::nullopt;
  }
  if (!has_clip(st, req.matches[1].str())) {
    reply_error(res, 404, "Clip niet gevonden");
    return std::nullopt;
  }
  return name;
}

}  // namespace

void add_social_routes(Double& d) {
  State& st = d.state;

  d.get("/api/friends", [&st](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> g(st.mu);
    auto name = session_user(st, req);
    if (!name) return reply_error(res, 401, "Niet ingelogd");
    // Builds one entry for a listed user. An unknown name gives a null avatar and no badges.
    const auto person = [&st](const json& name) {
      const json u = st.doc["users"].value(name.get<std::string>(), json::object());
      return json{{"username", name}, {"avatar_url", u.value("avatar_url", json())}, {"badges", u.value("badges", json::array())}};
    };
    json out = {{"friends", json::array()}, {"incoming", json::array()}, {"outgoing", json::array()}};
    // Only the caller's own list is read. Nothing checks that the friend lists the caller back.
    for (const auto& f : social(st)["friends"].value(*name, json::array())) out["friends"].push_back(person(f));
    // Open friend requests (routes_chat.cpp): {from, to}.
    for (const auto& r : social(st).value("requests", json::array())) {
      if (r.value("to", "") == *name) out["incoming"].push_back(person(r["from"]));
      if (r.value("from", "") == *name) out["outgoing"].push_back(person(r["to"]));
    }
    reply(res, 200, out);
  });

  // {to: [usernames], note}: every name must be a known user.
  d.post("/api/clips/([^/]+)/send", [&st](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> g(st.mu);
    auto name = user_and_clip(st, req, res);
    if (!name) return;
    const json body = body_json(req);
    const json to = body.is_object() ? body.value("to", json()) : json();
    if (!to.is_array() || to.empty()) return reply_error(res, 400, "Geen ontvangers");
    // Every recipient is checked before any is stored. With to = ["ann", "zz"] and zz unknown, the
    // answer is 404 and `sent` stays unchanged.
    for (const auto& who : to)
      if (!who.is_string() || !st.doc["users"].contains(who.get<std::string>()))
        return reply_error(res, 404, "Gebruiker " + who.dump() + " bestaat niet");
    // One record is stored per recipient, so a name repeated in `to` gives repeated records. A
    // missing note is stored as "".
    for (const auto& who : to)
      social(st)["sent"].push_back({{"from", *name}, {"to", who}, {"slug", req.matches[1].str()}, {"note", body.value("note", "")}});
    reply(res, 200, json{{"ok", true}});
  });

  d.post("/api/clips/([^/]+)/save", [&st](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> g(st.mu);
    auto name = user_and_clip(st, req, res);
    if (!name) return;
    const json body = body_json(req);
    // A missing `on`, or a body that is not an object, means unsave.
    const bool on = body.is_object() && body.value("on", false);
    json& mine = social(st)["saved"][*name];
    if (!mine.is_array()) mine = json::array();
    // The list is rebuilt without this slug, then the slug is appended when saving. Saving twice
    // keeps one copy and moves the slug to the end: [a, b] with a saved again becomes [b, a].
    json kept = json::array();
    for (const auto& s : mine)
      if (s != req.matches[1].str()) kept.push_back(s);
    if (on) kept.push_back(req.matches[1].str());
    mine = kept;
    reply(res, 200, json{{"saved", on}});
  });

  // Reading tags needs no session, only an existing clip.
  d.get("/api/clips/([^/]+)/tags", [&st](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> g(st.mu);
    if (!has_clip(st, req.matches[1].str())) return reply_error(res, 404, "Clip niet gevonden");
    reply(res, 200, tag_list(st, req.matches[1].str()));
  });

  // {username, on}: tags or untags a known user.
  d.post("/api/clips/([^/]+)/tag", [&st](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> g(st.mu);
    auto name = user_and_clip(st, req, res);
    if (!name) return;
    const json body = body_json(req);
    const std::string who = body.is_object() ? body.value("username", "") : "";
    // An unknown or missing username answers 404 before any tag list is created.
    if (!st.doc["users"].contains(who)) return reply_error(res, 404, "Gebruiker niet gevonden");
    const std::string slug = req.matches[1].str();
    json& tags = social(st)["tags"][slug];
    if (!tags.is_array()) tags = json::array();
    json kept = json::array();
    // Same rebuild as the save route: tagging twice keeps one entry, and a missing `on` removes
    // the tag.
    for (const auto& t : tags)
      if (t != who) kept.push_back(t);
    if (body.value("on", false)) kept.push_back(who);
    tags = kept;
    reply(res, 200, tag_list(st, slug));
  });

  // The entry is stored with only user and clip. The clip is not checked here; the story listing
  // skips entries whose clip is missing and treats a missing `at` as the current time.
  d.post("/api/stories", [&st](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> g(st.mu);
    auto name = session_user(st, req);
    if (!name) return reply_error(res, 401, "Niet ingelogd");
    const json body = body_json(req);
    social(st)["stories"].push_back({{"user", *name}, {"clip", body.is_object() ? body.value("clip", json()) : json()}});
    reply(res, 200, json{{"ok", true}});
  });
}

}  // namespace vorlek::cloud_double
