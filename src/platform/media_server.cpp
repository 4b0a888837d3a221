#include "platform/media_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/log.h"
#include "core/thread_group.h"

namespace vorlek::platform {
namespace fs = std::filesystem;

namespace {

// A head still incomplete once the buffer passes this size ends the connection; the last recv can
// push it up to 4 KiB past.
constexpr std::size_t kMaxHeaderBytes = 16 * 1024;
// Connections beyond this many open at once are closed right after accept.
constexpr std::size_t kMaxConnections = 64;
// Size of one pread and so of the largest single send of a body.
constexpr std::size_t kReadChunk = 256 * 1024;
// A long answer goes out at full speed for its first bytes, then at a pace
// far above any clip's bit rate. The web view's player pulls a whole clip as
// fast as it is given, and a clip of 100 MB arriving at once held up the
// first frame (and the next clip opened) by a quarter of a second.
constexpr std::uint64_t kBurstBytes = 8ull * 1024 * 1024;
// Past the burst, byte n is due (n − 8 MiB) / 40 MiB/s after the start: a 100 MiB file takes at
// least about 2.3 s.
constexpr double kPacedBytesPerSecond = 40.0 * 1024 * 1024;
// Used as both the receive and the send time-out, so a keep-alive connection with no traffic for
// this long ends.
constexpr int kIdleSeconds = 30;
// Our pages' origin: they may read media with fetch(), nobody else may.
constexpr const char* kPageOrigin = "app://localhost";

// Only what the server acts on; host and range keep the first occurrence, close starts from the
// version and Connection headers change it.
struct Request {
  std::string method;
  std::string target;
  std::string version;
  std::optional<std::string> host;
  std::optional<std::string> range;
  bool close = false;
  bool has_body = false;
};

// MSG_NOSIGNAL turns a peer that has gone into an error instead of SIGPIPE; partial sends are
// looped.
bool send_all(int fd, const char* data, std::size_t len) {
  while (len > 0) {
    ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// The target lies between the first and last space: "GET /s/a.mp4 HTTP/1.1" gives method "GET",
// target "/s/a.mp4", version "HTTP/1.1". A line with one space fails.
std::optional<Request> parse_request(std::string_view head) {
  Request req;
  std::size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  std::size_t sp1 = line.find(' ');
  std::size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
  req.method = std::string(line.substr(0, sp1));
  req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  req.version = std::string(line.substr(sp2 + 1));
  if (req.version != "HTTP/1.1" && req.version != "HTTP/1.0") return std::nullopt;
  if (req.target.empty() || req.target.front() != '/') return std::nullopt;
  req.close = req.version == "HTTP/1.0";

  std::size_t pos = eol == std::string_view::npos ? head.size() : eol + 2;
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    std::string_view h = head.substr(pos, end - pos);
    pos = end + 2;
    if (h.empty()) break;
    std::size_t colon = h.find(':');
    // One header line without a colon rejects the whole request.
    if (colon == std::string_view::npos) return std::nullopt;
    std::string name = lower(std::string(h.substr(0, colon)));
    std::string value = trim(h.substr(colon + 1));
    if (name == "host" && !req.host) req.host = value;
    if (name == "range" && !req.range) req.range = value;
    if (name == "connection" && lower(value) == "close") req.close = true;
    if (name == "connection" && lower(value) == "keep-alive") req.close = false;
    // The server never reads bodies, so any declared body makes serve_connection answer 400 and
    // close, since the unread bytes would be taken for the next request.
    if ((name == "content-length" && value != "0") || name == "transfer-encoding") req.has_body = true;
  }
  return req;
}

// The loop always runs the full length, so the time doesn't show where the first wrong byte is;
// only a length mismatch returns early.
bool equal_in_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// 16 bytes from getrandom as 32 lower-case hex digits; any failure returns empty, which start
// treats as fatal.
std::string new_secret() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    got += static_cast<std::size_t>(n);
  }
  std::string hex;
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

// Like the page bridge's encodeURIComponent: everything but A-Z a-z 0-9
// and -_.!~*'() as %XX.
std::string encode_component(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || std::strchr("-_.!~*'()", c) != nullptr) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Owns fd, move-only: a move leaves the source at -1 so exactly one object closes it.
struct Answer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  int fd = -1;  // body source, owned
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  Answer() = default;
  Answer(Answer&& o) noexcept
      : status(o.status), headers(std::move(o.headers)), fd(o.fd), offset(o.offset), length(o.length) {
    o.fd = -1;
  }
  // Closes its own fd before taking the other's, so reassigning an answer, as the 404 probe does,
  // doesn't leak the open file.
  Answer& operator=(Answer&& o) noexcept {
    if (this != &o) {
      if (fd >= 0) ::close(fd);
      status = o.status;
      headers = std::move(o.headers);
      fd = o.fd;
      offset = o.offset;
      length = o.length;
      o.fd = -1;
    }
    return *this;
  }
  ~Answer() {
    if (fd >= 0) ::close(fd);
  }
};

Answer empty_answer(int status) {
  Answer a;
  a.status = status;
  return a;
}

// Names only the statuses this file sends.
const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 416: return "Range Not Satisfiable";
    default: return "Error";
  }
}

}  // namespace

