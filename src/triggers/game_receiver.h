// The game-event receiver: a small HTTP server on 127.0.0.1 that takes the
// game-state posts of Counter-Strike 2 and Dota 2 and the event posts of a
// FiveM resource, and turns changes of the local player's state into kills,
// deaths, wins and clip requests of the automatic clip logic.
//
// Only our own game-state files can talk to it: every post to /cs2 and
// /dota must carry the install's token (auth.token of the body, as the games
// send the auth block of their cfg file). The FiveM resource is installed on
// a game server and is never given the token, so /fivem takes posts without
// it. The resource reaches us from its in-game page, whose origin is
// nui://vorlek-autoclip or https://cfx-nui-vorlek-autoclip: /fivem answers
// that origin's preflight and takes its posts, naming it in the CORS
// headers. Any other Origin (a web page) is refused everywhere, /cs2 and
// /dota never send a CORS header, and bodies are capped.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"
#include "triggers/autoclip.h"

namespace vorlek {

inline constexpr int kGameEventPort = 3741;
inline constexpr std::size_t kGameEventMaxBody = 1 << 20;

// The rules of one game after the token check. `target` is the request
// target ("/cs2", "/dota?x", ...); anything outside the three paths is
// ignored. Records the game's last-seen time, then applies its rules when
// the game is switched on.
void handle_game_post(AutoClipState& st, const std::string& target, const json& body);
void apply_cs2_rules(AutoClipState& st, const json& body);
void apply_dota_rules(AutoClipState& st, const json& body);
void apply_fivem_rules(AutoClipState& st, const json& body);

// Whether a request to `target` with this Origin header may pass: only
// /fivem, and only from the FiveM resource's own page.
bool fivem_origin_allowed(const std::string& target, const std::string& origin);

// Whether the body carries `token` as auth.token (constant-time compare; an
// empty token never matches).
bool post_has_token(const json& body, const std::string& token);

class GameEventServer {
 public:
  struct Options {
    int port = kGameEventPort;  // 0: any free port (tests)
    std::function<std::string()> token;
    std::size_t max_body = kGameEventMaxBody;
  };
  GameEventServer(std::shared_ptr<AutoClipState> st, Options options);
  ~GameEventServer();
  GameEventServer(const GameEventServer&) = delete;
  GameEventServer& operator=(const GameEventServer&) = delete;

  // Binds 127.0.0.1 and serves on a thread of its own; the bound port, or
  // the system's error text.
  Result<int> start();
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The receiver's port as the game-state files name it: 3741, or the port a
// test build bound instead.
int game_event_port();

// Start-up thread body: the receiver on 127.0.0.1:`port` (3741; 0 any free
// port, tests) for the life of the process; logs and ends when the port
// cannot be held.
void run_game_event_server_thread(std::shared_ptr<AutoClipState> st, std::function<std::string()> token,
                                  int port = kGameEventPort);

}  // namespace vorlek
