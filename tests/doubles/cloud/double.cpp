/*
 * Runs the in-memory test server. Each public route is wrapped so that its request is first
 * written to a log with sequence numbers, then checked against the test's fault switches, and only
 * then passed to the route's handler. Control routes under /_double skip both steps. Routes that
 * take a body have it read into one pre-sized buffer before the wrapper runs, so the log sees the
 * whole body. The log and the fault list each have their own mutex and condition variable. This
 * lets control routes wait for requests to arrive or for stalled ones to pile up, and free stalls
 * by bumping a generation counter. Shared helpers build replies, sessions, pages and the public
 * views of users and clips from State::doc.
 */
#include "double.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <regex>

namespace vorlek::cloud_double {

// body is null for bodies that are not JSON, so body_size and body_hex are how a test inspects
// binary uploads.
json LoggedRequest::to_json() const {
  return {{"seq", seq},       {"method", method},       {"target", target}, {"path", path},
          {"headers", headers}, {"body_size", body_size}, {"body", body},     {"body_hex", body_hex}};
}

// Every top-level key the routes use is created up front, so handlers such as session_user start
// from an empty object or array rather than a missing key.
Double::Double() {
  state.doc = {{"users", json::object()},         {"sessions", json::object()}, {"codes", json::object()},
               {"clips", json::array()},          {"notifications", json::array()},
               {"app_config", {{"app", json::object()}}}, {"kick", json::object()},
               {"extra", json::object()}};
  // Stalled requests each hold a worker; keep enough for the rest.
  server.new_task_queue = [] { return new httplib::ThreadPool(64); };
  // As a service's front end: answers go out at once (no wait for the
  // client's delayed acknowledgement of a half-sent answer), and a kept-alive
  // connection serves many requests.
  server.set_tcp_nodelay(true);
  server.set_keep_alive_max_count(1000);
  // Clips of any size are taken in (the library's own default refuses them).
  server.set_payload_max_length(std::uint64_t(16) << 30);
}

// Logging comes first, so requests that a fault answers or holds still appear in the log, and a
// test can wait_for a request that is stalled right now. When apply_fault answers, the route's
// handler never runs.
Handler Double::wrap(Handler h) {
  return [this, h = std::move(h)](const httplib::Request& req, httplib::Response& res) {
    log_request(req);
    if (apply_fault(req, res)) return;
    h(req, res);
  };
}

namespace {

// The body read into `req.body` (form parts into `req.files`) before the
// handler runs, as the server would, but into one buffer of the announced
// length: grown piece by piece, a clip's hundreds of megabytes were copied
// over and over, and the double, not the client, set the pace of an upload.
httplib::Server::HandlerWithContentReader read_whole(Handler h) {
  // Registered as a content-reader handler, so the library hands over the unread body instead of
  // reading it itself; h then sees req.body or req.files filled as for an ordinary route.
  return [h = std::move(h)](const httplib::Request& req, httplib::Response& res,
                            const httplib::ContentReader& content) {
    auto& r = const_cast<httplib::Request&>(req);  // the server's own request, filled before use
    if (req.is_multipart_form_data()) {
      // Holds the name of the part being read, so the data callbacks that follow a part's header
      // append to that entry.
      std::string part;
      content(
          [&](const httplib::MultipartFormData& file) {
            part = file.name;
            r.files.emplace(file.name, file);
            return true;
          },
          [&](const char* data, std::size_t n) {
            auto it = r.files.find(part);
            if (it != r.files.end()) it->second.content.append(data, n);
            return true;
          });
    } else {
      // The reservation is capped at 1 GiB, so a huge or false Content-Length cannot make reserve
      // ask for that much up front; a larger body still grows through append.
      constexpr std::uint64_t kMostReserved = 1ull << 30;
      const std::string length = req.get_header_value("Content-Length");
      // Only a plain decimal of at most 19 digits is used; any 19-digit number fits in uint64, so
      // stoull cannot throw. Anything else, such as "12a" or a missing header on a chunked upload,
      // reserves nothing.
      const std::uint64_t announced =
          !length.empty() && length.size() < 20 && length.find_first_not_of("0123456789") == std::string::npos
              ? std::stoull(length)
              : 0;
      r.body.reserve(static_cast<std::size_t>(std::min(announced, kMostReserved)));
      content([&](const char* data, std::size_t n) {
        r.body.append(data, n);
        return true;
      });
    }
    h(req, res);
  };
}

}  // namespace

// GET and DELETE carry no body to read, so they get only the log and fault wrapper.
void Double::get(const std::string& pattern, Handler h) { server.Get(pattern, wrap(std::move(h))); }
// Every route with a body reads it the same way, so they keep the order they
// were added in (the server tries these before plain handlers).
void Double::post(const std::string& pattern, Handler h) { server.Post(pattern, read_whole(wrap(std::move(h)))); }
void Double::put(const std::string& pattern, Handler h) { server.Put(pattern, read_whole(wrap(std::move(h)))); }
void Double::del(const std::string& pattern, Handler h) { server.Delete(pattern, wrap(std::move(h))); }
// Control routes are not wrapped, so a test's own calls to inspect or configure the double neither
// fill the log nor trip a fault, even a catch-all stall.
void Double::control_get(const std::string& pattern, Handler h) { server.Get("/_double" + pattern, std::move(h)); }
void Double::control_post(const std::string& pattern, Handler h) {
  // Still reads the body through read_whole, so control handlers can parse req.body.
  server.Post("/_double" + pattern, read_whole(std::move(h)));
}

// Must run after every group is added: the server tries patterns in the order they were added, and
// ".*" matches any path, so added earlier it would hide every later route. Because it goes through
// get, post, put and del, unknown paths are also logged and can be faulted.
void Double::add_fallback() {
  auto unknown = [](const httplib::Request&, httplib::Response& res) {
    reply_error(res, 404, "Onbekend API-pad");
  };
  get(".*", unknown);
  post(".*", unknown);
  put(".*", unknown);
  del(".*", unknown);
}

std::string Double::base_url(const httplib::Request& req) {
  std::string host = req.get_header_value("Host");
  return "http://" + (host.empty() ? std::string("127.0.0.1") : host);
}

namespace {

// Two lowercase digits per byte, high nibble first: byte 0xA5 gives "a5". A limit of 4096
// therefore yields at most 8192 characters.
std::string hex_prefix(const std::string& bytes, std::size_t limit) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  const std::size_t n = std::min(bytes.size(), limit);
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// `what` is the path for fault switches, the whole target for waits.
bool matches(const std::string& what, const std::string& method_of, const std::string& method,
             const std::string& regex) {
  // An empty method or regex matches anything. An invalid regex matches nothing instead of
  // throwing on the request thread. regex_match needs the whole text to match, so the pattern
  // "/api" does not match "/api/me".
  if (!method.empty() && method_of != method) return false;
  if (regex.empty()) return true;
  try {
    return std::regex_match(what, std::regex(regex));
  } catch (const std::regex_error&) {
    return false;
  }
}

// The socket of this request, found among our own descriptors by the
// client's port, so that a fault can end the connection with a reset.
int socket_of(const httplib::Request& req, int our_port) {
  // Scans every open descriptor of the process, making one getpeername and getsockname call for
  // each. Requiring both the client's port and our own port picks out the accepted connection.
  // Only IPv4 peers are considered. Returns -1 when nothing matches or /proc cannot be read.
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  int found = -1;
  while (dirent* e = readdir(dir)) {
    const int fd = std::atoi(e->d_name);
    // Skips the standard streams; the "." and ".." entries parse to 0 and are skipped too.
    if (fd <= 2) continue;
    sockaddr_in peer{}, local{};
    socklen_t pl = sizeof peer, ll = sizeof local;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0 || peer.sin_family != AF_INET) continue;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
    if (ntohs(peer.sin_port) == req.remote_port && ntohs(local.sin_port) == our_port) {
      found = fd;
      break;
    }
  }
  closedir(dir);
  return found;
}

// Ends the connection with a TCP reset: linger 0, then the descriptor's last
// reference goes away (replaced by /dev/null, so the server's own close later
// cannot hit a descriptor someone else opened meanwhile).
void reset_connection(int fd) {
  // Linger on with a time of 0 makes the final close send a reset and drop unsent data, instead of
  // a normal FIN.
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  // If /dev/null cannot be opened, the socket stays open with only the linger option set.
  if (null_fd < 0) return;
  // dup2 closes the socket and puts /dev/null under the same number in one step, so the number
  // stays taken until the server closes it.
  dup2(null_fd, fd);
  close(null_fd);
}

}  // namespace

