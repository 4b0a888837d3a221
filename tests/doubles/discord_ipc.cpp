/*
 * Runs a Unix-socket server on its own thread that takes one client at a time, cuts its byte
 * stream into opcode, length and JSON frames, records each frame under mu_ and answers handshakes
 * and SET_ACTIVITY commands. Test-thread methods read the recorded frames and wait on cv_, which
 * serve and on_frame notify. Writes hold write_mu_, so a split send, a drop and the swap of
 * conn_fd_ on accept or close never interleave. The destructor writes to the wake pipe to end
 * serve's poll before any descriptor is closed.
 */
#include "doubles/discord_ipc.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/private_socket.h"
#include "support/game_posts.h"

namespace vorlek::test {
namespace fs = std::filesystem;

namespace {

// Reads four bytes little-endian: bytes 05 00 00 00 at `at` give 5. The caller must make sure at +
// 4 does not exceed the size.
std::uint32_t get_u32(const std::string& in, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(in[at + i]);
  return v;
}

}  // namespace

// Op, then payload size, each as four little-endian bytes, then the payload: op 1 with "{}" gives
// 01 00 00 00 02 00 00 00 then "{}".
std::string DiscordIpcDouble::frame_bytes(std::uint32_t op, const std::string& payload) {
  std::string out;
  for (std::uint32_t v : {op, static_cast<std::uint32_t>(payload.size())}) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  }
  return out + payload;
}

DiscordIpcDouble::DiscordIpcDouble(fs::path socket_path) : path_(std::move(socket_path)) {
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = path_.string();
  // sun_path must also hold the terminating NUL, so a path exactly sizeof sun_path bytes long is
  // refused.
  if (listen_fd_ < 0 || p.size() >= sizeof addr.sun_path) throw std::runtime_error("discord double: socket");
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  ::unlink(p.c_str());
  // The file left at the path is unlinked just above because bind fails on a path that already
  // exists.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 4) != 0) {
    throw std::runtime_error("discord double: bind " + p + ": " + std::strerror(errno));
  }
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("discord double: pipe");
  // The thread starts last, once every descriptor serve polls exists.
  thread_ = std::thread([this] { serve(); });
}

DiscordIpcDouble::~DiscordIpcDouble() {
  (void)!::write(wake_[1], "x", 1);
  // The byte written to the wake pipe makes serve return, and the join comes before the closes so
  // serve never polls a closed descriptor.
  if (thread_.joinable()) thread_.join();
  if (conn_fd_ >= 0) ::close(conn_fd_);
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  ::unlink(path_.c_str());
}

void DiscordIpcDouble::set_ready_after_handshake(bool on) {
  std::lock_guard<std::mutex> g(mu_);
  ready_after_handshake_ = on;
}

void DiscordIpcDouble::refuse_activities(int n, const std::string& message) {
  std::lock_guard<std::mutex> g(mu_);
  refuse_ = n;
  refuse_message_ = message;
}

