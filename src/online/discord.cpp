#include "online/discord.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "core/log.h"
#include "core/sys.h"
#include "library/media.h"
#include "platform/private_socket.h"

namespace vorlek {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool presence_buttons_equal(const std::vector<PresenceButton>& a, const std::vector<PresenceButton>& b) {
  return a == b;
}

namespace {

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::uint32_t get_u32(const std::string& in, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(in[at + i]);
  return v;
}

std::string trimmed(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n\f\v") - first + 1);
}

json activity_object(const PresenceActivity& a) {
  json assets = {{"large_image", a.large_image}, {"large_text", a.large_text}};
  if (a.small_image) {
    assets["small_image"] = *a.small_image;
    assets["small_text"] = a.small_text.value_or("");
  }
  json out = {{"details", utf8_prefix(a.details, 128)},
              {"state", utf8_prefix(a.state, 128)},
              {"assets", std::move(assets)},
              {"instance", false}};
  if (a.start_ms != 0) out["timestamps"] = {{"start", a.start_ms / 1000}};
  if (!a.buttons.empty()) {
    json buttons = json::array();
    for (std::size_t i = 0; i < a.buttons.size() && i < 2; ++i) {
      buttons.push_back({{"label", utf8_prefix(a.buttons[i].label, 32)}, {"url", a.buttons[i].url}});
    }
    out["buttons"] = std::move(buttons);
  }
  return out;
}

}  // namespace

std::string encode_discord_frame(DiscordOp op, const json& payload) {
  const std::string body = payload.dump(-1, ' ', false, json::error_handler_t::replace);
  std::string out;
  out.reserve(8 + body.size());
  put_u32(out, static_cast<std::uint32_t>(op));
  put_u32(out, static_cast<std::uint32_t>(body.size()));
  out += body;
  return out;
}

json discord_activity_payload(const std::optional<PresenceActivity>& activity, pid_t pid, std::uint64_t now,
                              const std::string& random_hex) {
  return {{"cmd", "SET_ACTIVITY"},
          {"args", {{"pid", pid}, {"activity", activity ? activity_object(*activity) : json()}}},
          {"nonce", std::to_string(now) + random_hex}};
}

PresenceActivity reduced_activity(const PresenceActivity& a) {
  PresenceActivity r = a;
  r.buttons.clear();
  r.small_image.reset();
  r.small_text.reset();
  r.large_image = "logo";
  return r;
}

json discord_status_answer(const std::string& status) {
  std::string text = "Starten…";
  if (status == "uit") {
    text = "Staat uit.";
  } else if (status == "geen-id") {
    text = "Geen Discord-app ingesteld op de server (Admin → Website → Discord Application ID).";
  } else if (status == "geen-discord") {
    text = "Discord-app op je pc niet gevonden. Open Discord (de app, niet in de browser) en wacht een paar seconden.";
  } else if (status == "verbinden") {
    text = "Bezig met verbinden met Discord…";
  } else if (status == "verbonden") {
    text = "Verbonden met Discord. Zie je niks? Zet in Discord bij Instellingen → Activiteitsprivacy "
           "\"Activiteitsstatus delen\" aan.";
  } else if (status.rfind("fout:", 0) == 0) {
    text = "Discord weigert de status: " + status.substr(5);
  }
  return {{"ok", status == "verbonden"}, {"state", status}, {"text", text}};
}

std::vector<fs::path> discord_socket_folders() {
  std::vector<fs::path> out;
  auto add = [&out](const fs::path& p) {
    if (!p.is_absolute()) return;
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  };
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const fs::path run = runtime && *runtime == '/' ? fs::path(runtime) : fs::path();
  if (!run.empty()) add(run);
  if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp) add(tmp);
  add("/tmp");
  if (!run.empty()) {
    add(run / "app" / "com.discordapp.Discord");
    add(run / "snap.discord");
  }
  return out;
}

// --- the channel -------------------------------------------------------------

void DiscordChannel::send(DiscordCommand cmd) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (closed_) return;
    queue_.push_back(std::move(cmd));
  }
  cv_.notify_one();
}

std::optional<DiscordCommand> DiscordChannel::receive_for(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> g(mu_);
  cv_.wait_for(g, timeout, [this] { return closed_ || !queue_.empty(); });
  if (queue_.empty()) return std::nullopt;
  DiscordCommand cmd = std::move(queue_.front());
  queue_.pop_front();
  return cmd;
}

