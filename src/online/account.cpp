/*
 * Implements the account calls by sending each one through api_request and storing what the reply
 * holds in the CloudSession. Sign-in and registration share sign_in, which posts without the token
 * and then stores the reply's token and user. Refreshing the user and uploading an avatar store
 * only the user.
 */
#include "online/account.h"

#include "core/store.h"

namespace vorlek {
namespace {

// Null for a reply that is not an object or lacks the key, so storing such a reply clears that
// field.
json member_or_null(const json& reply, const char* key) {
  if (!reply.is_object()) return nullptr;
  auto it = reply.find(key);
  return it == reply.end() ? json() : *it;
}

Result<json> sign_in(CloudSession& session, std::string_view path, const json& body) {
  // auth false: no token goes with a sign-in, even when one is stored.
  Result<json> reply = api_request(session, "POST", path, ApiBody::of_json(body), false);
  if (!reply) return reply;
  return store_session(session, *reply);
}

}  // namespace

json store_session(CloudSession& session, const json& reply) {
  json user = member_or_null(reply, "user");
  session.set_session(member_or_null(reply, "token"), user);
  return user;
}

Result<json> account_login(CloudSession& session, const std::string& login, const std::string& password) {
  return sign_in(session, "/api/login", {{"login", login}, {"password", password}});
}

Result<json> register_account(CloudSession& session, const std::string& username, const std::string& email,
                              const std::string& password) {
  return sign_in(session, "/api/register", {{"username", username}, {"email", email}, {"password", password}});
}

void account_logout(CloudSession& session) {
  // The answer is dropped, so an unreachable or failing server still leads to the local clear.
  if (!session.token().empty()) (void)api_request(session, "POST", "/api/logout", ApiBody::none(), true);
  session.clear();
}

Result<json> fetch_me(CloudSession& session) {
  if (session.token().empty()) return json();
  Result<json> reply = api_request(session, "GET", "/api/me", ApiBody::none(), true);
  if (!reply) return reply;
  json user = member_or_null(*reply, "user");
  session.set_user(user);
  return user;
}

Result<json> upload_avatar(CloudSession& session, const std::vector<std::uint8_t>& bytes, const std::string& mime) {
  // The bytes are copied into a string as the raw body.
  ApiBody body = ApiBody::raw(std::string(bytes.begin(), bytes.end()), mime.empty() ? "image/jpeg" : mime);
  Result<json> reply = api_request(session, "POST", "/api/me/avatar", body, true);
  if (!reply) return reply;
  json user = member_or_null(*reply, "user");
  session.set_user(user);
  return user;
}

bool sign_out_before_server_change(CloudSession& session, const json& patch) {
  // False without a serverUrl key, when signed out, or when both addresses normalise alike; for
  // example, the same address with and without a trailing slash counts as no change.
  if (!patch.is_object() || !patch.contains("serverUrl") || session.token().empty()) return false;
  if (server_url(session.settings()) == server_url_of(patch["serverUrl"])) return false;
  // Logout runs while the old address is still set, so its request and token go to the server that
  // issued the token.
  account_logout(session);
  return true;
}

}  // namespace vorlek