std::optional<std::size_t> DiscordIpcDouble::wait_frame(const std::function<bool(const Frame&)>& match,
                                                        std::chrono::milliseconds timeout, std::size_t from) {
  std::unique_lock<std::mutex> g(mu_);
  std::optional<std::size_t> found;
  // The predicate reruns after each notify; a caller passes a previous index plus one as `from` to
  // skip frames it already matched.
  cv_.wait_for(g, timeout, [&] {
    for (std::size_t i = from; i < frames_.size(); ++i) {
      if (match(frames_[i])) {
        found = i;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<DiscordIpcDouble::Frame> DiscordIpcDouble::frames() {
  std::lock_guard<std::mutex> g(mu_);
  return frames_;
}

int DiscordIpcDouble::connections() {
  std::lock_guard<std::mutex> g(mu_);
  return conn_count_;
}

bool DiscordIpcDouble::wait_closed(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> g(mu_);
  // conn_closed_ is reset on each accept, so this only sees the end of the current connection.
  return cv_.wait_for(g, timeout, [this] { return conn_closed_; });
}

// Holds mu_ only to read conn_fd_, so a slow send never blocks serve from recording frames.
bool DiscordIpcDouble::write_locked(const std::string& bytes) {
  int fd = -1;
  {
    std::lock_guard<std::mutex> g(mu_);
    fd = conn_fd_;
  }
  return fd >= 0 && platform::send_all(fd, bytes);
}

bool DiscordIpcDouble::send_raw(const std::string& bytes, std::size_t split_at) {
  std::lock_guard<std::mutex> w(write_mu_);
  if (split_at == 0 || split_at >= bytes.size()) return write_locked(bytes);
  if (!write_locked(bytes.substr(0, split_at))) return false;
  // The kernel counts what the other end has not read yet: the second part
  // leaves once the first was taken in a read of its own.
  int fd = -1;
  {
    std::lock_guard<std::mutex> g(mu_);
    fd = conn_fd_;
  }
  // Checks the unsent count every 5 ms, up to 6000 times (about 30 seconds), then gives up.
  for (int i = 0; i < 6000; ++i) {
    int unread = 0;
    if (fd < 0 || ::ioctl(fd, SIOCOUTQ, &unread) != 0) return false;
    if (unread == 0) return write_locked(bytes.substr(split_at));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

bool DiscordIpcDouble::send_frame(std::uint32_t op, const json& payload, std::size_t split_at) {
  return send_raw(frame_bytes(op, payload.dump()), split_at);
}

void DiscordIpcDouble::drop_connection() {
  std::lock_guard<std::mutex> w(write_mu_);
  std::lock_guard<std::mutex> g(mu_);
  // shutdown instead of close: serve's recv then returns 0, and serve closes the descriptor and
  // clears conn_fd_.
  if (conn_fd_ >= 0) ::shutdown(conn_fd_, SHUT_RDWR);
}

void DiscordIpcDouble::on_frame(Frame f) {
  bool ready = false;
  std::optional<json> reply;
  {
    std::lock_guard<std::mutex> g(mu_);
    // conn_count_ is 1 for the first accepted connection, 2 for the next.
    f.connection = conn_count_;
    if (f.op == 0) ready = ready_after_handshake_;
    if (f.op == 1 && f.payload.is_object() && f.payload.value("cmd", json()) == "SET_ACTIVITY") {
      const json nonce = f.payload.value("nonce", json());
      if (refuse_ > 0) {
        --refuse_;
        reply = json{{"cmd", "SET_ACTIVITY"},
                     {"data", {{"code", 4000}, {"message", refuse_message_}}},
                     {"evt", "ERROR"},
                     {"nonce", nonce}};
      } else {
        const json args = f.payload.value("args", json::object());
        reply = json{{"cmd", "SET_ACTIVITY"}, {"data", args.value("activity", json())}, {"evt", nullptr},
                     {"nonce", nonce}};
      }
    }
    frames_.push_back(std::move(f));
  }
  cv_.notify_all();
  // Sent after mu_ is released because write_locked takes mu_; READY goes before any reply.
  if (ready) send_frame(1, fixture_json("discord/ready_dispatch.json"));
  if (reply) send_frame(1, *reply);
}

void DiscordIpcDouble::serve() {
  std::string buffer;
  for (;;) {
    int conn = -1;
    {
      std::lock_guard<std::mutex> g(mu_);
      conn = conn_fd_;
    }
    pollfd fds[3] = {{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}, {conn, POLLIN, 0}};
    // Without a connection only the wake pipe and the listener are polled.
    if (::poll(fds, conn >= 0 ? 3 : 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Any event on the wake pipe ends the thread.
    if (fds[0].revents) return;
    if (fds[1].revents & POLLIN) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        std::lock_guard<std::mutex> w(write_mu_);
        std::lock_guard<std::mutex> g(mu_);
        // A new client replaces the old one; the buffer is cleared so partial bytes from the old
        // stream never prefix the new one.
        if (conn_fd_ >= 0) ::close(conn_fd_);
        conn_fd_ = fd;
        ++conn_count_;
        conn_closed_ = false;
        buffer.clear();
      }
      cv_.notify_all();
      continue;
    }
    if (conn >= 0 && fds[2].revents) {
      char chunk[4096];
      const ssize_t n = ::recv(conn, chunk, sizeof chunk, 0);
      if (n <= 0) {
        std::lock_guard<std::mutex> w(write_mu_);
        std::lock_guard<std::mutex> g(mu_);
        ::close(conn_fd_);
        conn_fd_ = -1;
        conn_closed_ = true;
        cv_.notify_all();
        continue;
      }
      buffer.append(chunk, static_cast<std::size_t>(n));
      // Extracts every complete frame: 8 header bytes, length at offset 4. A buffer of 20 bytes
      // whose length field is 10 yields one frame and keeps 2 bytes.
      while (buffer.size() >= 8 && buffer.size() >= 8 + static_cast<std::size_t>(get_u32(buffer, 4))) {
        const std::size_t len = 8 + get_u32(buffer, 4);
        Frame f;
        f.op = get_u32(buffer, 0);
        f.raw = buffer.substr(0, len);
        // Parses without exceptions; a payload that fails to parse becomes null.
        f.payload = json::parse(f.raw.begin() + 8, f.raw.end(), nullptr, false);
        if (f.payload.is_discarded()) f.payload = nullptr;
        buffer.erase(0, len);
        on_frame(std::move(f));
      }
    }
  }
}

}  // namespace vorlek::test
