// The game-event receiver over real loopback HTTP: replayed CS2 and Dota 2
// posts with the install's token, FiveM posts without one (also from the
// resource's in-game page, preflight first), and what it refuses (no token,
// a web page's Origin, oversized bodies), answers without CORS headers, and
// a port another program holds.
#include <httplib.h>

#include <gtest/gtest.h>

#include "core/store.h"
#include "support/game_posts.h"
#include "triggers/game_receiver.h"

namespace vorlek {
namespace {

// The token the server's token callback returns, which with_token writes into replayed bodies.
const std::string kToken = "5f0c2a9e7d1b4c3a8e6f9d2b1a0c7e4f";

// Each test builds its own fixture. Members are initialised in declaration order, so dir must come
// before store, store before st, and st before server, because each one is built from the one
// before it.
struct ServerFixture {
  test::TempDir dir;
  std::shared_ptr<SettingsStore> store = load_settings_from(dir / "settings.json");
  std::shared_ptr<AutoClipState> st = std::make_shared<AutoClipState>(store);
  // mu guards events and clips: the callback fills them, and kinds() and the tests read them under
  // the same lock.
  std::mutex mu;
  std::vector<json> events;
  std::vector<AutoClip> clips;
  // Port 0 lets start() pick a free port and return it. The third field is the body limit that the
  // 70 KiB post in ProbeOtherPathsAndLimits overruns to get a 413.
  GameEventServer server{st, GameEventServer::Options{0, [] { return kToken; }, 64 * 1024}};
  int port = 0;
  std::unique_ptr<httplib::Client> client;

  ServerFixture() {
    // Runs scheduled work at once and ignores the delay, so an action reaches the callback before
    // the post returns and the test can check it straight away.
    st->schedule = [](double, std::function<void()> run) { run(); };
    // AutoClip actions go to clips and every other action to events as json. Both are taken under
    // mu.
    st->callback.fill([this](const AutoAction& a) {
      std::lock_guard<std::mutex> g(mu);
      if (auto* c = std::get_if<AutoClip>(&a)) {
        clips.push_back(*c);
      } else {
        events.push_back(std::get<json>(a));
      }
    });
    // start() returns the bound port or an error text. On failure the EXPECT records the error and
    // port stays 0.
    auto started = server.start();
    EXPECT_TRUE(started) << (started ? "" : started.error());
    port = started ? *started : 0;
    client = std::make_unique<httplib::Client>("127.0.0.1", port);
  }
  // dump(1, '\t') sends the body indented with one tab per level, not compact.
  httplib::Result post(const std::string& path, const json& body, const httplib::Headers& headers = {}) {
    return client->Post(path.c_str(), headers, body.dump(1, '\t'), "application/json");
  }
  // Returns the "type" field of each recorded event, in arrival order.
  std::vector<std::string> kinds() {
    std::lock_guard<std::mutex> g(mu);
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e["type"].get<std::string>());
    return out;
  }
  // last_seen lives in the shared AutoClipState, so it is read under that state's own mutex, not
  // under the fixture's mu.
  bool seen(const char* key) {
    std::lock_guard<std::mutex> g(st->mu);
    return st->last_seen.count(key) > 0;
  }
};

// Every post of the session is accepted with a plain "ok" and no CORS header, and the whole
// session yields exactly one kill event.
TEST(GameReceiverHttp, ReplayedCs2SessionWithTheInstallToken) {
  ServerFixture f;
  for (const auto& p : test::cs2_session()) {
    auto r = f.post("/cs2", test::with_token(p.body, kToken));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "ok");
    EXPECT_FALSE(r->has_header("Access-Control-Allow-Origin"));
  }
  EXPECT_EQ(f.kinds(), std::vector<std::string>{"kill"});
  EXPECT_TRUE(f.seen("cs2"));
}