void DiscordChannel::close() {
  {
    std::lock_guard<std::mutex> g(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool DiscordChannel::closed() const {
  std::lock_guard<std::mutex> g(mu_);
  return closed_;
}

std::string DiscordChannel::status() const {
  std::lock_guard<std::mutex> g(status_mu_);
  return status_;
}

void DiscordChannel::set_status(const std::string& word) {
  std::lock_guard<std::mutex> g(status_mu_);
  if (status_ != word) status_ = word;
}

void set_discord_status(DiscordChannel& channel, const std::string& word) { channel.set_status(word); }

// --- the worker ----------------------------------------------------------------

namespace {

struct DiscordConnection {
  int fd = -1;
  std::string buffer;
  bool ready = false;
  bool error_pending = false;
  int resends = 0;
  // Discord's last refusal of an activity, shown as "fout:<text>" until it
  // accepts one again.
  std::optional<std::string> error_text;
  ~DiscordConnection() {
    if (fd >= 0) ::close(fd);
  }
};

// One socket, connected, whose other end belongs to this user: the game and
// the user's name go to no one else.
std::unique_ptr<DiscordConnection> open_socket(const fs::path& path) {
  const std::string p = path.string();
  sockaddr_un addr{};
  if (p.size() >= sizeof addr.sun_path) return nullptr;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  auto c = std::make_unique<DiscordConnection>();
  c->fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (c->fd < 0) return nullptr;
  if (::connect(c->fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return nullptr;
  const auto peer = platform::peer_credentials(c->fd);
  if (!peer || peer->uid != ::getuid()) {
    log_warn("[discord] {} hoort niet bij deze gebruiker, overgeslagen", p);
    return nullptr;
  }
  // A Discord that stops reading must not hold up the worker for ever.
  timeval tv{};
  tv.tv_sec = 2;
  ::setsockopt(c->fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return c;
}

bool send_discord_activity(DiscordConnection& c, const std::optional<PresenceActivity>& activity) {
  const json payload = discord_activity_payload(activity, ::getpid(), now_ms(), random_id(3));
  return platform::send_all(c.fd, encode_discord_frame(DiscordOp::frame, payload));
}

// What is waiting on the socket, without blocking; false when the
// connection is gone (end of data, an error) or floods us.
bool read_waiting(DiscordConnection& c) {
  char chunk[16384];
  for (;;) {
    const ssize_t n = ::recv(c.fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      c.buffer.append(chunk, static_cast<std::size_t>(n));
      // More than two of the longest frames unhandled is a flood, not Discord.
      if (c.buffer.size() > 2 * (8 + static_cast<std::size_t>(kMaxDiscordFrame))) return false;
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

enum class LastSent { nothing, cleared, activity };

class Worker {
 public:
  Worker(std::shared_ptr<DiscordChannel> ch, DiscordWorkerOptions opt)
      : ch_(std::move(ch)), opt_(std::move(opt)), next_attempt_(Clock::now()) {}

  void run() {
    for (;;) {
      std::optional<DiscordCommand> cmd = ch_->receive_for(opt_.command_wait);
      if (!cmd && ch_->closed()) break;
      if (cmd) handle(*cmd);
      pass();
    }
    conn_.reset();  // the presence stays as it was
  }

 private:
  void drop() {
    conn_.reset();
    last_ = LastSent::nothing;
  }

  void lost() {
    drop();
    next_attempt_ = Clock::now() + opt_.lost_retry;
  }

  void handle(const DiscordCommand& cmd) {
    switch (cmd.kind) {
      case DiscordCommand::Kind::reconnect:
        drop();
        next_attempt_ = Clock::now();
        break;
      case DiscordCommand::Kind::client_id:
        ch_->client_id_known.exchange(cmd.client_id.has_value());
        if (cmd.client_id == client_id_) break;
        drop();
        next_attempt_ = Clock::now();
        client_id_ = cmd.client_id;
        break;
      case DiscordCommand::Kind::enabled:
        if (!cmd.on && conn_) (void)send_discord_activity(*conn_, std::nullopt);
        if (!cmd.on) drop();
        enabled_ = cmd.on;
        break;
      case DiscordCommand::Kind::activity:
        pending_ = cmd.activity;
        break;
    }
  }

  bool connect() {
    for (const fs::path& folder : opt_.socket_folders()) {
      for (int n = 0; n <= 9; ++n) {
        auto c = open_socket(folder / ("discord-ipc-" + std::to_string(n)));
        if (!c) continue;
        const json hello = {{"client_id", *client_id_}, {"v", 1}};
        if (!platform::send_all(c->fd, encode_discord_frame(DiscordOp::handshake, hello))) continue;
        conn_ = std::move(c);
        last_ = LastSent::nothing;
        return true;
      }
    }
    return false;
  }

  void publish_connected() {
    if (conn_->error_text) {
      ch_->set_status("fout:" + *conn_->error_text);
    } else {
      ch_->set_status(conn_->ready ? "verbonden" : "verbinden");
    }
  }

  // Every complete frame in the buffer; false when Discord closed or a
  // header announces more than any Discord frame holds.
  bool handle_frames() {
    DiscordConnection& c = *conn_;
    while (c.buffer.size() >= 8) {
      const std::uint32_t op = get_u32(c.buffer, 0);
      const std::uint32_t len = get_u32(c.buffer, 4);
      if (len > kMaxDiscordFrame) {
        log_warn("[discord] frame van {} bytes geweigerd", len);
        return false;
      }
      if (c.buffer.size() < 8 + static_cast<std::size_t>(len)) break;
      json payload = json::parse(c.buffer.begin() + 8, c.buffer.begin() + 8 + len, nullptr, false);
      if (payload.is_discarded()) payload = nullptr;
      c.buffer.erase(0, 8 + static_cast<std::size_t>(len));
      if (op == static_cast<std::uint32_t>(DiscordOp::ping)) {
        (void)platform::send_all(c.fd, encode_discord_frame(DiscordOp::pong, payload));
        continue;
      }
      if (op == static_cast<std::uint32_t>(DiscordOp::close)) return false;
      if (!payload.is_object()) continue;
      const json evt = payload.value("evt", json());
      if (evt == "READY") {
        c.ready = true;
      } else if (evt == "ERROR") {
        json message;
        if (auto d = payload.find("data"); d != payload.end() && d->is_object()) message = d->value("message", json());
        log_warn("[discord] {}", message.dump(-1, ' ', false, json::error_handler_t::replace));
        c.error_pending = true;
        c.error_text = message.is_string() ? message.get<std::string>() : message.dump();
      } else if (payload.value("cmd", json()) == "SET_ACTIVITY" && evt.is_null()) {
        c.error_text.reset();  // accepted
      }
    }
    return true;
  }

  void pass() {
    if (!enabled_) {
      ch_->set_status("uit");
      return;
    }
    if (!client_id_) {
      ch_->set_status("geen-id");
      return;
    }
    if (!conn_) {
      if (Clock::now() < next_attempt_) return;
      if (!connect()) {
        ch_->set_status("geen-discord");
        next_attempt_ = Clock::now() + opt_.missing_retry;
        return;
      }
    }
    publish_connected();
    if (!read_waiting(*conn_) || !handle_frames()) {
      lost();
      return;
    }
    publish_connected();

    if (conn_->error_pending && conn_->resends < 2) {
      ++conn_->resends;
      conn_->error_pending = false;
      (void)send_discord_activity(*conn_, pending_ ? std::optional(reduced_activity(*pending_)) : std::nullopt);
    }

    if (!conn_->ready) return;
    const bool same = pending_ ? (last_ == LastSent::activity && last_activity_ == *pending_)
                               : last_ == LastSent::cleared;
    if (same) return;
    if (send_discord_activity(*conn_, pending_)) {
      last_ = pending_ ? LastSent::activity : LastSent::cleared;
      if (pending_) last_activity_ = *pending_;
    } else {
      drop();  // connect again on the next pass
    }
  }

  std::shared_ptr<DiscordChannel> ch_;
  DiscordWorkerOptions opt_;
  bool enabled_ = false;
  std::optional<std::string> client_id_;
  Clock::time_point next_attempt_;
  std::optional<PresenceActivity> pending_;
  LastSent last_ = LastSent::nothing;
  PresenceActivity last_activity_;
  std::unique_ptr<DiscordConnection> conn_;
};

}  // namespace

void discord_presence_loop(std::shared_ptr<DiscordChannel> channel, DiscordWorkerOptions options) {
  try {
    Worker(std::move(channel), std::move(options)).run();
  } catch (const std::exception& e) {
    log_warn("[discord] worker gestopt: {}", e.what());
  }
}

DiscordPresence::DiscordPresence(DiscordWorkerOptions options)
    : channel_(std::make_shared<DiscordChannel>()),
      thread_([ch = channel_, opt = std::move(options)]() mutable { discord_presence_loop(ch, std::move(opt)); }) {}

DiscordPresence::~DiscordPresence() {
  channel_->close();
  if (thread_.joinable()) thread_.join();
}

void DiscordPresence::send(DiscordCommand cmd) {
  std::lock_guard<std::mutex> g(send_mu_);
  channel_->send(std::move(cmd));
}

void discord_set_client_id(DiscordPresence& d, std::optional<std::string> id) {
  if (id) {
    id = trimmed(*id);
    if (id->empty()) id.reset();
  }
  DiscordCommand c;
  c.kind = DiscordCommand::Kind::client_id;
  c.client_id = std::move(id);
  d.send(std::move(c));
}

void discord_set_enabled(DiscordPresence& d, bool on) {
  DiscordCommand c;
  c.kind = DiscordCommand::Kind::enabled;
  c.on = on;
  d.send(std::move(c));
}

void discord_reconnect(DiscordPresence& d) { d.send(DiscordCommand{}); }

void discord_set_activity(DiscordPresence& d, std::optional<PresenceActivity> activity) {
  DiscordCommand c;
  c.kind = DiscordCommand::Kind::activity;
  c.activity = std::move(activity);
  d.send(std::move(c));
}

}  // namespace vorlek
