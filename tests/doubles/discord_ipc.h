// A stand-in for the Discord desktop client's local socket: listens on
// <folder>/discord-ipc-N, speaks Discord's frames (u32 LE opcode, u32 LE
// length, JSON), keeps every frame it received, byte for byte, and answers
// like Discord: READY after the handshake (the recorded READY dispatch),
// SET_ACTIVITY echoed back, or refused with an ERROR when told to. A test can
// also send frames of its own, split across reads, and close connections.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"

namespace vorlek::test {

class DiscordIpcDouble {
 public:
  struct Frame {
    std::uint32_t op = 0;
    std::string raw;      // header and payload as received
    json payload;         // null when it did not parse
    int connection = 0;   // 1 for the first connection, 2 for the next, ...
  };

  // Listens on `socket_path` until it goes.
  explicit DiscordIpcDouble(std::filesystem::path socket_path);
  ~DiscordIpcDouble();
  DiscordIpcDouble(const DiscordIpcDouble&) = delete;
  DiscordIpcDouble& operator=(const DiscordIpcDouble&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Behaviour for what comes next.
  void set_ready_after_handshake(bool on);
  // The next `n` SET_ACTIVITY commands are refused with an ERROR whose
  // message is `message`.
  void refuse_activities(int n, const std::string& message);

  // Waits for a received frame (from `from` on in arrival order) that
  // matches; its index in frames() or none.
  std::optional<std::size_t> wait_frame(const std::function<bool(const Frame&)>& match,
                                        std::chrono::milliseconds timeout, std::size_t from = 0);
  std::vector<Frame> frames();
  int connections();
  // Waits until the current connection was closed by the other end.
  bool wait_closed(std::chrono::milliseconds timeout);

  // Sends to the current connection. Split: the first part goes alone and
  // the rest only once the other end has read it, so it arrives in two reads.
  bool send_raw(const std::string& bytes, std::size_t split_at = 0);
  bool send_frame(std::uint32_t op, const json& payload, std::size_t split_at = 0);
  // Ends the current connection from this side.
  void drop_connection();

  static std::string frame_bytes(std::uint32_t op, const std::string& payload);

 private:
  void serve();
  void on_frame(Frame f);
  bool write_locked(const std::string& bytes);

  std::filesystem::path path_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Frame> frames_;
  int conn_fd_ = -1;
  int conn_count_ = 0;
  bool conn_closed_ = false;
  bool ready_after_handshake_ = true;
  int refuse_ = 0;
  std::string refuse_message_;
  std::mutex write_mu_;
};

}  // namespace vorlek::test
