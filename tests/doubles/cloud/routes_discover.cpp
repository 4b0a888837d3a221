// Discovering other users' clips: the public feed (paged, newest or most
// liked first, optionally one game's), search over people and clips, a
// user's profile with their public clips, and the clips' videos.
//
// Users may carry, as seeded: badges [{type, url}], cosmetics {bg, frame,
// namecolor}, bio, official, created_at. A clip without `video_url` plays
// from /v/SLUG: the uploaded file when there is one, else the file named by
// extra.video_file (one sample video for seeded clips). The feed's pages hold
// extra.feed_page_size clips (12 unless seeded).
#include <algorithm>
#include <fstream>
#include <sstream>

#include "double.h"
#include "routes.h"

namespace vorlek::cloud_double {
namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool is_public(const json& clip) {
  const json p = clip.value("privacy", json(nullptr));
  return p.is_null() || p == "public";
}

// The public clips, in stored order, optionally only those of one user.
std::vector<json> public_clips(State& st, const std::string& of_user = {}) {
  std::vector<json> out;
  for (const auto& c : st.doc["clips"])
    if (is_public(c) && (of_user.empty() || c.value("user", "") == of_user)) out.push_back(c);
  return out;
}

json shown(State& st, const std::vector<json>& clips, const std::optional<std::string>& me, const std::string& base) {
  json out = json::array();
  for (const auto& c : clips) out.push_back(public_clip(st, c, me, base));
  return out;
}

struct Totals {
  int clips = 0;
  std::int64_t views = 0;
  std::int64_t likes = 0;
};

Totals totals(const std::vector<json>& clips) {
  Totals t;
  for (const auto& c : clips) {
    ++t.clips;
    t.views += c.value("views", 0);
    t.likes += c.value("likes", 0);
  }
  return t;
}

}  // namespace

void add_discover_routes(Double& d) {
  State& st = d.state;

  // sort "new" (default) or "top" (most likes); game filters by name.
  d.get("/api/feed", [&st](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> g(st.mu);
    const std::string game = req.get_param_value("game");
    std::vector<json> v;
    for (auto& c : public_clips(st))
      if (game.empty() || c.value("game", "") == game) v.push_back(std::move(c));
    if (req.get_param_value("sort") == "top") {
      std::stable_sort(v.begin(), v.end(), [](const json& a, const json& b) { return a.value("likes", 0) > b.value("likes", 0); });
    } else {
      std::stable_sort(v.begin(), v.end(),
                       [](const json& a, const json& b) { return a.value("created_at", 0) > b.value("created_at", 0); });
    }
    const std::size_t size = std::max(1, st.doc["extra"].value("feed_page_size", 12));
    json out = paged(json(v), page_param(req), size);
    std::vector<json> page(out["clips"].begin(), out["clips"].end());
    out["clips"] = shown(st, page, session_user(st, req), Double::base_url(req));
    reply(res, 200, out);
  });

  // People whose name holds the query, clips whose title or game holds it.
  d.get("/api/search", [&st](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> g(st.mu);
    const std::string q = lower(req.get_param_value("q"));
    std::vector<json> clips;
    if (!q.empty()) {
      for (auto& c : public_clips(st)) {
        const bool hit = lower(c.value("title", "")).find(q) != std::string::npos ||
                         (c.value("game", json("")).is_string() && lower(c.value("game", "")).find(q) != std::string::npos);
        if (hit) clips.push_back(std::move(c));
      }
    }
    json users = json::array();
    if (!q.empty() && st.doc["users"].is_object()) {
      for (const auto& [name, u] : st.doc["users"].items()) {
        if (lower(name).find(q) == std::string::npos) continue;
        const Totals t = totals(public_clips(st, name));
        users.push_back({{"username", name},
                         {"avatar_url", u.value("avatar_url", json(nullptr))},
                         {"is_admin", u.value("role", "") == "admin"},
                         {"badges", u.value("badges", json::array())},
                         {"clips", t.clips},
                         {"views", t.views}});
      }
    }
    reply(res, 200, json{{"clips", shown(st, clips, session_user(st, req), Double::base_url(req))}, {"users", users}});
  });

  d.get("/api/users/([^/]+)", [&st](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> g(st.mu);
    const std::string name = req.matches[1].str();
    if (!st.doc["users"].is_object() || !st.doc["users"].contains(name)) return reply_error(res, 404, "Gebruiker niet gevonden");
    const json& u = st.doc["users"][name];
    const std::vector<json> theirs = public_clips(st, name);
    const Totals t = totals(theirs);
    const std::string base = Double::base_url(req);
    json user = {{"username", name},
                 {"avatar_url", u.value("avatar_url", json(nullptr))},
                 {"cosmetics", u.value("cosmetics", json::object())},
                 {"is_admin", u.value("role", "") == "admin"},
                 {"official", u.value("official", false)},
                 {"badges", u.value("badges", json::array())},
                 {"bio", u.value("bio", json(nullptr))},
                 {"clips", t.clips},
                 {"views", t.views},
                 {"likes", t.likes},
                 {"created_at", u.value("created_at", json(0))},
                 {"profile_url", base + "/u/" + name}};
    json out = paged(json(theirs), page_param(req));
    std::vector<json> page(out["clips"].begin(), out["clips"].end());
    out["clips"] = shown(st, page, session_user(st, req), base);
    out["user"] = user;
    reply(res, 200, out);
  });

  d.get("/v/([^/]+)", [&st](const httplib::Request& req, httplib::Response& res) {
    std::string bytes;
    {
      std::lock_guard<std::mutex> g(st.mu);
      auto parts = st.joined.find("uploads/" + req.matches[1].str());
      if (parts != st.joined.end()) {
        for (const auto& part : parts->second) bytes += st.blobs[part];
      } else {
        const std::string file = st.doc["extra"].value("video_file", "");
        std::ifstream in(file, std::ios::binary);
        if (file.empty() || !in) return reply_error(res, 404, "Niet gevonden");
        std::ostringstream all;
        all << in.rdbuf();
        bytes = all.str();
      }
    }
    res.set_content(std::move(bytes), "video/mp4");
  });
}

}  // namespace vorlek::cloud_double