// pread at an explicit offset leaves the file position alone. A read of 0 bytes, meaning the file
// shrank, or a send failure returns false, and the caller then drops the connection.
bool send_file_range(int in_fd, std::uint64_t offset, std::uint64_t length, int out_fd) {
  std::vector<char> buf(static_cast<std::size_t>(std::min<std::uint64_t>(length, kReadChunk)));
  const auto started = std::chrono::steady_clock::now();
  std::uint64_t sent = 0;
  while (length > 0) {
    // Sleeps until the paced schedule catches up; if sending already ran slower, no wait.
    if (sent > kBurstBytes) {
      const std::chrono::duration<double> due(static_cast<double>(sent - kBurstBytes) / kPacedBytesPerSecond);
      const auto wait = due - (std::chrono::steady_clock::now() - started);
      if (wait.count() > 0) std::this_thread::sleep_for(wait);
    }
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, buf.size()));
    ssize_t n = ::pread(in_fd, buf.data(), want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (!send_all(out_fd, buf.data(), static_cast<std::size_t>(n))) return false;
    offset += static_cast<std::uint64_t>(n);
    sent += static_cast<std::uint64_t>(n);
    length -= static_cast<std::uint64_t>(n);
  }
  return true;
}

struct MediaServer::Impl {
  RootsProvider roots;
  int listen_fd = -1;
  // A byte written to wake[1] makes accept_loop's poll return and the loop end.
  int wake[2] = {-1, -1};
  std::uint16_t port = 0;
  std::string secret;
  // The only Host value answer accepts.
  std::string host;

  std::mutex mu;
  std::set<int> connections;
  bool stopping = false;
  // The accept loop and one thread per connection. Last, so that it is
  // joined before the sockets above close.
  ThreadGroup threads{"media"};

