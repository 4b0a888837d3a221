// The administrators' pages: figures, the user list and actions on a user.
#include <algorithm>

#include "double.h"
#include "routes.h"

namespace vorlek::cloud_double {

namespace {

// The signed-in user when it is an administrator; answers otherwise.
bool admin_only(State& st, const httplib::Request& req, httplib::Response& res) {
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

}  // namespace

void add_admin_routes(Double& d) {
  State& st = d.state;

  d.get("/api/admin/stats", [&st](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> g(st.mu);
    if (!admin_only(st, req, res)) return;
    reply(res, 200, json{{"users", st.doc["users"].size()}, {"clips", st.doc["clips"].size()},
                         {"sessions", st.doc["sessions"].size()}});
  });

  // q: part of the name or e-mail address; f: "banned", "admin" or empty.
  d.get("/api/admin/users", [&st](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> g(st.mu);
    if (!admin_only(st, req, res)) return;
    const std::string q = req.get_param_value("q");
    const std::string f = req.get_param_value("f");
    json users = json::array();
    for (const auto& [name, u] : st.doc["users"].items()) {
      if (!q.empty() && name.find(q) == std::string::npos && u.value("email", "").find(q) == std::string::npos) continue;
      if (f == "banned" && !u.value("banned", false)) continue;
      if (f == "admin" && u.value("role", "") != "admin") continue;
      users.push_back(public_user(u));
    }
    reply(res, 200, json{{"users", users}});
  });

  // {action: "ban" | "unban" | "admin" | "unadmin", days}
  d.post("/api/admin/users/([^/]+)", [&st](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> g(st.mu);
    if (!admin_only(st, req, res)) return;
    const std::string id = req.matches[1].str();
    json* target = nullptr;
    for (auto& [name, u] : st.doc["users"].items())
      if (std::to_string(u.value("id", 0)) == id) target = &u;
    if (!target) return reply_error(res, 404, "Gebruiker niet gevonden");
    const json body = body_json(req);
    const std::string action = body.is_object() ? body.value("action", "") : "";
    if (action == "ban") {
      (*target)["banned"] = true;
      (*target)["ban_days"] = body.value("days", 0);
    } else if (action == "unban") {
      (*target)["banned"] = false;
    } else if (action == "admin" || action == "unadmin") {
      (*target)["role"] = action == "admin" ? "admin" : "user";
    } else {
      return reply_error(res, 400, "Onbekende actie");
    }
    reply(res, 200, json{{"user", public_user(*target)}});
  });
}

}  // namespace vorlek::cloud_double