// Runs before any fault or handler, on the body that read_whole filled (empty for GET and DELETE).
// The address entries the server adds to the headers are dropped, so only what the client sent is
// kept. A repeated header keeps its last value because each one overwrites the same key.
void Double::log_request(const httplib::Request& req) {
  LoggedRequest r;
  r.method = req.method;
  r.target = req.target;
  r.path = req.path;
  r.headers = json::object();
  for (const auto& [k, v] : req.headers) {
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
    r.headers[k] = v;
  }
  r.body_size = req.body.size();
  // Parsing with exceptions off turns a body that is not JSON into a discarded value, which the
  // next line turns into null.
  r.body = json::parse(req.body, nullptr, false);
  if (r.body.is_discarded()) r.body = nullptr;
  r.body_hex = hex_prefix(req.body, 4096);
  {
    std::lock_guard<std::mutex> g(log_mu_);
    // The number is taken under the same lock as push_back, so log order equals seq order. seq
    // starts at 1 and keeps counting after clear_log.
    r.seq = ++seq_;
    log_.push_back(std::move(r));
  }
  log_cv_.notify_all();
}

// Returns a copy, so callers can serialize it without holding log_mu_.
std::vector<LoggedRequest> Double::log_copy() {
  std::lock_guard<std::mutex> g(log_mu_);
  return log_;
}

