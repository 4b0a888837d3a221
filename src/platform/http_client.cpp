/*
 * Sends HTTP requests through libcurl with its own redirect handling, size cap and stall watch,
 * allowing https and plain http to loopback hosts only. HttpClient::send runs one curl transfer
 * per hop: it fills a Hop with the request, limits and body source, wires on_header, on_body,
 * on_progress and read_body to it, and on a followable redirect loops with the new URL, dropping
 * secret headers when the origin changes. Each thread reuses one curl handle through HopHandle,
 * and each client's curl share pools connections, DNS results and TLS sessions under per-kind
 * mutexes. download streams the reply into a file through an HttpBodySink and removes that file on
 * failure.
 */
#include "platform/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <stdio.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>

#include "core/log.h"
#include "core/thread_group.h"

namespace vorlek {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kMaxRedirects = 5;

std::string lower(std::string_view s) {
  std::string out(s);
  // Lowers ASCII only: bytes outside A–Z, including UTF-8 sequences, are kept unchanged.
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return out;
}

std::string trim(std::string_view s) {
  std::size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t' || s[a] == '\r' || s[a] == '\n')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r' || s[b - 1] == '\n')) --b;
  return std::string(s.substr(a, b - a));
}

struct UrlParts {
  std::string scheme, host, port;
};

std::optional<UrlParts> split_url(std::string_view url) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::unique_ptr<CURLU, void (*)(CURLU*)> closer(u, &curl_url_cleanup);
  // Any text libcurl's URL parser rejects fails the whole split, which http_url_allowed treats as
  // not allowed.
  if (curl_url_set(u, CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return std::nullopt;
  UrlParts p;
  // CURLU_DEFAULT_PORT fills in the scheme's port when the URL names none, so an https URL without
  // a port and one with :443 yield the same origin.
  for (auto [part, out, flags] : {std::tuple{CURLUPART_SCHEME, &p.scheme, 0u},
                                  std::tuple{CURLUPART_HOST, &p.host, 0u},
                                  std::tuple{CURLUPART_PORT, &p.port, unsigned(CURLU_DEFAULT_PORT)}}) {
    char* v = nullptr;
    // A URL lacking any of the three parts fails the split.
    if (curl_url_get(u, part, &v, flags) != CURLUE_OK || !v) return std::nullopt;
    *out = lower(v);
    curl_free(v);
  }
  return p;
}

bool loopback_host(const std::string& host) {
  if (host == "localhost" || host == "[::1]" || host == "::1") return true;
  // 127.0.0.0/8 in dotted form only: four decimal parts, the first 127.
  if (host.rfind("127.", 0) != 0) return false;
  int parts = 0;
  std::size_t i = 0;
  while (i <= host.size()) {
    std::size_t j = host.find('.', i);
    if (j == std::string::npos) j = host.size();
    const std::string_view part(host.data() + i, j - i);
    if (part.empty() || part.size() > 3) return false;
    int v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    if (v > 255) return false;
    ++parts;
    i = j + 1;
  }
  return parts == 4;
}

// Headers that carry who the caller is: they never reach another origin.
bool secret_header(std::string_view name, const std::vector<std::string>& extra) {
  const std::string n = lower(name);
  // Names compare lowered, so Authorization in any letter case matches; request.secret_headers
  // adds to the fixed set.
  if (n == "authorization" || n == "cookie" || n == "x-vorlek-token" || n == "proxy-authorization") return true;
  for (const auto& e : extra)
    if (lower(e) == n) return true;
  return false;
}

// The body being sent: from memory or a file range; rewound for each hop.
struct BodySource {
  const std::string* text = nullptr;
  FILE* file = nullptr;
  std::uint64_t length = 0;
  std::uint64_t sent = 0;
  std::string error;
};

size_t read_body(char* buffer, size_t size, size_t count, void* user) {
  auto& b = *static_cast<BodySource*>(user);
  // Sends at most what is left of length; once sent reaches length the callback returns 0, which
  // ends the upload.
  const std::uint64_t want = std::min<std::uint64_t>(size * count, b.length - b.sent);
  if (want == 0) return 0;
  if (b.text) {
    std::memcpy(buffer, b.text->data() + b.sent, want);
    b.sent += want;
    return want;
  }
  const size_t n = std::fread(buffer, 1, want, b.file);
  // fread returning 0 before length bytes went out means a read error or a file shorter than the
  // range; the reason is kept in error and the transfer aborted.
  if (n == 0) {
    b.error = std::ferror(b.file) ? std::generic_category().message(errno) : "bestand is korter dan verwacht";
    return CURL_READFUNC_ABORT;
  }
  b.sent += n;
  return n;
}

// One exchange with one address.
struct Hop {
  CURL* curl = nullptr;
  const HttpRequest* request = nullptr;
  const HttpBodySink* sink = nullptr;  // only for the final reply
  bool may_redirect = false;
  HttpResponse response;
  std::uint64_t cap = kHttpMaxBody;
  std::uint64_t received = 0;
  bool started = false;  // the first body byte (or the end) has been seen
  bool redirect = false;  // this reply is a redirect the client will follow
  std::string abort_why;  // set when a callback stopped the transfer
  // Stall watch.
  const HttpTimeouts* timeouts = nullptr;
  // One end time for the whole request, shared by every hop; empty without request.timeout.
  std::optional<Clock::time_point> deadline;
  // When the download and upload byte counters last moved; on_progress measures the stall limits
  // from these.
  Clock::time_point last_read{};
  Clock::time_point last_write{};
  curl_off_t seen_dl = 0, seen_ul = 0;
  BodySource* body = nullptr;
  Clock::time_point last_progress_report{};
};

bool is_redirect_status(long s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& h = *static_cast<Hop*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    h.response.headers.clear();  // an interim reply (100 Continue) came first
    return n;
  }
  const auto colon = line.find(':');
  // Names are trimmed and lowered, values trimmed; lines without a colon, or starting with one,
  // such as the blank line ending the headers, are skipped.
  if (colon != std::string_view::npos && colon > 0)
    h.response.headers.emplace_back(lower(trim(line.substr(0, colon))), trim(line.substr(colon + 1)));
  return n;
}

