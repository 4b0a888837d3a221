/*
 * Keeps one running instance per user. claim_single_instance_in tries a non-blocking exclusive
 * flock on the lock file. The winner removes any stale socket, binds a new one with an owner-only
 * umask and starts a listener thread. That thread serves one connection at a time: it checks the
 * peer's uid, reads one JSON message of at most 1 MiB, passes its argv and cwd to the callback and
 * replies "ok\n". A later start sends its own argv and cwd to that socket and counts as handed
 * over only on that exact reply. Otherwise it retries every 100 ms.
 */
#include "platform/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include "core/json.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/thread_group.h"
#include "platform/private_socket.h"

namespace vorlek::platform {
namespace fs = std::filesystem;
namespace {

// Upper bound for one handover message (1 MiB); a longer one makes read_all fail and the
// connection is dropped without a reply.
constexpr std::size_t kMaxMessage = 1 << 20;

bool fill_address(const fs::path& sock, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string& s = sock.native();
  // The memset leaves the terminating zero, so a path must be at least one byte shorter than
  // sun_path (108 bytes on Linux, so at most 107 characters).
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.data(), s.size());
  return true;
}

bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // A failed SO_PEERCRED query counts the same as a peer of another user.
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == getuid();
}

// Both directions time out, so a stalled peer holds the listener for at most 2 s and a starting
// instance for at most 5 s per call; setsockopt failures are ignored.
void set_timeouts(int fd, int seconds) {
  timeval tv{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Reads until EOF (or the limit); false on an error or a timeout.
bool read_all(int fd, std::string& out, std::size_t limit) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // End of stream is how the sender marks the end of its message: hand_over half-closes with
    // shutdown(SHUT_WR).
    if (n == 0) return true;
    out.append(buf, static_cast<std::size_t>(n));
    // Checked after appending, so the text may pass the limit by up to one buffer before the read
    // fails.
    if (out.size() > limit) return false;
  }
}

void serve_one(int fd, const HandoverCallback& on_handover) {
  set_timeouts(fd, 2);
  if (!peer_is_us(fd)) {
    log_warn("[instance] verbinding van een andere gebruiker geweigerd");
    return;
  }
  std::string text;
  if (!read_all(fd, text, kMaxMessage)) return;
  json msg = json::parse(text, nullptr, false);
  // Parsing with exceptions off yields a discarded value on bad text, which is not an object, so
  // malformed input is dropped without a reply.
  if (!msg.is_object() || !msg.value("argv", json()).is_array()) return;
  InstanceHandover h;
  for (const auto& a : msg["argv"]) {
    if (a.is_string()) h.argv.push_back(a.get<std::string>());
  }
  if (msg.value("cwd", json()).is_string()) h.cwd = msg["cwd"].get<std::string>();
  // The reply comes only after the callback returns; if the callback throws, listen_loop swallows
  // it, no "ok" is sent and the sender reports failure.
  on_handover(std::move(h));
  send_all(fd, "ok\n");
}

// The listening servers' threads; quitting shuts the sockets down, which
// ends their accept.
ThreadGroup& server_threads() {
  static auto* group = new ThreadGroup("instance");  // lives as long as the process
  return *group;
}

void listen_loop(int server, HandoverCallback on_handover) {
  for (;;) {
    // Connections are served one after another on this thread.
    int fd = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // After on_stop shuts the socket down accept fails; checking for stop first keeps that from
      // being logged as an error.
      if (stop_requested_here()) return;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      log_warn("[instance] accept mislukt: {}", std::strerror(errno));
      // Other errors back off 200 ms instead of spinning; a false result ends the loop.
      if (!sleep_unless_stopped(std::chrono::milliseconds(200))) return;
      continue;
    }
    try {
      serve_one(fd, on_handover);
    } catch (...) {
    }
    ::close(fd);
  }
}

// True when the running instance took our arguments.
bool hand_over(const fs::path& sock, const std::vector<std::string>& argv) {
  sockaddr_un addr{};
  if (!fill_address(sock, addr)) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && peer_is_us(fd)) {
    set_timeouts(fd, 5);
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    json msg = {{"argv", argv}, {"cwd", ec ? std::string() : path_to_string(cwd)}};
    // Only the exact reply "ok\n" counts; a timeout, an early close or any other text gives false.
    // Text that is not valid UTF-8 in argv or cwd is replaced rather than making dump throw. An
    // unknown cwd is sent as an empty string.
    std::string reply;
    ok = send_all(fd, msg.dump(-1, ' ', false, json::error_handler_t::replace)) && ::shutdown(fd, SHUT_WR) == 0 &&
         read_all(fd, reply, 64) && reply == "ok\n";
  }
  ::close(fd);
  return ok;
}

Result<InstanceRole> become_first(int lock_fd, const fs::path& sock, HandoverCallback on_handover) {
  sockaddr_un addr{};
  if (!fill_address(sock, addr)) return Err{"socketpad te lang: " + sock.string()};
  ::unlink(sock.c_str());  // left by a run that ended without cleaning up; we hold the lock
  int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (server < 0) return Err{std::string("socket: ") + std::strerror(errno)};
  // bind creates the socket file under this mask, so it is owner-only; the old mask is restored
  // whether bind worked or not.
  const mode_t old_mask = ::umask(0077);
  const int bound = ::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old_mask);
  if (bound != 0 || ::listen(server, 8) != 0) {
    // errno is saved before close can overwrite it.
    std::string why = std::strerror(errno);
    ::close(server);
    return Err{"bind/listen " + sock.string() + ": " + why};
  }
  (void)lock_fd;  // stays open (and locked) for the life of the process
  // The shutdown hook is registered before the thread starts, so the blocked accept can be woken
  // on quit.
  server_threads().on_stop([server] { ::shutdown(server, SHUT_RDWR); });
  server_threads().start([server, cb = std::move(on_handover)] {
    try {
      listen_loop(server, cb);
    } catch (...) {
    }
  });
  return InstanceRole::first;
}

}  // namespace

fs::path single_instance_dir() {
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  // Only an absolute path to a directory owned by this uid is used; anything else falls back to
  // the data folder.
  if (run && run[0] == '/') {
    struct stat st {};
    if (::stat(run, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid()) return fs::path(run);
  }
  return data_dir();
}

Result<InstanceRole> claim_single_instance_in(const fs::path& dir, const std::string& app_id,
                                              const std::vector<std::string>& argv, HandoverCallback on_handover) {
  const fs::path lock_path = dir / (app_id + ".lock");
  const fs::path sock = dir / (app_id + ".sock");
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0) return Err{"lock " + lock_path.string() + ": " + std::strerror(errno)};
  // 50 attempts with a 100 ms pause give the roughly 5 s wait for an instance that holds the lock
  // but is not yet listening.
  for (int attempt = 0; attempt < 50; ++attempt) {
    // On success lock_fd is never closed, so the lock lasts until the process exits.
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) return become_first(lock_fd, sock, std::move(on_handover));
    if (hand_over(sock, argv)) {
      ::close(lock_fd);
      return InstanceRole::handed_over;
    }
    // The running instance is still starting (locked, not yet listening).
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::close(lock_fd);
  return Err{"de draaiende Vorlek neemt de start niet over"};
}

Result<InstanceRole> claim_single_instance(const std::string& app_id, const std::vector<std::string>& argv,
                                           HandoverCallback on_handover) {
  return claim_single_instance_in(single_instance_dir(), app_id, argv, std::move(on_handover));
}

}  // namespace vorlek::platform
