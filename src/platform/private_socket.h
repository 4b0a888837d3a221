// A listening Unix stream socket that only this user can reach: it lives in a
// fresh folder made with mkdtemp (mode 0700). Whoever connects is told apart
// by the kernel's credentials of the peer (SO_PEERCRED), so a caller can hand
// a stream only to the one process it expects.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace vorlek::platform {

struct PeerCredentials {
  pid_t pid = -1;
  uid_t uid = static_cast<uid_t>(-1);
};

// The kernel's record of who opened the other end of a connected socket.
std::optional<PeerCredentials> peer_credentials(int fd);

// Writes all of `bytes` to a socket (no SIGPIPE when the other end is gone);
// false when a write fails or times out.
bool send_all(int fd, std::string_view bytes);

class PrivateListener {
 public:
  // Makes "<runtime dir>/<prefix>XXXXXX/s" and listens on it. The runtime dir
  // is $XDG_RUNTIME_DIR when usable, else the system temporary folder.
  static Result<PrivateListener> open(std::string_view prefix);

  PrivateListener() = default;
  PrivateListener(PrivateListener&& other) noexcept;
  PrivateListener& operator=(PrivateListener&& other) noexcept;
  PrivateListener(const PrivateListener&) = delete;
  PrivateListener& operator=(const PrivateListener&) = delete;
  // Closes the socket and removes it and its folder.
  ~PrivateListener();

  bool valid() const { return fd_ >= 0; }
  // The socket file's path.
  const std::filesystem::path& path() const { return path_; }

  // Waits up to `timeout` for a connection. The connected socket
  // (close-on-exec, blocking), or -1 when none came.
  int accept_for(std::chrono::milliseconds timeout);

  // Stops listening and removes the socket file and its folder; connections
  // already accepted stay open.
  void close();

 private:
  int fd_ = -1;
  std::filesystem::path dir_;
  std::filesystem::path path_;
};

}  // namespace vorlek::platform
