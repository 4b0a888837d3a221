// Accounts and sessions: sign-in, registration, sign-out, the signed-in
// user, the avatar, the login-link code exchange and the browser sign-in page.
#include "double.h"
#include "routes.h"

namespace vorlek::cloud_double {

namespace {

// A new session for the user; {token, user}. Call with state.mu held.
json open_session(State& st, const std::string& name) {
  // Each sign-in adds a new token and leaves older ones valid, so one user can hold many sessions.
  const std::string token = random_token();
  st.doc["sessions"][token] = name;
  return {{"token", token}, {"user", public_user(st.doc["users"][name])}};
}

json new_user(State& st, const std::string& name, const std::string& email, const std::string& password) {
  // The id comes from the shared next_id counter, which avatar blob names also draw from, so ids
  // are unique but not always consecutive. New accounts get the role "user".
  return {{"id", st.next_id++}, {"username", name}, {"email", email}, {"password", password},
          {"role", "user"},     {"avatar_url", nullptr}};
}

}  // namespace

void add_account_routes(Double& d) {
  State& st = d.state;

  d.post("/api/login", [&st](const httplib::Request& req, httplib::Response& res) {
    const json body = body_json(req);
    const std::string login = text_field(body, "login");
    const std::string password = text_field(body, "password");
    std::lock_guard<std::mutex> g(st.mu);
    // Objects are ordered by key, so the first user by name whose name or e-mail matches and whose
    // password fits opens the session.
    for (auto& [name, user] : st.doc["users"].items()) {
      // The empty check stops an empty login from matching every user whose e-mail is empty.
      const bool who = name == login || (user.value("email", "") == login && !login.empty());
      if (who && user.value("password", "") == password) return reply(res, 200, open_session(st, name));
    }
    reply_error(res, 401, "Onjuiste gebruikersnaam of wachtwoord");
  });

  d.post("/api/register", [&st](const httplib::Request& req, httplib::Response& res) {
    const json body = body_json(req);
    const std::string name = text_field(body, "username");
    const std::string email = text_field(body, "email");
    const std::string password = text_field(body, "password");
    // Checked before the lock is taken; the e-mail address may be empty.
    if (name.empty() || password.empty()) return reply_error(res, 400, "Gebruikersnaam en wachtwoord zijn verplicht");
    std::lock_guard<std::mutex> g(st.mu);
    // An existing name gives 409 and leaves that account unchanged.
    if (st.doc["users"].contains(name)) return reply_error(res, 409, "Gebruikersnaam is al in gebruik");
    st.doc["users"][name] = new_user(st, name, email, password);
    reply(res, 200, open_session(st, name));
  });

  d.post("/api/logout", [&st](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> g(st.mu);
    if (!session_user(st, req)) return reply_error(res, 401, "Niet ingelogd");
    // Removes every session whose token equals either the Bearer token or the X-Vorlek-Token
    // header, so a request that sends both ends both.
    for (auto it = st.doc["sessions"].begin(); it != st.doc["sessions"].end();) {
      const std::string auth = req.get_header_value("Authorization");
      if (auth == "Bearer " + it.key() || req.get_header_value("X-Vorlek-Token") == it.key())
        it = st.doc["sessions"].erase(it);
      else
        ++it;
    }
    reply(res, 200, json{{"ok", true}});
  });

  d.get("/api/me", [&st](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> g(st.mu);
    auto name = session_user(st, req);
    if (!name) return reply_error(res, 401, "Niet ingelogd");
    reply(res, 200, json{{"user", public_user(st.doc["users"][*name])}});
  });

  // The picture arrives as the raw body with its own Content-Type.
  d.post("/api/me/avatar", [&st](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> g(st.mu);
    auto name = session_user(st, req);
    if (!name) return reply_error(res, 401, "Niet ingelogd");
    if (req.body.empty()) return reply_error(res, 400, "Geen afbeelding ontvangen");
    // Each upload draws a fresh id, so the new avatar gets a new address; earlier pictures stay in
    // blobs.
    const std::string blob = "avatars/" + *name + "-" + std::to_string(st.next_id++);
    st.blobs[blob] = req.body;
    // The picture's type is stored next to it under the same name plus ".type", and served from
    // there.
    st.blobs[blob + ".type"] = req.get_header_value("Content-Type");
    json& user = st.doc["users"][*name];
    user["avatar_url"] = Double::base_url(req) + "/" + blob;
    reply(res, 200, json{{"user", public_user(user)}});
  });

  d.get("/avatars/(.+)", [&st](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> g(st.mu);
    // The captured part is everything after /avatars/, slashes included.
    const std::string blob = "avatars/" + req.matches[1].str();
    auto it = st.blobs.find(blob);
    if (it == st.blobs.end()) return reply_error(res, 404, "Niet gevonden");
    // blobs[...] creates an empty type entry when none was stored, and that empty type is then
    // sent.
    res.set_content(it->second, st.blobs[blob + ".type"]);
  });

  // A one-time code from the login link, traded for a session.
  d.post("/api/auth/exchange", [&st](const httplib::Request& req, httplib::Response& res) {
    const std::string code = text_field(body_json(req), "code");
    std::lock_guard<std::mutex> g(st.mu);
    json& codes = st.doc["codes"];
    auto it = codes.find(code);
    if (code.empty() || it == codes.end() || !it->is_string()) return reply_error(res, 400, "Ongeldige of verlopen code");
    const std::string name = it->get<std::string>();
    // The code is erased before the user check, so it works at most once, even when its user no
    // longer exists.
    codes.erase(it);
    if (!st.doc["users"].contains(name)) return reply_error(res, 400, "Ongeldige of verlopen code");
    reply(res, 200, open_session(st, name));
  });

  // The browser sign-in page. The service signs the browser in as the user
  // named in extra.browser_user (a test's choice), issues a one-time code
  // and sends the browser on to the program's login link.
  d.get("/auth/app", [&st](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> g(st.mu);
    // Without a browser_user naming an existing account, the page answers 403 and issues no code.
    const std::string name = st.doc["extra"].value("browser_user", "");
    if (name.empty() || !st.doc["users"].contains(name)) return reply_error(res, 403, "Niet ingelogd in de browser");
    const std::string code = random_token();
    st.doc["codes"][code] = name;
    res.status = 302;
    // The app's state value goes back unchanged but query-encoded, so the app can tie the code to
    // the sign-in it started.
    res.set_header("Location", "vorlek://auth?code=" + code + "&state=" +
                                httplib::detail::encode_query_param(req.get_param_value("state")));
  });
}

}  // namespace vorlek::cloud_double
