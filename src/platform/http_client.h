// The program's one HTTP client (`api_agent`): every request to the cloud
// service, the video sites, the update server and the speech-model source
// goes through it. Callers never touch curl themselves.
//
// What every request gets:
// - one connection cache for the process (a curl share: connections, DNS and
//   TLS sessions), so a second request to the same host reuses its connection;
// - time-outs: connect 15 s; reading stalls after 120 s without a byte;
//   sending stalls after 600 s without a byte; no limit on a whole request
//   unless the caller sets one;
// - no proxy, whatever the environment says;
// - "User-Agent: Vorlek/<version>";
// - a cap on every body it reads (`Request::max_body`);
// - redirects followed by the client itself, at most 5, to https (plain http
//   only to a loopback address); when scheme, host or port change, the
//   credential headers (Authorization, Cookie, X-Vorlek-Token and any the
//   caller lists in `secret_headers`) are dropped before the next hop.
//
// Every call blocks its thread until the reply is read; calls from many
// threads run side by side.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace vorlek {

// Header names as sent; replies keep them lower-cased.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// A body read from part of a file, for chunked and resumable uploads.
struct HttpFileRange {
  std::filesystem::path path{};
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

struct HttpRequest {
  std::string method = "GET";  // any verb; sent upper-case as given
  std::string url{};
  HttpHeaders headers{};
  // No body: a POST/PUT/PATCH sends length 0, other methods send none.
  // Text: sent as it is. File range: streamed from the file.
  std::variant<std::monostate, std::string, HttpFileRange> body{};
  // Extra header names (any case) that never cross to another origin on a redirect.
  std::vector<std::string> secret_headers{};
  // Longest time for the whole request, redirects included; none = no limit.
  std::optional<std::chrono::seconds> timeout{};
  // Most bytes of one reply body the client reads; a larger body fails the call.
  std::uint64_t max_body = 0;  // 0 = kHttpMaxBody
  bool follow_redirects = true;
  // Upload progress: bytes sent of the body, body length. Called from the
  // request's thread, about once a second and at the end.
  std::function<void(std::uint64_t sent, std::uint64_t total)> upload_progress{};

  // Sets the body to compact JSON text and the header "Content-Type: application/json".
  HttpRequest& json_body(const json& value);
  // Adds one header.
  HttpRequest& header(std::string name, std::string value);
};

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;  // names lower-cased, in arrival order
  std::string body;     // empty for a call whose body went to a sink or a file
  std::string url;      // the address that answered (after redirects)

  // The first value of a header (name in any case), or the empty text.
  std::string header(std::string_view name) const;
  // The body parsed as JSON; the error is the parser's text.
  Result<json> json_body() const;
};

// Where a body goes when it is not kept in memory. `begin` is called once the
// final reply's status and headers are known, before its first byte; it may
// refuse the body (the call then fails with its text). `chunk` gets the bytes
// in order; a false return stops the transfer (the call fails with `why`).
struct HttpBodySink {
  std::function<Result<void>(const HttpResponse& head)> begin;
  std::function<bool(const char* data, std::size_t size)> chunk;
  std::string why = "schrijven mislukt";
};

// Most bytes of a reply kept in memory unless the request says otherwise: 32 MiB.
inline constexpr std::uint64_t kHttpMaxBody = 32ull * 1024 * 1024;

struct HttpTimeouts {
  std::chrono::seconds connect{15};
  std::chrono::seconds read_stall{120};
  std::chrono::seconds write_stall{600};
};

class HttpClient {
 public:
  explicit HttpClient(HttpTimeouts timeouts = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Any HTTP answer, whatever its status, is a value; the error is a transport
  // failure (name, connection, TLS, time-out, a body over the cap, a refused
  // redirect) in a short text.
  Result<HttpResponse> send(const HttpRequest& request);
  // The same with the final reply's body handed to `sink` instead of memory;
  // bodies of redirect replies are dropped. The cap applies to what reaches
  // the sink too.
  Result<HttpResponse> send(const HttpRequest& request, const HttpBodySink& sink);
  // The body of a reply with status below 400 written to `dest` (created or
  // truncated), with `progress(received, expected)` (expected 0 when the
  // length is not known). An error status fails with "HTTP {status}"; a
  // failed call leaves no file behind.
  Result<HttpResponse> download(const HttpRequest& request, const std::filesystem::path& dest,
                                std::function<void(std::uint64_t received, std::uint64_t expected)> progress = {});

  const HttpTimeouts& timeouts() const { return timeouts_; }

 private:
  struct Shared;
  Shared* shared_;
  HttpTimeouts timeouts_;
};

// The process's client, built on first use (thread-safe) and never destroyed.
HttpClient& api_agent();

// True for https, and for plain http to 127.0.0.0/8, [::1] or localhost.
bool http_url_allowed(std::string_view url);

// Scheme, host and port of an absolute URL ("https://a.b:8443"), lower-cased,
// with the scheme's default port filled in; empty when it is not one.
std::string http_origin(std::string_view url);

}  // namespace vorlek