TEST(GameReceiverHttp, PostsWithoutTheTokenChangeNothing) {
  ServerFixture f;
  // As captured: the author's own token. Then none at all, and a web page.
  const json kill = test::fixture_json("cs2/player_kill_1.json");
  // The captured body carries a token other than kToken, so the server answers 401.
  auto r = f.post("/cs2", kill);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  json bare = kill;
  // Removing the auth object entirely gives the same 401.
  bare.erase("auth");
  EXPECT_EQ(f.post("/cs2", bare)->status, 401);
  // The FiveM path needs no token, but a web page is refused there too.
  auto page = f.post("/fivem", {{"type", "clip"}}, {{"Origin", "https://example.com"}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 403);
  // A browser preflight from a foreign origin on a game path is refused, again without CORS
  // headers.
  auto preflight = f.client->Options("/cs2", {{"Origin", "https://example.com"}, {"Access-Control-Request-Method", "POST"}});
  ASSERT_TRUE(preflight);
  EXPECT_EQ(preflight->status, 403);
  EXPECT_FALSE(preflight->has_header("Access-Control-Allow-Origin"));
  EXPECT_TRUE(f.kinds().empty());
  EXPECT_FALSE(f.seen("cs2"));
  EXPECT_FALSE(f.seen("fivem"));
  // cs2_snapshot is read under st->mu. Null shows that none of the refused posts stored a
  // snapshot.
  std::lock_guard<std::mutex> g(f.st->mu);
  EXPECT_TRUE(f.st->cs2_snapshot.is_null());
}

TEST(GameReceiverHttp, ProbeOtherPathsAndLimits) {
  ServerFixture f;
  // The query string does not change the answer. The body is compared byte for byte, so key order
  // and spacing are part of what is checked.
  auto ping = f.client->Get("/ping?x=1");
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->body, R"({"app":"vorlek","auto":true,"ok":true})");
  EXPECT_EQ(ping->get_header_value("Content-Type"), "application/json");
  // An OPTIONS request with no Origin header is answered 200 and still carries no CORS header.
  auto options = f.client->Options("/cs2");
  ASSERT_TRUE(options);
  EXPECT_EQ(options->status, 200);
  EXPECT_FALSE(options->has_header("Access-Control-Allow-Origin"));
  // An unknown path with a valid token is still answered "ok".
  EXPECT_EQ(f.post("/elders", test::with_token(json::object(), kToken))->body, "ok");
  auto get = f.client->Get("/cs2");  // no body: nothing, not even last-seen
  ASSERT_TRUE(get);
  EXPECT_EQ(get->body, "ok");
  EXPECT_FALSE(f.seen("cs2"));
  // A title of 70 KiB pushes the body past the 64 KiB limit, so the answer is 413 and no clip is
  // recorded.
  json big = test::with_token({{"type", "clip"}, {"title", std::string(70 * 1024, 'a')}}, kToken);
  auto r = f.post("/fivem", big);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_TRUE(f.clips.empty());
  // The FiveM resource never gets the install's token.
  auto fivem = f.post("/fivem", {{"type", "clip"}, {"title", "Overval"}, {"seconds", 30}});
  ASSERT_TRUE(fivem);
  EXPECT_EQ(fivem->body, "ok");
  std::lock_guard<std::mutex> g(f.mu);
  ASSERT_EQ(f.clips.size(), 1u);
  EXPECT_EQ(f.clips[0].label, "Overval");
  EXPECT_EQ(f.clips[0].seconds, 32);
}

// What the FiveM resource's in-game page sends for
// fetch(url, {method: 'POST', headers: {'Content-Type': 'application/json'}}):
// a preflight, then the post, both with the page's origin.
httplib::Headers nui_headers(const std::string& origin) {
  // Headers a browser page sends on a cross-site fetch. The Origin value is what the server
  // checks.
  return {{"Origin", origin},
          {"Accept", "*/*"},
          {"User-Agent", "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
                         "Chrome/103.0.5060.134 Safari/537.36"},
          {"Sec-Fetch-Mode", "cors"},
          {"Sec-Fetch-Site", "cross-site"},
          {"Sec-Fetch-Dest", "empty"}};
}

// A preflight carries the page headers plus the requested method and header names.
httplib::Headers preflight_headers(const std::string& origin) {
  httplib::Headers h = nui_headers(origin);
  h.emplace("Access-Control-Request-Method", "POST");
  h.emplace("Access-Control-Request-Headers", "content-type");
  return h;
}

