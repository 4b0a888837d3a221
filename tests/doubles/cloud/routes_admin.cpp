// The administrators' pages: figures, the user list with search and filter,
// and blocking, unblocking and deleting an account.
#include <algorithm>

#include "double.h"
#include "routes.h"

namespace vorlek::cloud_double {

namespace {

// The signed-in user when it is an administrator; answers otherwise.
bool admin_only(State& st, const httplib::Request& req, httplib::Response& res) {
  // Writes the error reply itself, so callers only return on false. Call with st.mu held. The user
  // lookup cannot miss, since session_user only returns names present in users.
  auto name = session_user(st, req);
  if (!name) {
    reply_error(res, 401, "Niet ingelogd");
    return false;
  }
  if (st.doc["users"][*name].value("role", "") != "admin") {
    reply_error(res, 403, "Geen toegang");
    return false;
  }
  return true;
}

// A user as the list shows it: uploads counted from the clips, the bytes
// used and the quota from the user's record.
json admin_user(const State& st, const json& u) {
  const std::string name = u.value("username", "");
  int clips = 0;
  // Sums the size of every clip whose user is this name as text.
  std::int64_t used = 0;
  for (const auto& c : st.doc.value("clips", json::array())) {
    if (c.value("user", "") != name) continue;
    ++clips;
    used += c.value("size", std::int64_t{0});
  }
  // A used or quota value stored on the user takes precedence over the computed sum and over the 5
  // GiB default of 5368709120 bytes.
  return {{"id", u.value("id", 0)},
          {"username", name},
          {"email", u.value("email", "")},
          {"avatar_url", u.value("avatar_url", json())},
          {"clips", clips},
          {"used", u.value("used", used)},
          {"quota", u.value("quota", std::int64_t{5} * 1024 * 1024 * 1024)},
          {"is_admin", u.value("role", "") == "admin"},
          {"blocked", u.value("blocked", false)}};
}

}  // namespace

void add_admin_routes(Double& d) {
  State& st = d.state;

  d.get("/api/admin/stats", [&st](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> g(st.mu);
    if (!admin_only(st, req, res)) return;
    std::int64_t storage = 0;
    // Storage adds up each user's used figure, so clips of names missing from users count toward
    // the clip total but not toward storage.
    for (const auto& [name, u] : st.doc["users"].items()) storage += admin_user(st, u)["used"].get<std::int64_t>();
    reply(res, 200,
          json{{"stats", {{"users", st.doc["users"].size()}, {"clips", st.doc.value("clips", json::array()).size()}, {"storage", storage}}}});
  });

  // q: part of the name or e-mail address (any letter case); f: "blocked" or empty.
  d.get("/api/admin/users", [&st](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> g(st.mu);
    if (!admin_only(st, req, res)) return;
    auto lower = [](std::string s) {
      for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return s;
    };
    // Lowercased once here and compared against lowercased names and e-mail addresses, so "ANNE"
    // finds "anne@…". Any f other than "blocked" filters nothing.
    const std::string q = lower(req.get_param_value("q"));
    const std::string f = req.get_param_value("f");
    json users = json::array();
    for (const auto& [name, u] : st.doc["users"].items()) {
      if (!q.empty() && lower(name).find(q) == std::string::npos && lower(u.value("email", "")).find(q) == std::string::npos) continue;
      if (f == "blocked" && !u.value("blocked", false)) continue;
      users.push_back(admin_user(st, u));
    }
    reply(res, 200, json{{"users", users}});
  });

  // {action: "block" | "unblock" | "delete", days}: blocking ends the user's
  // sessions; deleting removes the account and its clips.
  d.post("/api/admin/users/([^/]+)", [&st](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> g(st.mu);
    if (!admin_only(st, req, res)) return;
    const std::string id = req.matches[1].str();
    std::string target;
    for (const auto& [name, u] : st.doc["users"].items())
      if (std::to_string(u.value("id", 0)) == id) target = name;
    if (target.empty()) return reply_error(res, 404, "Gebruiker niet gevonden");
    json& user = st.doc["users"][target];
    // Administrators cannot be changed; this is checked before the body is even read.
    if (user.value("role", "") == "admin") return reply_error(res, 403, "Beheerders kun je niet aanpassen");
    const json body = body_json(req);
    const std::string action = body.is_object() ? body.value("action", "") : "";
    // Rebuilds the sessions object with every token except the target's, so the blocked or deleted
    // user's next request gets 401.
    auto end_sessions = [&] {
      json kept = json::object();
      for (const auto& [token, who] : st.doc["sessions"].items())
        if (who != target) kept[token] = who;
      st.doc["sessions"] = kept;
    };
    if (action == "block") {
      user["blocked"] = true;
      // days defaults to 0 and is only stored.
      user["block_days"] = body.value("days", 0);
      end_sessions();
      return reply(res, 200, json{{"message", target + " is geblokkeerd"}});
    }
    if (action == "unblock") {
      user["blocked"] = false;
      return reply(res, 200, json{{"message", target + " is gedeblokkeerd"}});
    }
    if (action == "delete") {
      end_sessions();
      st.doc["users"].erase(target);
      json clips = json::array();
      // Only clips whose user is the name as text are removed.
      for (const auto& c : st.doc.value("clips", json::array()))
        if (c.value("user", "") != target) clips.push_back(c);
      st.doc["clips"] = clips;
      return reply(res, 200, json{{"message", target + " is verwijderd"}});
    }
    // Reached only after the user was found and is not an administrator.
    reply_error(res, 400, "Onbekende actie");
  });
}

}  // namespace vorlek::cloud_double