void Double::clear_log() {
  std::lock_guard<std::mutex> g(log_mu_);
  log_.clear();
}

std::vector<LoggedRequest> Double::wait_for(const std::string& method, const std::string& target_regex,
                                            std::size_t count, int timeout_ms) {
  std::unique_lock<std::mutex> lk(log_mu_);
  std::vector<LoggedRequest> hits;
  // Rebuilds hits from scratch on each check. On timeout, hits holds the last match list, which
  // may be shorter than count. A count of 0 returns at once.
  auto enough = [&] {
    hits.clear();
    for (const auto& r : log_)
      if (matches(r.target, r.method, method, target_regex)) hits.push_back(r);
    return hits.size() >= count;
  };
  log_cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), enough);
  return hits;
}

// Faults are kept in the order they were added, and apply_fault uses the first that matches, so an
// earlier broad fault hides later, narrower ones.
void Double::add_fault(const json& spec) {
  std::lock_guard<std::mutex> g(fault_mu_);
  faults_.push_back(spec);
}

void Double::clear_faults() {
  std::lock_guard<std::mutex> g(fault_mu_);
  faults_.clear();
}

// Bumps a generation instead of setting a flag. Each stalled request waits for the generation to
// differ from the one it saw when its fault matched. So one release frees every request matched so
// far, but not those that stall afterwards.
void Double::release_stalls() {
  {
    std::lock_guard<std::mutex> g(fault_mu_);
    ++release_gen_;
  }
  stall_cv_.notify_all();
}

// stalled_ rises when a request enters a stall and falls when it leaves; each entry notifies
// stall_cv_, so this wait wakes as the count grows.
std::size_t Double::wait_stalled(std::size_t count, int timeout_ms) {
  std::unique_lock<std::mutex> lk(fault_mu_);
  stall_cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return stalled_ >= count; });
  return stalled_;
}

