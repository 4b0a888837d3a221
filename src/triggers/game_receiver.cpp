#include "triggers/game_receiver.h"

#include <httplib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string_view>
#include <thread>

#include "core/ipc.h"
#include "core/log.h"
#include "core/store.h"

namespace vorlek {
namespace {

// obj.a.b.c; null when a step is missing or not an object.
json at(const json& v, std::initializer_list<const char*> path) {
  const json* cur = &v;
  for (const char* key : path) {
    if (!cur->is_object()) return json();
    auto it = cur->find(key);
    if (it == cur->end()) return json();
    cur = &*it;
  }
  return *cur;
}

// A JSON integer within the signed 64-bit range.
std::optional<std::int64_t> whole(const json& v) { return json_whole_i64(v); }
std::int64_t whole_or0(const json& v) { return whole(v).value_or(0); }

// The first `n` Unicode scalar values of valid UTF-8.
std::string first_chars(const std::string& s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < n; ++count) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  }
  return s.substr(0, std::min(i, s.size()));
}

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// The most kills one post can count: the largest multi-kill the rules name
// (5, "ACE"). A larger jump is no real game state, only a post that would
// keep the receiver counting.
constexpr std::int64_t kMaxKillsPerPost = 5;

// How many kills a count that went from `before` to `now` adds, at most
// kMaxKillsPerPost; 0 when it did not grow. Posted counts may lie anywhere in
// the 64-bit range, so the difference is taken without overflow.
std::int64_t kills_added(std::int64_t before, std::int64_t now) {
  if (now <= before) return 0;
  const std::uint64_t diff = static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(before);
  return diff < static_cast<std::uint64_t>(kMaxKillsPerPost) ? static_cast<std::int64_t>(diff) : kMaxKillsPerPost;
}

struct GameRoute {
  const char* prefix;
  const char* key;
};
constexpr GameRoute kRoutes[] = {{"/cs2", "cs2"}, {"/dota", "dota"}, {"/fivem", "fivem"}};

const GameRoute* route_for(const std::string& target) {
  for (const auto& r : kRoutes) {
    if (starts_with(target, r.prefix)) return &r;
  }
  return nullptr;
}

// The origins of the FiveM resource's in-game page (older and newer game
// builds), from the resource name its server installs.
constexpr const char* kFivemOrigins[] = {"nui://vorlek-autoclip", "https://cfx-nui-vorlek-autoclip"};

}  // namespace

bool fivem_origin_allowed(const std::string& target, const std::string& origin) {
  const GameRoute* route = route_for(target);
  if (!route || std::string_view(route->key) != "fivem") return false;
  for (const char* o : kFivemOrigins) {
    if (origin == o) return true;
  }
  return false;
}

bool post_has_token(const json& body, const std::string& token) {
  if (token.empty()) return false;
  json got = at(body, {"auth", "token"});
  if (!got.is_string()) return false;
  const std::string& text = got.get_ref<const std::string&>();
  if (text.size() != token.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < token.size(); ++i) diff |= static_cast<unsigned char>(text[i] ^ token[i]);
  return diff == 0;
}