TEST(GameReceiverHttp, FivemResourcePagePreflightThenPost) {
  // Both origin forms are accepted. The preflight echoes the exact origin and allows Content-Type,
  // and the post's answer carries the same origin header.
  for (const std::string origin : {"nui://vorlek-autoclip", "https://cfx-nui-vorlek-autoclip"}) {
    SCOPED_TRACE(origin);
    ServerFixture f;
    auto pre = f.client->Options("/fivem", preflight_headers(origin));
    ASSERT_TRUE(pre);
    EXPECT_EQ(pre->status, 200);
    EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Origin"), origin);
    EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Headers"), "Content-Type");
    auto r = f.client->Post("/fivem", nui_headers(origin), R"({"type":"clip","title":"Achtervolging","seconds":20})",
                            "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "ok");
    EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), origin);
    std::lock_guard<std::mutex> g(f.mu);
    ASSERT_EQ(f.clips.size(), 1u);
    EXPECT_EQ(f.clips[0].label, "Achtervolging");
  }
}

TEST(GameReceiverHttp, OtherOriginsAndTheGamesPathsStayRefused) {
  struct Case {
    const char* path;
    const char* origin;
  };
  // Near misses on the allowed origins: another resource, a longer host name, another scheme,
  // upper case, the literal "null" and a foreign site. Then the allowed origins on paths other
  // than /fivem.
  const Case cases[] = {
      {"/fivem", "https://example.com"},
      {"/fivem", "null"},
      {"/fivem", "nui://other-resource"},
      {"/fivem", "nui://vorlek-autoclip.example.com"},
      {"/fivem", "https://cfx-nui-vorlek-autoclip.example.com"},
      {"/fivem", "http://cfx-nui-vorlek-autoclip"},
      {"/fivem", "NUI://VORLEK-AUTOCLIP"},
      // The resource's own page has no business with the games' paths.
      {"/cs2", "nui://vorlek-autoclip"},
      {"/dota", "https://cfx-nui-vorlek-autoclip"},
      {"/ping", "https://cfx-nui-vorlek-autoclip"},
  };
  ServerFixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.origin);
    auto pre = f.client->Options(c.path, preflight_headers(c.origin));
    ASSERT_TRUE(pre);
    EXPECT_EQ(pre->status, 403);
    EXPECT_FALSE(pre->has_header("Access-Control-Allow-Origin"));
    json body = {{"type", "death"}};
    // Game paths get a valid tokened body, so their 403 comes from the origin check alone and not
    // from the token.
    if (std::string(c.path) != "/fivem") body = test::with_token(test::fixture_json("cs2/player_kill_1.json"), kToken);
    auto r = f.client->Post(c.path, nui_headers(c.origin), body.dump(), "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
    EXPECT_FALSE(r->has_header("Access-Control-Allow-Origin"));
  }
  // The allowed origin twice over (a forged second header) is no origin of ours.
  httplib::Headers twice = nui_headers("nui://vorlek-autoclip");
  // emplace on the multimap adds a second Origin header rather than replacing the first.
  twice.emplace("Origin", "https://example.com");
  EXPECT_EQ(f.client->Post("/fivem", twice, R"({"type":"death"})", "application/json")->status, 403);
  EXPECT_TRUE(f.kinds().empty());
  EXPECT_FALSE(f.seen("fivem"));
  EXPECT_FALSE(f.seen("cs2"));
}

TEST(GameReceiverHttp, ReplayedDota2Posts) {
  ServerFixture f;
  for (const char* name : {"delaunay_pregame_provider_only", "delaunay_hero_selection_player",
                           "delaunay_strategy_time_hero_picked", "delaunay_pre_game_full_state",
                           "mrbean_player_playing"}) {
    // Each fixture is loaded from the dota2 folder by name and must be accepted with 200.
    ASSERT_EQ(f.post("/dota", test::with_token(test::fixture_json(std::string("dota2/") + name + ".json"), kToken))->status, 200);
  }
  // The pre-game state (0 kills, 0 deaths) then a player with 1 death.
  EXPECT_EQ(f.kinds(), std::vector<std::string>{"death"});
  EXPECT_TRUE(f.seen("dota"));
}

TEST(GameReceiverHttp, PortHeldByAnotherProgram) {
  ServerFixture first;
  // Reuses the first server's bound port, so binding fails and start() returns no port.
  GameEventServer second(first.st, GameEventServer::Options{first.port, [] { return kToken; }, 1024});
  EXPECT_FALSE(second.start());
}

}  // namespace
}  // namespace vorlek
