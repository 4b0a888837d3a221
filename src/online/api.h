// The cloud service's JSON API: its base address, the signed-in state and
// the one request function every call of the service goes through.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace vorlek {

class SettingsStore;
namespace platform {
class SecretVault;
}

// The signed-in state: `token` and `user` in the settings. The token is kept
// in memory by the settings store and on disk only in the keyring (the store
// never writes it to settings.json); every change of it goes to the keyring
// here, one at a time, so the keyring ends with the value that stands.
class CloudSession {
 public:
  // `vault` none: the token lives in memory only (tests of other areas).
  CloudSession(std::shared_ptr<SettingsStore> store, std::shared_ptr<platform::SecretVault> vault);

  SettingsStore& settings() const { return *store_; }
  std::string token() const;
  // Start-up: a token left in settings.json by an older version moves into
  // the keyring (and out of the file); otherwise the keyring's token, if
  // any, becomes the stored one.
  void load_token();
  // `token` and then `user` (null clears).
  void set_session(const json& token, const json& user);
  void set_user(const json& user);
  void clear() { set_session(nullptr, nullptr); }

 private:
  std::shared_ptr<SettingsStore> store_;
  std::shared_ptr<platform::SecretVault> vault_;
  std::mutex write_mu_;  // one session write (store and keyring) at a time
};

// The body of one request.
struct ApiBody {
  enum class Kind { none = 1, json = 2, raw = 3 };
  Kind kind = Kind::none;
  json value;                // Kind::json
  std::string bytes;         // Kind::raw
  std::string content_type;  // Kind::raw

  static ApiBody none() { return {}; }
  static ApiBody of_json(json v) { return {Kind::json, std::move(v), {}, {}}; }
  static ApiBody raw(std::string bytes, std::string type) { return {Kind::raw, nullptr, std::move(bytes), std::move(type)}; }
};

// `serverUrl`, or the built-in address when it is empty, without any trailing
// "/". Read anew for every request.
std::string server_url(const SettingsStore& store);
// The same for a value of the setting (a text, or null for the built-in address).
std::string server_url_of(const json& setting);
// Plain http only to a loopback address; anything else must be https.
bool server_url_allowed(std::string_view url);
// Why a value of `serverUrl` cannot be stored (the message for the user), or
// nothing when it can: every request would go to it, the token with them.
std::optional<std::string> server_url_refusal(const json& setting);

// The outcome of one HTTP answer by the reply rules: the value or the error
// text, and whether the session must be cleared (a 401 to a signed request).
struct ApiReply {
  Result<json> result;
  bool sign_out = false;
};
ApiReply read_api_reply(long status, std::string_view body, bool auth);

// One request: GET or POST of `path` ("/api/…") at server_url, asking for
// JSON, with the token (Authorization and X-Vorlek-Token) when `auth` is set
// and one is stored. A redirect to another scheme, host or port goes on
// without the token. The error is a Dutch text for the user.
Result<json> api_request(CloudSession& session, std::string_view method, std::string_view path, const ApiBody& body,
                         bool auth);

// The routes the pages may reach through `cloud:req`: "/api/" and then
// letters, digits and / _ - ? = & . %, but no "." or ".." path segment and
// no encoded "/", "\" or "." (so a request can never leave /api/).
bool cloud_path_allowed(std::string_view path);

}  // namespace vorlek