// Called before the first body byte and, for an empty body, after the transfer.
bool start_body(Hop& h) {
  h.started = true;
  // Reads the status from curl once the header blocks have been received, rather than parsing the
  // status line.
  curl_easy_getinfo(h.curl, CURLINFO_RESPONSE_CODE, &h.response.status);
  // A redirect is followed only when the request allows it, the status is 301, 302, 303, 307 or
  // 308, and a Location header is present; for it neither the length check nor the sink applies.
  h.redirect = h.may_redirect && is_redirect_status(h.response.status) && !h.response.header("location").empty();
  if (h.redirect) return true;
  const std::string length = h.response.header("content-length");
  // Only a digit string shorter than 20 characters is parsed, so stoull can neither throw nor
  // overflow; a Content-Length of 20000000 against a cap of 10000000 aborts before any byte is
  // stored.
  if (!length.empty() && length.find_first_not_of("0123456789") == std::string::npos && length.size() < 20 &&
      std::stoull(length) > h.cap) {
    h.abort_why = fmt::format("antwoord te groot (meer dan {} bytes)", h.cap);
    return false;
  }
  if (h.sink && h.sink->begin) {
    // The sink's begin sees the final headers before any body byte; an error from it stops the
    // transfer with that message.
    Result<void> ok = h.sink->begin(h.response);
    if (!ok) {
      h.abort_why = ok.error();
      return false;
    }
  }
  return true;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& h = *static_cast<Hop*>(user);
  const size_t n = size * count;
  // The first body chunk runs start_body; a refusal makes curl fail with a write error, and send
  // reports abort_why.
  if (!h.started && !start_body(h)) return CURL_WRITEFUNC_ERROR;
  h.received += n;
  // Counted before the redirect check, so an oversized redirect body fails too.
  if (h.received > h.cap) {
    h.abort_why = fmt::format("antwoord te groot (meer dan {} bytes)", h.cap);
    return CURL_WRITEFUNC_ERROR;
  }
  if (h.redirect) return n;  // a redirect's own body is not wanted
  if (h.sink) {
    // A chunk callback answering false aborts with the sink's why text as the message.
    if (h.sink->chunk && !h.sink->chunk(data, n)) {
      h.abort_why = h.sink->why;
      return CURL_WRITEFUNC_ERROR;
    }
    return n;
  }
  // Without a sink the body collects in memory, bounded by cap.
  h.response.body.append(data, n);
  return n;
}

