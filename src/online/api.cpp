/*
 * Holds the signed-in state that requests read and clear, and the single request path. api_call
 * builds the HTTP request from server_url, the stored token and the body kind, then collects the
 * answer into a capped buffer and hands status and text to read_api_reply. That function decides
 * the value or error text and whether a 401 ends the session, which api_call then carries out by
 * clearing the CloudSession. cloud_path_allowed and the server_url helpers vet paths and addresses
 * that come from the pages and settings.
 */
#include "online/api.h"

#include <fmt/format.h>

#include <limits>

#include "core/log.h"
#include "core/store.h"
#include "platform/http_client.h"
#include "platform/keyring.h"

namespace vorlek {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

bool blank(std::string_view s) {
  for (char c : s)
    if (!is_space(c)) return false;
  return true;
}

// ASCII only: 'A' + 32 is 'a', and every other byte, UTF-8 included, passes unchanged.
char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// The path for the log: no query, which may hold what the user searched for.
std::string_view log_path(std::string_view path) { return path.substr(0, path.find('?')); }

}  // namespace

CloudSession::CloudSession(std::shared_ptr<SettingsStore> store, std::shared_ptr<platform::SecretVault> vault)
    : store_(std::move(store)), vault_(std::move(vault)) {}

std::string CloudSession::token() const { return store_->get_string("token"); }

// Runs under the write lock so start-up cannot interleave with a session write. A non-empty token
// already in the settings wins over the keyring, and the file is saved either way, which drops the
// token from it.
void CloudSession::load_token() {
  std::lock_guard<std::mutex> g(write_mu_);
  const json legacy = store_->get("token");
  if (legacy.is_string() && !legacy.get_ref<const std::string&>().empty()) {
    // An older version kept the token in settings.json: into the keyring
    // with it, and out of the file (the store never writes it).
    if (vault_ && vault_->store(legacy.get<std::string>())) log_info("[account] sessie naar de sleutelbos verplaatst");
    store_->save();
    return;
  }
  if (!vault_) return;
  // A missing or empty keyring entry leaves the stored token as it is.
  if (auto kept = vault_->load(); kept && !kept->empty()) store_->set("token", *kept);
}

void CloudSession::set_session(const json& token, const json& user) {
  std::lock_guard<std::mutex> g(write_mu_);
  store_->set("token", token);
  // A null or non-string token is written to the keyring as empty text, so clear() also empties
  // the keyring.
  if (vault_) vault_->store(token.is_string() ? token.get<std::string>() : std::string());
  store_->set("user", user);
}

void CloudSession::set_user(const json& user) { store_->set("user", user); }

std::string server_url(const SettingsStore& store) { return server_url_of(store.get("serverUrl")); }