  ~Impl() {
    for (int fd : {listen_fd, wake[0], wake[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }

  Answer answer(const Request& req);
  void serve_connection(int fd);
  void accept_loop(const std::shared_ptr<Impl>& self);
  // Stops accepting and cuts open connections short.
  void shut_down();
};

// shutdown rather than close: the serving threads' blocked recv/send fail and each thread closes
// its own fd. stopping, set under the same lock, makes accept_loop refuse new sockets.
void MediaServer::Impl::shut_down() {
  {
    std::lock_guard<std::mutex> g(mu);
    stopping = true;
    for (int fd : connections) ::shutdown(fd, SHUT_RDWR);
  }
  char b = 1;
  ssize_t ignored = ::write(wake[1], &b, 1);
  (void)ignored;
}

// Checks run in order: method (405), Host (403), secret (403), path under the roots (403), then
// open (404), range (416).
Answer MediaServer::Impl::answer(const Request& req) {
  if (req.method != "GET" && req.method != "HEAD") {
    Answer a = empty_answer(405);
    a.headers.emplace_back("Allow", "GET, HEAD");
    return a;
  }
  // The Host check keeps pages of other sites out through DNS rebinding; the
  // secret keeps out local pages and programs that only know the port.
  if (!req.host || *req.host != host) return empty_answer(403);
  std::string_view target = req.target;
  // Query and fragment are cut off first: "/<secret>/x.mp4?t=1" gives url_path "/x.mp4".
  target = target.substr(0, target.find('?'));
  target = target.substr(0, target.find('#'));
  std::string_view prefix = std::string_view(target).substr(1);
  std::size_t slash = prefix.find('/');
  if (slash == std::string_view::npos || !equal_in_constant_time(prefix.substr(0, slash), secret)) {
    return empty_answer(403);
  }
  std::string_view url_path = prefix.substr(slash);

  // Roots are read on every request, so a change takes effect on the next one; with no provider,
  // empty roots.
  MediaRoots allowed = roots ? roots() : MediaRoots{};
  std::optional<fs::path> file = resolve_media_file(media_path_from_url(url_path), allowed);
  if (!file) return empty_answer(403);

  Answer a;
  // O_NOFOLLOW refuses a symlink as the last path part; returning empty_answer destroys `a` and
  // closes the fd.
  a.fd = ::open(file->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  struct stat st {};
  if (a.fd < 0 || ::fstat(a.fd, &st) != 0 || !S_ISREG(st.st_mode)) return empty_answer(404);
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  const std::string mime = media_mime_type(*file);

  auto partial = [&](ByteRange r) {
    a.status = 206;
    a.offset = r.start;
    a.length = r.length();
    a.headers = {{"Content-Type", mime},
                 {"Content-Length", std::to_string(a.length)},
                 {"Content-Range", fmt::format("bytes {}-{}/{}", r.start, r.end, size)},
                 {"Accept-Ranges", "bytes"},
                 {"Access-Control-Allow-Origin", kPageOrigin}};
  };

  // A missing Range, or one media_range_usable rejects, gets the whole file with 200.
  if (!req.range || !media_range_usable(*req.range)) {
    a.status = 200;
    a.offset = 0;
    a.length = size;
    a.headers = {{"Content-Type", mime},
                 {"Content-Length", std::to_string(size)},
                 {"Accept-Ranges", "bytes"},
                 {"Cache-Control", "no-cache"},
                 {"Access-Control-Allow-Origin", kPageOrigin}};
    return a;
  }
  std::optional<ByteRange> range = media_range(*req.range, size);
  if (!range) {
    Answer refused = empty_answer(416);
    refused.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
    return refused;
  }
  partial(*range);
  return a;
}

// One loop pass per request on a keep-alive socket; bytes read past a head stay in buf for the
// next request.
void MediaServer::Impl::serve_connection(int fd) {
  timeval tv{kIdleSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string buf;
  char chunk[4096];
  for (;;) {
    std::size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (buf.size() > kMaxHeaderBytes) return;
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      buf.append(chunk, static_cast<std::size_t>(n));
    }
    // The head keeps the last header line's CRLF; the erase also drops the blank line.
    std::string head = buf.substr(0, end + 2);
    buf.erase(0, end + 4);

    std::optional<Request> req = parse_request(head);
    Answer a = !req || req->has_body ? empty_answer(400) : answer(*req);
    bool close_after = !req || req->has_body || req->close;

    // A file that cannot be read at its first byte gets 404 before any
    // header goes out; a later failure cuts the answer (send_file_range).
    bool send_body = req && req->method == "GET" && a.fd >= 0 && a.length > 0;
    // HEAD is probed too, so a HEAD on an unreadable file also gets 404.
    if (a.fd >= 0 && a.length > 0) {
      char probe;
      ssize_t n = ::pread(a.fd, &probe, 1, static_cast<off_t>(a.offset));
      if (n != 1) {
        a = empty_answer(404);
        send_body = false;
      }
    }
    // Answers without a file say their body is empty, so a keep-alive client doesn't wait for
    // bytes.
    if (a.fd < 0) a.headers.emplace_back("Content-Length", "0");
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", a.status, reason(a.status));
    for (const auto& [name, value] : a.headers) out += fmt::format("{}: {}\r\n", name, value);
    if (close_after) out += "Connection: close\r\n";
    out += "\r\n";
    if (!send_all(fd, out.data(), out.size())) return;
    // Returning lets the thread close the socket, so the client sees a short body.
    if (send_body && !send_file_range(a.fd, a.offset, a.length, fd)) {
      // Cut the answer short: the client must see a failure, not filler.
      return;
    }
    if (close_after) return;
  }
}

// Blocks in poll on the socket and the wake pipe; any event on the pipe ends the loop, and a
// failed accept is skipped.
void MediaServer::Impl::accept_loop(const std::shared_ptr<Impl>& self) {
  for (;;) {
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard<std::mutex> g(mu);
      if (stopping || connections.size() >= kMaxConnections) {
        ::close(fd);
        continue;
      }
      connections.insert(fd);
    }
    // The thread holds `self`, so the state lives until it ends. The fd leaves the set and is
    // closed under mu, so shut_down never shuts a closed or reused descriptor.
    threads.start([self, fd] {
      try {
        self->serve_connection(fd);
      } catch (...) {
      }
      std::lock_guard<std::mutex> g(self->mu);
      self->connections.erase(fd);
      ::close(fd);
    });
  }
}

Result<std::unique_ptr<MediaServer>> MediaServer::start(RootsProvider roots) {
  auto impl = std::make_shared<Impl>();
  impl->roots = std::move(roots);
  impl->secret = new_secret();
  if (impl->secret.empty()) return Err{"geen willekeurige sleutel"};
  impl->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl->listen_fd < 0) return Err{fmt::format("socket: {}", std::strerror(errno))};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Loopback only, port 0 so the system picks a free one; getsockname then reads back which.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(impl->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl->listen_fd, 64) != 0 ||
      ::getsockname(impl->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return Err{fmt::format("bind: {}", std::strerror(errno))};
  }
  if (::pipe2(impl->wake, O_CLOEXEC) != 0) return Err{fmt::format("pipe: {}", std::strerror(errno))};
  impl->port = ntohs(addr.sin_port);
  impl->host = fmt::format("127.0.0.1:{}", impl->port);
  // The threads hold the server's state; the group is joined before it goes
  // (the handle's end), so a raw pointer reaches it from the stop call.
  Impl* raw = impl.get();
  // A raw pointer, as the stop hook runs while the handle still owns the state.
  impl->threads.on_stop([raw] { raw->shut_down(); });
  impl->threads.start([impl] {
    try {
      impl->accept_loop(impl);
    } catch (...) {
    }
  });
  log_info("[media] server op 127.0.0.1:{}", impl->port);
  return std::unique_ptr<MediaServer>(new MediaServer(impl));
}

MediaServer::MediaServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Stops the group, which runs shut_down through the hook from start, then waits with no time limit
// for the accept loop and every connection thread.
MediaServer::~MediaServer() {
  impl_->threads.request_stop();
  impl_->threads.join_until(ThreadGroup::Clock::time_point::max());
}

std::uint16_t MediaServer::port() const { return impl_->port; }
const std::string& MediaServer::secret() const { return impl_->secret; }
std::string MediaServer::base_url() const {
  return fmt::format("http://127.0.0.1:{}/{}/", impl_->port, impl_->secret);
}
std::string MediaServer::url_for(std::string_view file_path) const {
  return base_url() + encode_component(file_path);
}

}  // namespace vorlek::platform
