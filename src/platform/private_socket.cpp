/*
 * Opens a listening Unix stream socket inside a fresh mkdtemp folder, and provides helpers for
 * reading a peer's credentials and for writing a whole buffer. open() picks a base folder, makes
 * the folder, then binds and listens on "s" inside it. close() undoes these steps in reverse, and
 * both the destructor and move assignment call it. Moves empty the source, so only one object ever
 * removes the socket file and folder.
 */
#include "platform/private_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace vorlek::platform {
namespace fs = std::filesystem;

namespace {

// Room for "<folder>/s" in sockaddr_un, with its terminating zero.
constexpr std::size_t kMaxSocketPath = sizeof(sockaddr_un::sun_path) - 1;

// A base folder that only we can write into, short enough for a socket path.
fs::path runtime_base() {
  // Only an absolute, existing folder owned by the effective user qualifies, and it must leave 32
  // bytes of sun_path for the prefix, the six template letters and "/s".
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg == '/') {
    struct stat st{};
    if (::stat(xdg, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        std::strlen(xdg) + 32 < kMaxSocketPath) {
      return xdg;
    }
  }
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  // Falls back to /tmp when the temporary folder can't be found or its path is too long.
  if (ec || tmp.native().size() + 32 >= kMaxSocketPath) tmp = "/tmp";
  return tmp;
}

std::string errno_text() { return std::strerror(errno); }

}  // namespace

std::optional<PeerCredentials> peer_credentials(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // A record of any other size is treated as a failure, not read as partial credentials.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return std::nullopt;
  return PeerCredentials{cred.pid, cred.uid};
}

bool send_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    // A zero-byte send also counts as failure, so the loop can't spin without progress.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

Result<PrivateListener> PrivateListener::open(std::string_view prefix) {
  // With prefix "audio-", this gives "<base>/audio-XXXXXX". mkdtemp overwrites the X's in place,
  // so it needs the writable, zero-terminated copy built below.
  std::string templ = (runtime_base() / fmt::format("{}XXXXXX", prefix)).native();
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) return Err{fmt::format("Kon geen map voor de audioverbinding maken: {}", errno_text())};

  PrivateListener l;
  // From here on, any error return destroys l, and its close() removes the folder and, once bound,
  // the socket file.
  l.dir_ = buf.data();
  l.path_ = l.dir_ / "s";
  l.fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (l.fd_ < 0) return Err{fmt::format("Kon geen audioverbinding openen: {}", errno_text())};

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, l.path_.c_str(), l.path_.native().size() + 1);
  if (::bind(l.fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(l.fd_, 4) != 0) {
    return Err{fmt::format("Kon geen audioverbinding openen: {}", errno_text())};
  }
  ::chmod(l.path_.c_str(), 0600);
  return l;
}

PrivateListener::PrivateListener(PrivateListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), dir_(std::move(other.dir_)), path_(std::move(other.path_)) {
  // The moved-from paths are cleared so that the source's close() unlinks and removes nothing.
  other.dir_.clear();
  other.path_.clear();
}

PrivateListener& PrivateListener::operator=(PrivateListener&& other) noexcept {
  if (this != &other) {
    // Releases this object's own socket and folder before taking over the other's.
    close();
    fd_ = std::exchange(other.fd_, -1);
    dir_ = std::move(other.dir_);
    path_ = std::move(other.path_);
    other.dir_.clear();
    other.path_.clear();
  }
  return *this;
}

PrivateListener::~PrivateListener() { close(); }

int PrivateListener::accept_for(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return -1;
  pollfd p{fd_, POLLIN, 0};
  int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
  // Both a timeout and a poll error give -1. accept4 gets no SOCK_NONBLOCK, so the accepted socket
  // blocks even though the listener does not.
  if (r <= 0 || !(p.revents & POLLIN)) return -1;
  return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

void PrivateListener::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // The socket file goes first, because rmdir only removes an empty folder.
  if (!path_.empty()) ::unlink(path_.c_str());
  if (!dir_.empty()) ::rmdir(dir_.c_str());
  path_.clear();
  dir_.clear();
}

}  // namespace vorlek::platform