// Matches on the path without the query. The fault is copied and its times count updated under
// fault_mu_. With times: 2, the first two matching requests get the fault and it is then removed;
// a times of 1 or less is removed at its first use. A fault without times stays until
// clear_faults.
bool Double::apply_fault(const httplib::Request& req, httplib::Response& res) {
  json f;
  std::uint64_t gen = 0;
  {
    std::lock_guard<std::mutex> g(fault_mu_);
    auto it = faults_.begin();
    for (; it != faults_.end(); ++it) {
      if (matches(req.path, req.method, it->value("method", ""), it->value("path", ""))) break;
    }
    if (it == faults_.end()) return false;
    f = *it;
    if (it->contains("times")) {
      const int left = it->value("times", 1) - 1;
      if (left <= 0) faults_.erase(it);
      else (*it)["times"] = left;
    }
    // Taken under the same lock as the match, so a release that comes between the match and the
    // wait below still frees this request.
    gen = release_gen_;
  }
  if (f.value("stall", false)) {
    // Holds the request until the test releases it (or the stall's own
    // limit passes); nothing is sent meanwhile.
    std::unique_lock<std::mutex> lk(fault_mu_);
    // Without stall_ms, the limit is 600000 ms. wait_for gives up fault_mu_ while sleeping, so
    // other requests can match faults meanwhile.
    const int limit_ms = f.value("stall_ms", 600000);
    ++stalled_;
    stall_cv_.notify_all();  // for wait_stalled
    stall_cv_.wait_for(lk, std::chrono::milliseconds(limit_ms), [&] { return release_gen_ != gen; });
    --stalled_;
    // After the wait, only a fault with status or reset goes on to the answer steps below.
    // Otherwise the route's handler answers, even when the fault also holds body, json, redirect
    // or big.
    if (!f.contains("status") && !f.contains("reset")) return false;  // then answers normally
  }
  // When the socket is found, the server's later reply goes to /dev/null. When it is not found,
  // the client receives this 500.
  if (f.value("reset", false)) {
    const int fd = socket_of(req, port);
    if (fd >= 0) reset_connection(fd);
    res.status = 500;
    return true;
  }
  if (f.contains("redirect")) {
    // status can replace the default 302, for example with 301 or 307.
    res.status = f.value("status", 302);
    res.set_header("Location", f["redirect"].get<std::string>());
    return true;
  }
  // Example with big 12: bytes 0 to 7 are the head {"pad":", bytes 8 and 9 are 'a', byte 10 is '"'
  // and byte 11 is '}', giving {"pad":"aa"}.
  if (f.contains("big")) {
    // A valid JSON object of exactly `big` bytes, streamed.
    const std::size_t total = f["big"].get<std::size_t>();
    res.status = f.value("status", 200);
    res.set_content_provider(total, "application/json",
                             [total](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               static const std::string head = "{\"pad\":\"";
                               // Each call writes at most 64 KiB; the library calls again with the
                               // next offset until total bytes are sent.
                               std::string chunk(std::min<std::size_t>(length, 1 << 16), 'a');
                               for (std::size_t i = 0; i < chunk.size(); ++i) {
                                 const std::size_t at = offset + i;
                                 if (at < head.size()) chunk[i] = head[at];
                                 else if (at == total - 2) chunk[i] = '"';
                                 else if (at == total - 1) chunk[i] = '}';
                               }
                               return sink.write(chunk.data(), chunk.size());
                             });
    return true;
  }
  // json takes precedence over body. body defaults to empty, its type to application/json unless
  // content_type is given, and status to 200.
  if (f.contains("status") || f.contains("body") || f.contains("json")) {
    res.status = f.value("status", 200);
    if (f.contains("json")) res.set_content(f["json"].dump(), "application/json");
    else res.set_content(f.value("body", std::string()), f.value("content_type", std::string("application/json")));
    return true;
  }
  // A fault with only method, path or times lets the request through, but still uses up one of its
  // times.
  return false;
}

