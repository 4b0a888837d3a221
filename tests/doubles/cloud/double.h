// What every route group of the cloud double shares: the state, the request
// log, the fault switches and a few reply helpers. A route group is one
// source file with one `add_*_routes(Double&)` function, listed in routes.h.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorlek::cloud_double {

using json = nlohmann::json;
using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

// The service's data, in memory only. `doc` holds everything a test may
// read or seed through /_double/state:
//   users:         username -> {id, username, email, password, role, avatar_url, ...}
//   sessions:      token -> username
//   codes:         one-time login-link code -> username
//   clips:         array of clip objects ({slug, user, title, likes, views, ...})
//   notifications: array of {id, read, text, ...} (one list for every user)
//   app_config:    the whole reply of GET /api/app-config
//   kick:          channel slug -> reply of the chat-room lookup
//   extra:         room for route groups that need a place of their own
// Binary things (avatars, uploaded files) live in `blobs`, never in `doc`.
struct State {
  std::mutex mu;
  json doc;
  std::map<std::string, std::string> blobs;
  // Blobs made of other blobs in order (an upload's file from its chunks),
  // put together only when read, as a store joins parts without copying.
  std::map<std::string, std::vector<std::string>> joined;
  std::int64_t next_id = 1;
};

// One received request, as the log keeps it.
struct LoggedRequest {
  std::int64_t seq = 0;
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // without the query
  json headers;        // name as sent -> value (the last one of a repeated name)
  std::size_t body_size = 0;
  json body;  // the body when it is JSON, else null
  std::string body_hex;  // the first 4096 bytes of the body, hexadecimal
  json to_json() const;
};

class Double {
 public:
  Double();

  State state;
  httplib::Server server;
  int port = 0;

  // Routes of a group. Every route is logged and passes the fault switches
  // before its handler runs; the handler may take the state's lock.
  void get(const std::string& pattern, Handler h);
  void post(const std::string& pattern, Handler h);
  void put(const std::string& pattern, Handler h);
  void del(const std::string& pattern, Handler h);

  // Control routes under /_double/ (never logged, never faulted).
  void control_get(const std::string& pattern, Handler h);
  void control_post(const std::string& pattern, Handler h);

  // Used by main.cpp: the answer for a path no group knows, after all
  // groups are registered.
  void add_fallback();

  // The address clients used for this request ("http://127.0.0.1:PORT").
  static std::string base_url(const httplib::Request& req);

  // Request log and fault switches, shared with the control routes.
  void log_request(const httplib::Request& req);
  std::vector<LoggedRequest> log_copy();
  void clear_log();
  // Waits until `count` logged requests match (method; a regular expression
  // over the target, path and query; empty matches all) or the time is up;
  // returns the matching ones.
  std::vector<LoggedRequest> wait_for(const std::string& method, const std::string& target_regex, std::size_t count,
                                      int timeout_ms);
  void add_fault(const json& spec);
  void clear_faults();
  void release_stalls();
  // Waits until `count` requests are held by a stall, or the time is up;
  // returns how many are held.
  std::size_t wait_stalled(std::size_t count, int timeout_ms);
  // Applies the first fault whose method and path match; true when it
  // answered the request (the handler must not run).
  bool apply_fault(const httplib::Request& req, httplib::Response& res);

 private:
  Handler wrap(Handler h);

  std::mutex log_mu_;
  std::condition_variable log_cv_;
  std::vector<LoggedRequest> log_;
  std::int64_t seq_ = 0;

  std::mutex fault_mu_;
  std::condition_variable stall_cv_;
  std::vector<json> faults_;
  std::uint64_t release_gen_ = 0;
  std::size_t stalled_ = 0;  // requests held by a stall now
};

// Reply helpers.
void reply(httplib::Response& res, int status, const json& body);
void reply_error(httplib::Response& res, int status, const std::string& text);
// The request body as JSON; null when it is empty or no JSON.
json body_json(const httplib::Request& req);

// The signed-in user's name for a request carrying a known session token
// (Authorization: Bearer …, else X-Vorlek-Token); nullopt otherwise.
// Call with state.mu held.
std::optional<std::string> session_user(State& state, const httplib::Request& req);
// The user as the service shows it: everything but the password.
json public_user(const json& user);
// A fresh random token of 32 hexadecimal digits.
std::string random_token();
// A text field of a request body; empty when missing or not a text.
std::string text_field(const json& body, const char* key);
// The clip with the slug, or null. Call with state.mu held.
json* find_clip(State& state, const std::string& slug);

// Paged lists (the feed, a profile's clips): the `page` query value from 1
// (1 when missing or no number), and one page of a list as
// {clips, page, more}, `size` clips to a page.
int page_param(const httplib::Request& req);
json paged(const json& all, int page, std::size_t size = 12);

// A stored clip as the service shows it to `me` (nullopt: signed out): its
// author as {username, avatar_url, badges}, whether `me` likes it, and its
// video address under `base` unless the clip names its own. Call with
// state.mu held.
json public_clip(State& state, const json& clip, const std::optional<std::string>& me, const std::string& base);

}  // namespace vorlek::cloud_double