void apply_cs2_rules(AutoClipState& st, const json& body) {
  const json player = at(body, {"player"});
  const json provider_id = at(body, {"provider", "steamid"});
  // Posts about a spectated player describe someone else.
  if (player.is_null() || provider_id.is_null() || at(player, {"steamid"}) != provider_id) return;
  json prev;
  {
    std::lock_guard<std::mutex> g(st.mu);
    prev = st.cs2_snapshot;
  }
  const json map_round = at(body, {"map", "round"});
  const auto round_kills = whole(at(player, {"state", "round_kills"}));
  const std::int64_t prev_round_kills = whole_or0(at(prev, {"roundKills"}));
  const json match_kills = at(player, {"match_stats", "kills"});
  const json match_deaths = at(player, {"match_stats", "deaths"});

  std::int64_t registered = 0;
  if (at(prev, {"round"}) == map_round) {
    if (round_kills && *round_kills > prev_round_kills) {
      std::optional<std::string> label;
      if (whole_or0(at(player, {"state", "round_killhs"})) > whole_or0(at(prev, {"roundHs"}))) label = "headshot";
      registered = kills_added(prev_round_kills, *round_kills);
      for (std::int64_t i = 0; i < registered; ++i) autoclip_register_kill(st, "CS2", label);
    }
  } else if (whole(match_kills) && *whole(match_kills) > whole_or0(at(prev, {"kills"})) && round_kills &&
             *round_kills > 0) {
    registered = 1;
    autoclip_register_kill(st, "CS2");
  }
  // A kill credited in the same post as a round change (round_kills already
  // back at 0) shows only in the match's kill count: every kill counts once,
  // and the bound holds for the whole post.
  const auto now_kills = whole(match_kills);
  const auto prev_kills = whole(at(prev, {"kills"}));
  if (now_kills && prev_kills) {
    for (std::int64_t i = kills_added(*prev_kills, *now_kills) - registered; i > 0; --i) {
      autoclip_register_kill(st, "CS2");
    }
  }

  const auto deaths = whole(match_deaths);
  const auto prev_deaths = whole(at(prev, {"deaths"}));
  if (deaths && prev_deaths && *deaths > *prev_deaths) autoclip_register_death(st, "CS2");

  const json phase = at(body, {"round", "phase"});
  const json win_team = at(body, {"round", "win_team"});
  const json team = at(player, {"team"});
  if (phase == "over" && !win_team.is_null() && at(prev, {"roundPhase"}) != "over" && !team.is_null() &&
      win_team == team) {
    if (at(body, {"map", "phase"}) == "gameover") {
      autoclip_register_win(st, "CS2", std::string("Wedstrijd gewonnen"), false);
    } else {
      autoclip_register_win(st, "CS2", std::nullopt, true);
    }
  }

  json snap = {{"round", map_round},
               {"roundKills", round_kills.value_or(0)},
               {"roundHs", whole_or0(at(player, {"state", "round_killhs"}))},
               {"kills", match_kills},
               {"deaths", match_deaths},
               {"roundPhase", phase}};
  std::lock_guard<std::mutex> g(st.mu);
  st.cs2_snapshot = std::move(snap);
}

void apply_dota_rules(AutoClipState& st, const json& body) {
  const json player = at(body, {"player"});
  if (player.is_null()) return;
  json prev;
  {
    std::lock_guard<std::mutex> g(st.mu);
    prev = st.dota_snapshot;
  }
  const auto kills = whole(at(player, {"kills"}));
  const auto prev_kills = whole(at(prev, {"kills"}));
  if (kills && prev_kills) {
    for (std::int64_t i = kills_added(*prev_kills, *kills); i > 0; --i) autoclip_register_kill(st, "Dota 2");
  }
  const auto deaths = whole(at(player, {"deaths"}));
  const auto prev_deaths = whole(at(prev, {"deaths"}));
  if (deaths && prev_deaths && *deaths > *prev_deaths) autoclip_register_death(st, "Dota 2");

  const json win = at(body, {"map", "win_team"});
  const json prev_win = at(prev, {"win"});
  if (win.is_string() && win != "none" && !(prev_win.is_string() && prev_win == win) &&
      at(player, {"team_name"}) == win) {
    autoclip_register_win(st, "Dota 2", std::string("Overwinning"), false);
  }
  json snap = {{"kills", at(player, {"kills"})}, {"deaths", at(player, {"deaths"})}, {"win", win}};
  std::lock_guard<std::mutex> g(st.mu);
  st.dota_snapshot = std::move(snap);
}

void apply_fivem_rules(AutoClipState& st, const json& body) {
  const json type = at(body, {"type"});
  if (!type.is_string()) return;
  if (type == "death") {
    autoclip_register_death(st, "FiveM");
  } else if (type == "kill") {
    const json player = at(body, {"player"});
    const bool named = (player.is_boolean() && player.get<bool>()) || player.is_string();
    autoclip_register_kill(st, "FiveM", named ? std::optional<std::string>("speler") : std::nullopt);
  } else if (type == "clip") {
    const json title = at(body, {"title"});
    const std::string label = first_chars(title.is_string() ? title.get<std::string>() : "Moment", 60);
    autoclip_clip_now(st, "FiveM", label, json_as_f64(at(body, {"seconds"}), 0));
  }
}

void handle_game_post(AutoClipState& st, const std::string& target, const json& body) {
  const GameRoute* route = route_for(target);
  if (!route) return;
  autoclip_mark_seen(st, route->key);
  if (!autoclip_game_enabled(st, route->key)) return;
  const std::string key = route->key;
  if (key == "cs2") apply_cs2_rules(st, body);
  if (key == "dota") apply_dota_rules(st, body);
  if (key == "fivem") apply_fivem_rules(st, body);
}

struct GameEventServer::Impl {
  std::shared_ptr<AutoClipState> st;
  Options options;
  httplib::Server server;
  std::thread thread;
  std::mutex handle_mu;  // posts are handled one at a time, in arrival order
};