int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
  auto& h = *static_cast<Hop*>(user);
  const auto now = Clock::now();
  // Any change in a byte counter counts as activity and restarts that direction's stall timer.
  if (dlnow != h.seen_dl) {
    h.seen_dl = dlnow;
    h.last_read = now;
  }
  if (ulnow != h.seen_ul) {
    h.seen_ul = ulnow;
    h.last_write = now;
    // Waiting for the answer starts when the last byte went out.
    h.last_read = now;
  }
  if (h.deadline && now >= *h.deadline) {
    h.abort_why = "het verzoek duurde te lang";
    // A non-zero return makes curl abort the transfer; send then reports abort_why.
    return 1;
  }
  if (given_up_here()) {
    h.abort_why = "afgebroken: Vorlek sluit af";
    return 1;
  }
  // While upload bytes remain only the write stall applies, afterwards or without a body the read
  // stall does; a 10 MB PUT with 4 MB uploaded is judged on last_write.
  const bool sending = h.body && h.body->length > 0 && ulnow < static_cast<curl_off_t>(h.body->length);
  if (sending) {
    if (now - h.last_write > h.timeouts->write_stall) {
      h.abort_why = fmt::format("verzenden vastgelopen (niets verstuurd in {} s)", h.timeouts->write_stall.count());
      return 1;
    }
  } else if (now - h.last_read > h.timeouts->read_stall) {
    h.abort_why = fmt::format("geen antwoord (niets ontvangen in {} s)", h.timeouts->read_stall.count());
    return 1;
  }
  // Reports at most once a second, and whenever ulnow equals the full length, only for a non-empty
  // body with a callback set.
  if (h.body && h.request->upload_progress && h.body->length > 0 &&
      (now - h.last_progress_report >= std::chrono::seconds(1) ||
       ulnow == static_cast<curl_off_t>(h.body->length))) {
    h.last_progress_report = now;
    h.request->upload_progress(static_cast<std::uint64_t>(ulnow), h.body->length);
  }
  return 0;
}

struct SlistCloser {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

struct HttpClient::Shared {
  CURLSH* share = nullptr;
  // One mutex per curl_lock_data kind, indexed by its value, so different shared kinds lock
  // independently.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
};

namespace {

void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  // The access mode is ignored: shared and exclusive requests take the same mutex.
  static_cast<std::array<std::mutex, CURL_LOCK_DATA_LAST>*>(user)->at(data).lock();
}
void unlock_share(CURL*, curl_lock_data data, void* user) {
  static_cast<std::array<std::mutex, CURL_LOCK_DATA_LAST>*>(user)->at(data).unlock();
}

// One handle per thread, kept between requests: a new one sets up its own
// wake-up sockets and buffers every time, which costs more than a short
// request to a kept-alive connection. A request made while the thread's
// handle is busy (from one of its callbacks) gets a handle of its own.
struct ThreadHandle {
  CURL* curl = nullptr;
  bool busy = false;
  ~ThreadHandle() {
    if (curl) curl_easy_cleanup(curl);
  }
};
// Destroyed at thread exit, which cleans up the kept handle.
thread_local ThreadHandle t_handle;

// The handle for one exchange: the thread's own, reset, or a fresh one.
// Given back detached from the connection cache, so that a client may go
// away while the thread lives on.
class HopHandle {
 public:
  // Reuses the thread's handle when it is free; curl_easy_reset clears the previous request's
  // options while the handle keeps its open connections and caches.
  HopHandle() {
    if (!t_handle.busy) {
      if (t_handle.curl) curl_easy_reset(t_handle.curl);
      else t_handle.curl = curl_easy_init();
      if (t_handle.curl) {
        curl_ = t_handle.curl;
        t_handle.busy = true;
        own_ = false;
        return;
      }
    }
    // The thread's handle is busy or could not be made: this object owns a separate one and cleans
    // it up; if it is null, send reports HTTP as unavailable.
    curl_ = curl_easy_init();
  }
  ~HopHandle() {
    if (!curl_) return;
    if (own_) {
      curl_easy_cleanup(curl_);
    } else {
      curl_easy_setopt(curl_, CURLOPT_SHARE, nullptr);
      t_handle.busy = false;
    }
  }
  HopHandle(const HopHandle&) = delete;
  HopHandle& operator=(const HopHandle&) = delete;
  CURL* get() const { return curl_; }

