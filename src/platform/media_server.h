// The local media server the pages load clips, thumbnails and sounds from.
// WebKit's media player cannot read a custom scheme, so media goes over a
// loopback HTTP server: 127.0.0.1, a random port, a per-run 128-bit secret as
// the first path segment, the Host header checked, GET and HEAD only. A URL
// reads http://127.0.0.1:PORT/<secret>/<percent-encoded full path>.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/media_scheme.h"
#include "core/result.h"

namespace vorlek::platform {

class MediaServer {
 public:
  // Asked on every request, so a changed save folder counts at once.
  using RootsProvider = std::function<MediaRoots()>;

  // Binds 127.0.0.1 on a free port and starts the accept thread. The error
  // text is for the log.
  static Result<std::unique_ptr<MediaServer>> start(RootsProvider roots);
  // Stops accepting, closes open connections and joins every thread.
  ~MediaServer();
  MediaServer(const MediaServer&) = delete;
  MediaServer& operator=(const MediaServer&) = delete;

  std::uint16_t port() const;
  // 32 lowercase hex digits.
  const std::string& secret() const;
  // "http://127.0.0.1:PORT/<secret>/": what the page bridge's convertFileSrc
  // puts before the percent-encoded path.
  std::string base_url() const;
  // base_url() + the path percent-encoded as one piece.
  std::string url_for(std::string_view file_path) const;

  struct Impl;

 private:
  explicit MediaServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;  // shared with the connection threads
};

// Sends `length` bytes of the file `in_fd` from `offset` to the socket
// `out_fd`: the first 8 MiB at once, the rest at 40 MiB a second. False when
// the file ends early or a read fails (the server then drops the connection,
// so the client sees a cut answer, never filler bytes) or the peer went away.
bool send_file_range(int in_fd, std::uint64_t offset, std::uint64_t length, int out_fd);

}  // namespace vorlek::platform