GameEventServer::GameEventServer(std::shared_ptr<AutoClipState> st, Options options) : impl_(new Impl) {
  impl_->st = std::move(st);
  impl_->options = std::move(options);
}

GameEventServer::~GameEventServer() { stop(); }

Result<int> GameEventServer::start() {
  Impl* impl = impl_.get();
  httplib::Server& svr = impl->server;
  // No SO_REUSEPORT: a second listener must fail, not share the games' posts.
  svr.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const void*>(&yes), sizeof(yes));
  });
  svr.set_payload_max_length(impl->options.max_body);
  svr.set_keep_alive_max_count(1);
  svr.set_read_timeout(3, 0);
  svr.set_write_timeout(3, 0);
  // A web page's request carries Origin; the games send none, and the FiveM
  // resource's page sends its own, which only /fivem accepts.
  svr.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    if (req.has_header("Origin")) {
      const std::string origin = req.get_header_value("Origin");
      const std::string& target = req.target.empty() ? req.path : req.target;
      if (req.get_header_value_count("Origin") == 1 && fivem_origin_allowed(target, origin)) {
        res.set_header("Access-Control-Allow-Origin", origin);
        res.set_header("Access-Control-Allow-Headers", "Content-Type");
        res.set_header("Vary", "Origin");
        return httplib::Server::HandlerResponse::Unhandled;
      }
      res.status = 403;
      res.set_content("forbidden", "text/plain; charset=UTF-8");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  svr.Options(".*", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  auto handle = [impl](const httplib::Request& req, httplib::Response& res) {
    const std::string& target = req.target.empty() ? req.path : req.target;
    if (req.method == "GET" && starts_with(target, "/ping")) {
      const bool on = autoclip_settings(*impl->st).enabled;
      res.set_content(std::string("{\"app\":\"vorlek\",\"auto\":") + (on ? "true" : "false") + ",\"ok\":true}",
                      "application/json");
      return;
    }
    const GameRoute* route = route_for(target);
    if (!route) {
      res.set_content("ok", "text/plain; charset=UTF-8");
      return;
    }
    json body = json::parse(req.body, nullptr, false);
    const std::string token = impl->options.token ? impl->options.token() : std::string();
    // The FiveM resource is set up on the server, not by the user: it cannot
    // know the install's token, so only the Origin rule guards its path.
    const bool needs_token = std::string_view(route->key) != "fivem";
    if (body.is_discarded() || (needs_token && !post_has_token(body, token))) {
      // Empty bodies and probes without the token change nothing.
      if (!body.is_discarded() || !req.body.empty()) {
        res.status = 401;
        res.set_content("unauthorized", "text/plain; charset=UTF-8");
        return;
      }
      res.set_content("ok", "text/plain; charset=UTF-8");
      return;
    }
    res.set_content("ok", "text/plain; charset=UTF-8");
    std::lock_guard<std::mutex> g(impl->handle_mu);
    try {
      handle_game_post(*impl->st, target, body);
    } catch (const std::exception& e) {
      log_warn("[autoclip] bericht van {} niet verwerkt: {}", target, e.what());
    }
  };
  svr.Get(".*", handle);
  svr.Post(".*", handle);
  svr.Put(".*", handle);
  svr.Patch(".*", handle);
  svr.Delete(".*", handle);

  int port = impl->options.port;
  if (port == 0) {
    port = svr.bind_to_any_port("127.0.0.1");
    if (port <= 0) return Err{std::strerror(errno)};
  } else if (!svr.bind_to_port("127.0.0.1", port)) {
    return Err{std::strerror(errno)};
  }
  impl->thread = std::thread([impl] { impl->server.listen_after_bind(); });
  // The server ignores a stop that comes before its loop runs, and the join
  // in stop() would then wait for ever: return once it listens.
  for (int i = 0; i < 5000 && !svr.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return port;
}

void GameEventServer::stop() {
  if (!impl_) return;
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

namespace {
std::atomic<int> g_port{kGameEventPort};
}  // namespace

int game_event_port() { return g_port.load(); }

void run_game_event_server_thread(std::shared_ptr<AutoClipState> st, std::function<std::string()> token, int port) {
  // Lives as long as the process.
  auto* server = new GameEventServer(st, GameEventServer::Options{port, std::move(token), kGameEventMaxBody});
  auto started = server->start();
  if (!started) {
    log_warn("[autoclip] poort {} niet beschikbaar: {}", port, started.error());
    delete server;
    return;
  }
  g_port = *started;
  std::lock_guard<std::mutex> g(st->mu);
  st->listening = true;
}

}  // namespace vorlek