 private:
  CURL* curl_ = nullptr;
  bool own_ = true;
};

void global_init() {
  static std::once_flag once;
  // Runs once per process, before the first share or easy handle is made.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

HttpRequest& HttpRequest::json_body(const json& value) {
  // The body becomes compact JSON text and a Content-Type header is appended to the header list.
  body = value.dump();
  return header("Content-Type", "application/json");
}

HttpRequest& HttpRequest::header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

// Matches case-insensitively because on_header stores names lowered; the first match wins, and a
// missing header gives an empty string.
std::string HttpResponse::header(std::string_view name) const {
  const std::string n = lower(name);
  for (const auto& [k, v] : headers)
    if (k == n) return v;
  return {};
}

Result<json> HttpResponse::json_body() const {
  // Parses without exceptions; a malformed body becomes the error result.
  json value = json::parse(body, nullptr, false);
  if (value.is_discarded()) return Err{"geen geldige JSON"};
  return value;
}

HttpClient::HttpClient(HttpTimeouts timeouts) : shared_(new Shared), timeouts_(timeouts) {
  global_init();
  // When curl_share_init fails, share stays null and handles run without shared caches.
  shared_->share = curl_share_init();
  if (shared_->share) {
    curl_share_setopt(shared_->share, CURLSHOPT_LOCKFUNC, lock_share);
    curl_share_setopt(shared_->share, CURLSHOPT_UNLOCKFUNC, unlock_share);
    curl_share_setopt(shared_->share, CURLSHOPT_USERDATA, &shared_->locks);
    // Connections, DNS results and TLS sessions are shared among all handles this client sets up,
    // guarded by lock_share and unlock_share.
    curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
}

HttpClient::~HttpClient() {
  if (shared_->share) curl_share_cleanup(shared_->share);
  delete shared_;
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request) { return send(request, HttpBodySink{}); }

Result<HttpResponse> HttpClient::send(const HttpRequest& request, const HttpBodySink& sink_in) {
  // A sink with neither callback counts as none, so the body is buffered in the response.
  const HttpBodySink* sink = (sink_in.begin || sink_in.chunk) ? &sink_in : nullptr;
  const std::string method = request.method.empty() ? std::string("GET") : request.method;
  std::string url = request.url;
  std::string current_method = method;
  // Turns false once a redirect changes the request to GET; later hops send no body.
  bool with_body = true;
  // A working copy: redirects may strip secret and content headers while the request itself stays
  // unchanged.
  HttpHeaders headers = request.headers;
  // One deadline for all hops together, not for each hop.
  const std::optional<Clock::time_point> deadline =
      request.timeout ? std::optional(Clock::now() + *request.timeout) : std::nullopt;

  for (int hop_no = 0;; ++hop_no) {
    // Checked on every hop including the first, so plain http to a non-loopback host fails before
    // any connection.
    if (!http_url_allowed(url)) return Err{"alleen https is toegestaan"};
    HopHandle handle;
    CURL* curl = handle.get();
    if (!curl) return Err{"HTTP niet beschikbaar"};

    // The body, opened again for every hop that sends it.
    BodySource source;
    std::unique_ptr<FILE, int (*)(FILE*)> file(nullptr, &std::fclose);
    const bool body_method = current_method == "POST" || current_method == "PUT" || current_method == "PATCH";
    bool sends_body = false;
    if (with_body) {
      if (const auto* text = std::get_if<std::string>(&request.body)) {
        source.text = text;
        source.length = text->size();
        sends_body = true;
      } else if (const auto* range = std::get_if<HttpFileRange>(&request.body)) {
        // The file is reopened and sought to offset on each hop, so a 307 or 308 resends the same
        // range.
        file.reset(std::fopen(range->path.c_str(), "rb"));
        if (!file) return Err{std::generic_category().message(errno)};
        if (::fseeko(file.get(), static_cast<off_t>(range->offset), SEEK_SET) != 0)
          return Err{std::generic_category().message(errno)};
        source.file = file.get();
        source.length = range->length;
        sends_body = true;
      }
    }
    // A POST, PUT or PATCH without a body still sends one of length 0, with that explicit size.
    if (!sends_body && body_method) sends_body = true;  // an empty body of length 0

    Hop h;
    h.curl = curl;
    h.request = &request;
    h.sink = sink;
    h.may_redirect = request.follow_redirects;
    // A max_body of 0 means the default kHttpMaxBody.
    h.cap = request.max_body ? request.max_body : kHttpMaxBody;
    h.timeouts = &timeouts_;
    h.deadline = deadline;
    // Both stall timers start when the hop starts, before any byte moves.
    h.last_read = h.last_write = Clock::now();
    h.body = sends_body ? &source : nullptr;

    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_SHARE, shared_->share);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROXY, "");  // never a proxy from the environment
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are followed below, by our own rule
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "Vorlek/" VORLEK_VERSION);
    // connect counts seconds and curl takes milliseconds: 10 s becomes 10000.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts_.connect.count() * 1000));
    if (deadline) {
      // Each hop gets only the time left until the shared deadline: 30 s in total with 12 s spent
      // leaves 18000 ms.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return Err{"het verzoek duurde te lang"};
      curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
    }
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &h);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &h);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &h);

    // Owns the header list built below; it outlives curl_easy_perform, during which curl reads it.
    std::unique_ptr<curl_slist, SlistCloser> list;
    auto add = [&](const std::string& line) {
      // curl_slist_append returns the list head; on a null return the existing list is kept and
      // that line dropped.
      curl_slist* next = curl_slist_append(list.get(), line.c_str());
      if (next) {
        (void)list.release();
        list.reset(next);
      }
    };
    for (const auto& [name, value] : headers) add(name + ": " + value);
    add("Expect:");  // no 100-continue round trip before a body
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list.get());

    if (sends_body) {
      curl_easy_setopt(curl, CURLOPT_READFUNCTION, read_body);
      curl_easy_setopt(curl, CURLOPT_READDATA, &source);
      // POST uses CURLOPT_POST with a fixed size; other methods with a body go as an upload, and
      // any but PUT are renamed through CURLOPT_CUSTOMREQUEST.
      if (current_method == "POST") {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(source.length));
      } else {
        curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(source.length));
        if (current_method != "PUT") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, current_method.c_str());
      }
    } else if (current_method == "HEAD") {
      // HEAD asks for headers only.
      curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (current_method != "GET") {
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, current_method.c_str());
    }

    const CURLcode rc = curl_easy_perform(curl);
    // A successful transfer with no body never reached on_body, so start_body runs here to set
    // status and redirect, check the length and call the sink's begin.
    if (rc == CURLE_OK && !h.started && !start_body(h)) return Err{h.abort_why};
    if (rc != CURLE_OK) {
      // Messages from the callbacks or the body reader take precedence over curl's own error text.
      if (!h.abort_why.empty()) return Err{h.abort_why};
      if (!source.error.empty()) return Err{source.error};
      return Err{errbuf[0] ? trim(errbuf) : std::string(curl_easy_strerror(rc))};
    }

    char* effective = nullptr;
    curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
    h.response.url = effective ? effective : url;
    // Only a redirect the client follows continues the loop; any other reply, including a redirect
    // status with follow_redirects off, is the result.
    if (!h.redirect) return std::move(h.response);

    // hop_no counts the hops already made: a sixth redirect, seen with hop_no 5, exceeds
    // kMaxRedirects and fails.
    if (hop_no + 1 > kMaxRedirects) return Err{"te veel doorverwijzingen"};
    char* target = nullptr;
    // CURLINFO_REDIRECT_URL is the Location header resolved against the current URL.
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &target);
    if (!target) return Err{"ongeldige doorverwijzing"};
    const std::string next = target;
    if (!http_url_allowed(next)) return Err{"doorverwijzing naar een onveilig adres geweigerd"};
    // Origins compare scheme, host and port with default ports filled in, so a move to another
    // host or port drops Authorization, Cookie and the other secret headers for every later hop.
    if (http_origin(next) != http_origin(url)) {
      std::erase_if(headers, [&](const auto& kv) { return secret_header(kv.first, request.secret_headers); });
    }
    // As browsers do: 303, and 301/302 after a POST, continue as GET without body.
    const long s = h.response.status;
    if (s == 303 || ((s == 301 || s == 302) && current_method == "POST")) {
      if (current_method != "HEAD") current_method = "GET";
      with_body = false;
      // The dropped body's content headers go with it.
      std::erase_if(headers, [](const auto& kv) {
        const std::string n = lower(kv.first);
        return n == "content-type" || n == "content-length";
      });
    }
    url = next;
  }
}