std::string server_url_of(const json& setting) {
  // Null means the built-in address; any other non-text value is dumped as JSON text (bad UTF-8
  // replaced) and used as the address. Trailing slashes are all cut, so base + path has one slash
  // at the join.
  std::string url = setting.is_null() ? std::string() : setting.is_string() ? setting.get<std::string>() : setting.dump(-1, ' ', false, json::error_handler_t::replace);
  if (url.empty()) url = kDefaultServerUrl;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

bool server_url_allowed(std::string_view url) { return http_url_allowed(url); }

std::optional<std::string> server_url_refusal(const json& setting) {
  if (server_url_allowed(server_url_of(setting))) return std::nullopt;
  return "Het serveradres moet met https:// beginnen (http:// kan alleen naar deze computer).";
}

// A blank body counts as an empty object, and a body that is not JSON fails with the status in its
// text. Status 400 and up fails with the body's text `error`, else "HTTP status"; a lower status
// fails only on a non-null `error`. For example, 401 with error "x" to a signed request gives Err
// "x" and sign_out.
ApiReply read_api_reply(long status, std::string_view body, bool auth) {
  json reply = json::object();
  if (!blank(body)) {
    reply = json::parse(body, nullptr, false);
    if (reply.is_discarded()) return {Err{fmt::format("Onverwacht antwoord van de server (HTTP {}).", status)}, false};
  }
  auto error_text = [&] {
    if (reply.is_object()) {
      auto e = reply.find("error");
      if (e != reply.end() && e->is_string()) return e->get<std::string>();
    }
    return fmt::format("HTTP {}", status);
  };
  if (status >= 400) return {Err{error_text()}, status == 401 && auth};
  if (reply.is_object()) {
    auto e = reply.find("error");
    if (e != reply.end() && !e->is_null()) return {Err{error_text()}, false};
  }
  return {std::move(reply), false};
}

Result<json> api_request(CloudSession& session, std::string_view method, std::string_view path, const ApiBody& body,
                         bool auth) {
  return api_call(session, method, path, body, auth).result;
}

ApiAnswer api_call(CloudSession& session, std::string_view method, std::string_view path, const ApiBody& body,
                   bool auth, std::uint64_t max_body) {
  const std::string base = server_url(session.settings());
  const bool post = method == "POST";
  HttpRequest request{.method = post ? "POST" : "GET", .url = base + std::string(path)};
  request.max_body = std::numeric_limits<std::uint64_t>::max();  // the sink below holds the cap
  request.header("Accept", "application/json");
  // The token is read once per request; an unsigned request never carries it, even when one is
  // stored.
  if (const std::string token = session.token(); auth && !token.empty()) {
    request.header("Authorization", "Bearer " + token).header("X-Vorlek-Token", token);
  }
  // Only POST carries a body; for GET the body is ignored.
  if (post && body.kind == ApiBody::Kind::json) {
    request.json_body(body.value);
  } else if (post && body.kind == ApiBody::Kind::raw) {
    request.body = body.bytes;
    request.header("Content-Type", body.content_type);
  } else if (post && body.kind == ApiBody::Kind::file) {
    request.body = body.file;
    request.header("Content-Type", body.content_type);
  }

  // An answer larger than the cap is not read on: it counts as an answer
  // that is not JSON.
  std::string text;
  bool too_big = false;
  long status = 0;
  HttpBodySink sink;
  // Content-Length is trusted only when it is all digits and under 20 characters, so stoull cannot
  // throw or overflow. A larger declared length stops the transfer before any byte is read.
  sink.begin = [&](const HttpResponse& head) -> Result<void> {
    status = head.status;
    const std::string length = head.header("content-length");
    if (!length.empty() && length.size() < 20 && length.find_first_not_of("0123456789") == std::string::npos &&
        std::stoull(length) > max_body) {
      too_big = true;
      return Err{"te groot"};
    }
    return {};
  };
  sink.chunk = [&](const char* data, std::size_t n) {
    // Also caps answers without a usable Content-Length: the chunk that would pass max_body stops
    // the read.
    if (text.size() + n > max_body) {
      too_big = true;
      return false;
    }
    text.append(data, n);
    return true;
  };
  sink.why = "te groot";
  Result<HttpResponse> answer = api_agent().send(request, sink);
  // Checked before the send result, because a stopped transfer also fails the send; this way it
  // reports an unexpected answer rather than "not reachable".
  if (too_big) {
    log_warn("[cloud] {} {}: antwoord groter dan {} bytes", request.method, log_path(path), max_body);
    return {Err{fmt::format("Onverwacht antwoord van de server (HTTP {}).", status)}, status, {}};
  }
  if (!answer) {
    log_warn("[cloud] {} {}: {}", request.method, log_path(path), answer.error());
    return {Err{fmt::format("Server niet bereikbaar ({}): {}", base, answer.error())}, 0, {}};
  }
  ApiReply reply = read_api_reply(answer->status, text, auth);
  if (answer->status >= 400) log_info("[cloud] {} {} -> HTTP {}", request.method, log_path(path), answer->status);
  // The session is cleared only for a 401 to a signed request, and the error text is still
  // returned.
  if (reply.sign_out) session.clear();
  std::string code;
  if (!reply.result) {
    // The text is parsed again only to get `code`; a body that is not JSON leaves it empty.
    const json parsed = json::parse(text, nullptr, false);
    if (parsed.is_object() && parsed.contains("code") && parsed["code"].is_string()) code = parsed["code"].get<std::string>();
  }
  return {std::move(reply.result), answer->status, std::move(code)};
}

// For example, "/API/feed?q=a%2Fb" passes, since the prefix matches regardless of case and the
// escape sits in the query, while "/api/a/%2e%2e" and "/api/./x" fail.
bool cloud_path_allowed(std::string_view path) {
  constexpr std::string_view kPrefix = "/api/";
  // Something must follow the prefix, so "/api/" alone is refused.
  if (path.size() <= kPrefix.size()) return false;
  for (std::size_t i = 0; i < kPrefix.size(); ++i)
    if (lower_ascii(path[i]) != kPrefix[i]) return false;
  for (char c : path.substr(kPrefix.size())) {
    const char l = lower_ascii(c);
    const bool ok = (l >= 'a' && l <= 'z') || (c >= '0' && c <= '9') || c == '/' || c == '_' || c == '-' ||
                    c == '?' || c == '=' || c == '&' || c == '.' || c == '%';
    if (!ok) return false;
  }
  // The path part (the query may carry any encoded value) must stay below
  // /api/: no dot segment, and no dot or slash hidden in an escape.
  const std::string_view route = path.substr(0, path.find('?'));
  for (std::size_t i = 0; i < route.size(); ++i) {
    if (route[i] != '%') continue;
    // An escape needs two characters after %, so "%2" at the end of the route fails.
    if (i + 2 >= route.size()) return false;  // a cut escape
    const std::string esc{lower_ascii(route[i + 1]), lower_ascii(route[i + 2])};
    if (esc == "2e" || esc == "2f" || esc == "5c") return false;
  }
  std::size_t start = 0;
  // The <= bound checks the segment after the last slash too; the empty segment before the leading
  // slash passes harmlessly.
  while (start <= route.size()) {
    std::size_t end = route.find('/', start);
    if (end == std::string_view::npos) end = route.size();
    const std::string_view segment = route.substr(start, end - start);
    if (segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace vorlek
