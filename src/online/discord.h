// Discord presence: one worker thread owns the connection to the Discord
// desktop client over its local socket (discord-ipc-N) and keeps the user's
// activity equal to the last one handed to it. The rest of the program only
// sends it commands and reads the status word it publishes.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/json.h"

namespace vorlek {

struct PresenceButton {
  std::string label;
  std::string url;
  bool operator==(const PresenceButton&) const = default;
};

// The activity as the program describes it; the worker shapes it into
// Discord's form (cuts, at most two buttons).
struct PresenceActivity {
  std::string details;
  std::string state;
  std::string large_image;
  std::string large_text;
  std::vector<PresenceButton> buttons;
  std::optional<std::string> small_image;
  std::optional<std::string> small_text;
  std::uint64_t start_ms = 0;  // 0: no elapsed-time counter
  bool operator==(const PresenceActivity&) const = default;
};

bool presence_buttons_equal(const std::vector<PresenceButton>& a, const std::vector<PresenceButton>& b);

// One message to the worker.
struct DiscordCommand {
  enum class Kind { activity = 1, enabled, client_id, reconnect };
  Kind kind = Kind::reconnect;
  std::optional<PresenceActivity> activity;  // Kind::activity; none clears the presence
  bool on = false;                           // Kind::enabled
  std::optional<std::string> client_id;      // Kind::client_id; none: no application id known
};

// Discord's frame opcodes.
enum class DiscordOp : std::uint32_t { handshake = 0, frame = 1, close = 2, ping = 3, pong = 4 };

// A frame longer than this is not Discord talking: the connection is dropped.
inline constexpr std::uint32_t kMaxDiscordFrame = 64 * 1024;

// 8-byte header (opcode, payload length; both u32 little-endian) and the
// value as compact JSON.
std::string encode_discord_frame(DiscordOp op, const json& payload);

// The SET_ACTIVITY command's payload: Discord's activity object (or null),
// our process id and a nonce of the time in ms followed by 6 hex digits.
json discord_activity_payload(const std::optional<PresenceActivity>& activity, pid_t pid, std::uint64_t now_ms,
                              const std::string& random_hex);

// The reduced copy sent after Discord refused an activity: no buttons, no
// small badge, the large image "logo".
PresenceActivity reduced_activity(const PresenceActivity& a);

// The answer of "discord:status" for a status word.
json discord_status_answer(const std::string& status);

// Folders searched for discord-ipc-0..9, in order: $XDG_RUNTIME_DIR, $TMPDIR,
// /tmp, and the flatpak and snap folders under the runtime folder.
std::vector<std::filesystem::path> discord_socket_folders();

// The command channel with the status word and the id-known flag the worker
// publishes. Closing it ends the worker.
class DiscordChannel {
 public:
  void send(DiscordCommand cmd);  // dropped once closed
  // Waits up to `timeout` for a command; none on time-out or when closed
  // and empty.
  std::optional<DiscordCommand> receive_for(std::chrono::milliseconds timeout);
  void close();
  bool closed() const;

  std::string status() const;
  // Replaces the status word when it differs.
  void set_status(const std::string& word);
  std::atomic<bool> client_id_known{false};

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<DiscordCommand> queue_;
  bool closed_ = false;
  mutable std::mutex status_mu_;
  std::string status_ = "start";
};

void set_discord_status(DiscordChannel& channel, const std::string& word);

struct DiscordWorkerOptions {
  std::function<std::vector<std::filesystem::path>()> socket_folders = discord_socket_folders;
  std::chrono::milliseconds missing_retry{15000};  // no usable socket
  std::chrono::milliseconds lost_retry{20000};     // a connection that was lost
  std::chrono::milliseconds command_wait{1000};    // one pass of the loop
};

// The worker thread's body: runs until the channel is closed.
void discord_presence_loop(std::shared_ptr<DiscordChannel> channel, DiscordWorkerOptions options = {});

// The program's handle on the worker: the channel and the thread, which it
// ends and joins when it goes.
class DiscordPresence {
 public:
  explicit DiscordPresence(DiscordWorkerOptions options = {});
  ~DiscordPresence();
  DiscordPresence(const DiscordPresence&) = delete;
  DiscordPresence& operator=(const DiscordPresence&) = delete;

  void send(DiscordCommand cmd);
  std::string status() const { return channel_->status(); }
  bool client_id_known() const { return channel_->client_id_known.load(); }

 private:
  std::mutex send_mu_;
  std::shared_ptr<DiscordChannel> channel_;
  std::thread thread_;
};

// A present id is trimmed; blank counts as none.
void discord_set_client_id(DiscordPresence& d, std::optional<std::string> id);
// Off clears the presence in Discord and closes the socket.
void discord_set_enabled(DiscordPresence& d, bool on);
// Drops the connection and connects again at once.
void discord_reconnect(DiscordPresence& d);
void discord_set_activity(DiscordPresence& d, std::optional<PresenceActivity> activity);

}  // namespace vorlek
