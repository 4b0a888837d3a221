// The weekly ranking, contests and collections. Kept in the state:
//   ranking:     {week_start (Unix seconds; default the Monday of this week,
//                 00:00 UTC), contests: [{slug, title, game, prize, ends_at,
//                 url, entry_url?}], entries: [{contest, clip, user}]}
//   collections: [{slug, title, user, privacy, clips: [upload slugs]}]
// The ranked clips are the public ones of `clips` by likes, at most 20, as
// the service shows clips (public_clip).
// Entering answers the contest's `entry_url` when seeded, else its page on
// the double.
#include <algorithm>
#include <chrono>

#include "double.h"
#include "routes.h"

namespace vorlek::cloud_double {

namespace {

// Caps the ranking: with 30 public clips seeded, only the 20 with the most likes are returned.
constexpr std::size_t kRanked = 20;

// Replaces anything that is not an object (missing, null, a list) with an empty object, so callers
// can index and add fields without a type error.
json& ranking(State& st) {
  json& r = st.doc["ranking"];
  if (!r.is_object()) r = json::object();
  return r;
}

// Forces the list to an array, because the create route appends to the result and the listing and
// toggle routes iterate it.
json& collections(State& st) {
  json& c = st.doc["collections"];
  if (!c.is_array()) c = json::array();
  return c;
}

// Works in whole days since the epoch. (day + 3) % 7 is how many days have passed since the last
// Monday, because day 0 lies three days after one. For example, day 10 gives (13) % 7 = 6, so the
// result is day 4, and day 4 gives 0 and stays day 4.
std::int64_t this_monday() {
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Integer division drops the time of day, so the result is always midnight UTC.
  const std::int64_t day = now / 86400;
  // 1 January 1970 was a Thursday: three days after a Monday.
  return (day - (day + 3) % 7) * 86400;
}

// A clip's `user` may be a plain name or an object with `username`. Anything else gives an empty
// name, so the enter route's owner check fails for every non-empty session name.
std::string clip_owner(const json& clip) {
  const json u = clip.value("user", json());
  if (u.is_string()) return u.get<std::string>();
  if (u.is_object()) return u.value("username", "");
  return "";
}

// A clip without `privacy` counts as public, and entries that are not objects are skipped. Missing
// `likes` count as 0. stable_sort keeps the seeded order among equal counts, so two clips with 5
// likes stay in the order they were seeded.
json ranked_clips(State& st, const httplib::Request& req) {
  std::vector<json> v;
  for (const auto& c : st.doc.value("clips", json::array()))
    if (c.is_object() && c.value("privacy", "public") == "public") v.push_back(c);
  std::stable_sort(v.begin(), v.end(), [](const json& a, const json& b) { return a.value("likes", 0) > b.value("likes", 0); });
  if (v.size() > kRanked) v.resize(kRanked);
  json out = json::array();
  // Called with st.mu already held by the route. The session is looked up again for each clip.
  for (const auto& c : v) out.push_back(public_clip(st, c, session_user(st, req), Double::base_url(req)));
  return out;
}

// Returns the first object whose `slug` matches, or null. The pointer points into `list`, so it
// stays valid only until that list is changed. Used for contests, clips and collections alike.
json* find_in(json& list, const std::string& slug) {
  for (auto& item : list)
    if (item.is_object() && item.value("slug", "") == slug) return &item;
  return nullptr;
}

}  // namespace

void add_ranking_routes(Double& d) {
  State& st = d.state;

  // Shows each contest without `entry_url`, so that address only appears in the enter answer.
  // Without a seeded week_start, the week start is computed again on every call.
  d.get("/api/ranking", [&st](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> g(st.mu);
    json& r = ranking(st);
    json contests = json::array();
    for (const auto& c : r.value("contests", json::array())) {
      json shown = c;
      shown.erase("entry_url");
      contests.push_back(shown);
    }
    reply(res, 200,
          json{{"week_start", r.value("week_start", this_monday())}, {"contests", contests}, {"clips", ranked_clips(st, req)}});
  });

  // Checks run in this order: session (401), contest (404), clip exists (404), clip owned by the
  // caller (403).
  d.post("/api/contests/([^/]+)/enter", [&st](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> g(st.mu);
    auto name = session_user(st, req);
    if (!name) return reply_error(res, 401, "Niet ingelogd");
    json& r = ranking(st);
    // Makes sure `contests` is an array so find_in has a list to scan.
    if (!r["contests"].is_array()) r["contests"] = json::array();
    const std::string slug = req.matches[1].str();
    json* contest = find_in(r["contests"], slug);
    if (!contest) return reply_error(res, 404, "Wedstrijd niet gevonden");
    const json body = body_json(req);
    const std::string clip = body.is_object() ? body.value("clip", "") : "";
    json* own = find_in(st.doc["clips"], clip);
    if (!own) return reply_error(res, 404, "Clip niet gevonden");
    if (clip_owner(*own) != *name) return reply_error(res, 403, "Dit is niet jouw clip");
    json& entries = r["entries"];
    if (!entries.is_array()) entries = json::array();
    const json entry = {{"contest", slug}, {"clip", clip}, {"user", *name}};
    // Entries are compared as whole objects, so entering the same clip twice stores one entry but
    // still answers ok.
    if (std::find(entries.begin(), entries.end(), entry) == entries.end()) entries.push_back(entry);
    // Without a seeded entry_url, slug `weekly` answers the double's base address followed by
    // /contests/weekly.
    const std::string url = contest->value("entry_url", Double::base_url(req) + "/contests/" + slug);
    reply(res, 200, json{{"ok", true}, {"url", url}});
  });

  // The signed-in user's collections; `has` tells whether ?clip= is in one.
  d.get("/api/collections", [&st](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> g(st.mu);
    auto name = session_user(st, req);
    if (!name) return reply_error(res, 401, "Niet ingelogd");
    // An empty or absent ?clip= makes `has` false for every collection.
    const std::string clip = req.get_param_value("clip");
    json out = json::array();
    for (const auto& c : collections(st)) {
      // Only the caller's own collections are listed. A collection without `privacy` is shown as
      // private.
      if (!c.is_object() || c.value("user", "") != *name) continue;
      const json clips = c.value("clips", json::array());
      out.push_back({{"slug", c.value("slug", "")},
                     {"title", c.value("title", "")},
                     {"privacy", c.value("privacy", "private")},
                     {"count", clips.size()},
                     {"has", !clip.empty() && std::find(clips.begin(), clips.end(), clip) != clips.end()}});
    }
    reply(res, 200, json{{"collections", out}});
  });

  // The slug comes from the shared next_id counter, which also numbers upload ids and clip slugs.
  // For example, a counter at 7 gives col7 and leaves the counter at 8.
  d.post("/api/collections", [&st](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> g(st.mu);
    auto name = session_user(st, req);
    if (!name) return reply_error(res, 401, "Niet ingelogd");
    const json body = body_json(req);
    const std::string title = body.is_object() ? body.value("title", "") : "";
    if (title.empty()) return reply_error(res, 400, "Geef de collectie een naam");
    // `body` is an object here, because a non-object body gave an empty title and has already been
    // answered.
    const std::string clip = body.value("clip", "");
    json made = {{"slug", "col" + std::to_string(st.next_id++)}, {"title", title}, {"user", *name}, {"privacy", "private"},
                 {"clips", json::array()}};
    // The clip is only added when it names an existing clip. An unknown slug still creates the
    // collection, empty and with no error.
    if (!clip.empty() && find_in(st.doc["clips"], clip)) made["clips"].push_back(clip);
    collections(st).push_back(made);
    reply(res, 200, json{{"collection", made}});
  });

  d.post("/api/collections/([^/]+)/toggle", [&st](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> g(st.mu);
    auto name = session_user(st, req);
    if (!name) return reply_error(res, 401, "Niet ingelogd");
    json* col = find_in(collections(st), req.matches[1].str());
    // Another user's collection answers 404, the same as a missing one.
    if (!col || col->value("user", "") != *name) return reply_error(res, 404, "Collectie niet gevonden");
    const json body = body_json(req);
    const std::string clip = body.is_object() ? body.value("clip", "") : "";
    if (!find_in(st.doc["clips"], clip)) return reply_error(res, 404, "Clip niet gevonden");
    json& clips = (*col)["clips"];
    if (!clips.is_array()) clips = json::array();
    const auto at = std::find(clips.begin(), clips.end(), clip);
    // `in` is true when the clip was absent and has now been added, and false when it was removed.
    // Each call flips the state.
    const bool in = at == clips.end();
    if (in) clips.push_back(clip);
    else clips.erase(at);
    reply(res, 200, json{{"in", in}});
  });
}

}  // namespace vorlek::cloud_double
