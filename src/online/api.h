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
#include "platform/http_client.h"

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
  enum class Kind { none = 1, json = 2, raw = 3, file = 4 };
  Kind kind = Kind::none;
  json value;                // Kind::json
  std::string bytes;         // Kind::raw
  std::string content_type;  // Kind::raw and Kind::file
  HttpFileRange file;        // Kind::file: read from the file as it is sent

  static ApiBody none() { return {}; }
  static ApiBody of_json(json v) { return {Kind::json, std::move(v), {}, {}, {}}; }
  static ApiBody raw(std::string bytes, std::string type) {
    return {Kind::raw, nullptr, std::move(bytes), std::move(type), {}};
  }
  static ApiBody file_range(HttpFileRange range, std::string type) {
    return {Kind::file, nullptr, {}, std::move(type), std::move(range)};
  }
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

// The most of one API answer the program reads: feed pages and profiles are
// a few hundred kilobytes at most.
inline constexpr std::uint64_t kApiMaxBody = 16ull * 1024 * 1024;

// The whole outcome of one request: the value or the error text, the HTTP
// status (0 without an answer) and the service's error `code` of a failed
// request (empty when it sent none), so a caller can tell "storage full" from
// other failures.
struct ApiAnswer {
  Result<json> result;
  long status = 0;
  std::string code;
};

// One request: GET or POST of `path` ("/api/…") at server_url, asking for
// JSON, with the token (Authorization and X-Vorlek-Token) when `auth` is set
// and one is stored. Every signed request of the program goes through here.
// The HTTP client sends it only over https or to a loopback address, and a
// redirect to another scheme, host or port goes on without the token. An
// answer over `max_body` bytes is not read on. The error is a Dutch text for
// the user.
ApiAnswer api_call(CloudSession& session, std::string_view method, std::string_view path, const ApiBody& body,
                   bool auth, std::uint64_t max_body = kApiMaxBody);
// The same, when only the value or the error text matters.
Result<json> api_request(CloudSession& session, std::string_view method, std::string_view path, const ApiBody& body,
                         bool auth);

// The routes the pages may reach through `cloud:req`: "/api/" and then
// letters, digits and / _ - ? = & . %, but no "." or ".." path segment and
// no encoded "/", "\" or "." (so a request can never leave /api/).
bool cloud_path_allowed(std::string_view path);

}  // namespace vorlek