Result<HttpResponse> HttpClient::download(const HttpRequest& request, const fs::path& dest,
                                          std::function<void(std::uint64_t, std::uint64_t)> progress) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(nullptr, &std::fclose);
  std::uint64_t expected = 0, received = 0;
  int write_errno = 0;
  HttpBodySink sink;
  // Runs when the final reply's headers are in; an error status stops before the file is created.
  sink.begin = [&](const HttpResponse& head) -> Result<void> {
    if (head.status >= 400) return Err{fmt::format("HTTP {}", head.status)};
    const std::string length = head.header("content-length");
    // expected stays 0 without a usable Content-Length; progress then gets 0 as the total.
    if (!length.empty() && length.size() < 20 && length.find_first_not_of("0123456789") == std::string::npos)
      expected = std::stoull(length);
    file.reset(std::fopen(dest.c_str(), "wb"));
    if (!file) return Err{std::generic_category().message(errno)};
    return {};
  };
  sink.chunk = [&](const char* data, std::size_t n) {
    if (std::fwrite(data, 1, n, file.get()) != n) {
      // A short write with errno at 0 is reported as EIO, so the failure still carries a code.
      write_errno = errno ? errno : EIO;
      return false;
    }
    received += n;
    if (progress) progress(received, expected);
    return true;
  };
  Result<HttpResponse> r = send(request, sink);
  // Flushing brings out write errors still held in the stdio buffer before the download counts as
  // complete.
  if (r && file && std::fflush(file.get()) != 0) write_errno = errno ? errno : EIO;
  const bool opened = static_cast<bool>(file);
  file.reset();
  std::error_code ec;
  if (!r || write_errno) {
    // A partial file is removed on any failure, but only when this call created it; an error from
    // remove is ignored.
    if (opened) fs::remove(dest, ec);
    if (write_errno) return Err{std::generic_category().message(write_errno)};
    return r;
  }
  return r;
}

namespace {

HttpTimeouts agent_timeouts() {
  HttpTimeouts t;
#ifdef VORLEK_TESTING
  // Test hook: a shorter read stall, so a test of a server that stops
  // answering sees the stall error in seconds.
  if (const char* s = std::getenv("VORLEK_TEST_HTTP_READ_STALL_S"); s && std::atoi(s) > 0) {
    t.read_stall = std::chrono::seconds(std::atoi(s));
  }
#endif
  return t;
}

}  // namespace

HttpClient& api_agent() {
  static HttpClient* agent = new HttpClient(agent_timeouts());  // never destroyed: threads may still use it at exit
  return *agent;
}

bool http_url_allowed(std::string_view url) {
  const auto p = split_url(url);
  if (!p) return false;
  // https to any host; plain http only to localhost, ::1 or a dotted 127.x.x.x address.
  if (p->scheme == "https") return true;
  return p->scheme == "http" && loopback_host(p->host);
}

std::string http_origin(std::string_view url) {
  const auto p = split_url(url);
  if (!p) return {};
  return p->scheme + "://" + p->host + ":" + p->port;
}

}  // namespace vorlek