void reply(httplib::Response& res, int status, const json& body) {
  res.status = status;
  // Compact output. The replace handler turns invalid UTF-8 in stored strings into U+FFFD instead
  // of throwing in the middle of a reply.
  res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

void reply_error(httplib::Response& res, int status, const std::string& text) {
  reply(res, status, json{{"error", text}});
}

// An empty body fails to parse as well, so it also yields null.
json body_json(const httplib::Request& req) {
  json j = json::parse(req.body, nullptr, false);
  return j.is_discarded() ? json(nullptr) : j;
}

std::optional<std::string> session_user(State& state, const httplib::Request& req) {
  std::string token;
  const std::string auth = req.get_header_value("Authorization");
  // A Bearer token takes precedence; X-Vorlek-Token is read only when there is no Bearer header,
  // or when it has nothing after "Bearer ". The prefix check is case-sensitive.
  if (auth.rfind("Bearer ", 0) == 0) token = auth.substr(7);
  if (token.empty()) token = req.get_header_value("X-Vorlek-Token");
  if (token.empty()) return std::nullopt;
  const json& sessions = state.doc["sessions"];
  auto it = sessions.find(token);
  if (it == sessions.end() || !it->is_string()) return std::nullopt;
  const std::string name = it->get<std::string>();
  // A token whose user was removed counts as signed out.
  if (!state.doc["users"].contains(name)) return std::nullopt;
  return name;
}

json public_user(const json& user) {
  json out = user;
  // Works on a copy; values that are not objects are returned unchanged.
  if (out.is_object()) out.erase("password");
  return out;
}

std::string random_token() {
  // One generator per thread, seeded once, so concurrent handler threads need no lock.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  char buf[33];
  // Two 64-bit draws, each printed as 16 zero-padded hex digits, make 32 digits; buf has room for
  // the terminator.
  std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(rng()),
                static_cast<unsigned long long>(rng()));
  return buf;
}

int page_param(const httplib::Request& req) {
  try {
    // A missing or non-numeric value throws and gives 1. A value of 0 or less becomes 1. "3x"
    // gives 3, because stoi stops at the first non-digit.
    return std::max(1, std::stoi(req.get_param_value("page")));
  } catch (...) {
    return 1;
  }
}

json paged(const json& all, int page, std::size_t size) {
  json out = json::array();
  // Example with 30 clips and a size of 12: page 2 takes indexes 12 to 23 and more is true (30 >
  // 24); page 3 takes 24 to 29 and more is false. A page past the end gives an empty list.
  const std::size_t from = (static_cast<std::size_t>(page) - 1) * size;
  for (std::size_t i = from; i < all.size() && i < from + size; ++i) out.push_back(all[i]);
  return {{"clips", out}, {"page", page}, {"more", all.size() > from + size}};
}

json public_clip(State& state, const json& clip, const std::optional<std::string>& me, const std::string& base) {
  json out = clip;
  // likers and size are kept only inside the double; the reply shows liked instead.
  out.erase("likers");
  out.erase("size");
  // Uploads store the owner's name; seeded clips may hold the author already.
  const json stored = clip.value("user", json(nullptr));
  // A name as text or an object's username is used; anything else gives an empty name.
  const std::string name = stored.is_string() ? stored.get<std::string>() : stored.is_object() ? stored.value("username", "") : "";
  const json& users = state.doc["users"];
  // An author missing from users shows a null avatar and no badges.
  const json user = users.is_object() && users.contains(name) ? users[name] : json::object();
  out["user"] = {{"username", name},
                 {"avatar_url", user.value("avatar_url", json(nullptr))},
                 {"badges", user.value("badges", json::array())}};
  const json likers = clip.value("likers", json::array());
  // Always false when signed out.
  out["liked"] = me && std::find(likers.begin(), likers.end(), *me) != likers.end();
  if (!out.contains("video_url")) out["video_url"] = base + "/v/" + clip.value("slug", "");
  return out;
}

std::string text_field(const json& body, const char* key) {
  // A number or any other non-text value gives an empty string, just like a missing key.
  return body.is_object() && body.contains(key) && body[key].is_string() ? body[key].get<std::string>() : "";
}

json* find_clip(State& state, const std::string& slug) {
  // Linear scan returning the first clip with the slug. The pointer is valid only while st.mu is
  // held and the clips array is not changed.
  for (auto& c : state.doc["clips"])
    if (c.value("slug", "") == slug) return &c;
  return nullptr;
}

}  // namespace vorlek::cloud_double
