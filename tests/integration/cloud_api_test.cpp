// The cloud client and the online channels, wired by the program's own
// build_app_ctx, against a small stand-in of the service on 127.0.0.1: what
// the server receives (token headers, bodies, paths) and what the pages get.
#include <httplib.h>

#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/app_ctx.h"
#include "app/apply_settings.h"
#include "app/online_channels.h"
#include "core/ctx.h"
#include "core/dispatch.h"
#include "core/store.h"
#include "core/sys.h"
#include "online/account.h"
#include "online/api.h"
#include "online/cloud_requests.h"
#include "triggers/game_detector.h"
#include "online/login_link.h"
#include "online/notifications.h"
#include "online/remote_config.h"
#include "support/local_server.h"
#include "support/page_events.h"
#include "support/test_util.h"

namespace vorlek {
namespace {

using Service = test::LocalServer;

// Sets the status and a JSON body. Returning its void result lets route lambdas use `return
// answer(...)` as an early exit.
void answer(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

// The program's context over a settings file pointing at the service; no
// keyring on the bus, so the token's file lies in the temporary folder.
struct Program {
  // Members are built in order: the data home, the dead D-Bus address and the service exist before
  // the constructor body writes settings and builds ctx.
  test::DataHome home;
  test::ScopedEnv no_bus{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"};
  test::PageEvents events;
  Service service;
  std::shared_ptr<AppCtx> ctx;
  ChannelTable table;

  explicit Program(json settings = json::object()) {
    // The settings file points serverUrl at this test's local service before build_app_ctx reads
    // it.
    settings["serverUrl"] = service.url("//");
    test::write_file(home.root() / "settings.json", settings.dump());
    AppCtxOptions options;
    options.settings_file = home.root() / "settings.json";
    ctx = build_app_ctx(options);
    // Only the online-related channel groups are registered, so calls to other channels are not in
    // this table.
    register_online_channels(table);
    register_share_channels(table);
    register_discord_channels(table);
    register_update_channels(table);
    register_ytchat_channels(table);
  }
  // Goes through the same IPC dispatch the pages use, with an empty array when no arguments are
  // given.
  Result<json> call(const std::string& ch, json args = json::array()) {
    return dispatch_ipc_call(*ctx, table, ch, args);
  }
};

// Counts six requests in all: two logins, mine, view, like and the expiring /api/me. The first
// acc:me, made while signed out, sends nothing.
TEST(CloudChannels, SignInSignedRequestsAndSignOutOn401) {
  Program p;
  auto& r = p.service.routes();
  r.Post("/api/login", [](const httplib::Request& req, httplib::Response& res) {
    const json body = json::parse(req.body);
    // Any password other than "goed" gets a 401 with the error text that the page must show
    // unchanged.
    if (body["password"] != "goed") return answer(res, 401, {{"error", "Onjuiste gegevens"}});
    answer(res, 200, {{"token", "T0K"}, {"user", {{"username", "ada"}}}});
  });
  r.Get("/api/clips/mine", [](const httplib::Request&, httplib::Response& res) { answer(res, 200, {{"clips", json::array()}}); });
  r.Get("/api/me", [](const httplib::Request&, httplib::Response& res) { answer(res, 401, {{"error", "Verlopen"}}); });
  // Any POST below /api/clips/ answers 204 with no body. view and like then give an empty object.
  r.Post(R"(/api/clips/.*)", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });

  // Signed out: no token headers, the page's error text as the service wrote it.
  EXPECT_EQ(p.call("acc:me").value(), json());
  auto wrong = p.call("acc:login", {"ada", "fout"});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "Onjuiste gegevens");
  ASSERT_TRUE(p.call("acc:login", {"ada", "goed"}));
  EXPECT_EQ(p.ctx->account->token(), "T0K");
  EXPECT_EQ(get_settings(*p.ctx->store)["loggedIn"], true);
  EXPECT_EQ(get_settings(*p.ctx->store)["user"]["username"], "ada");
  EXPECT_EQ(p.call("cloud:mine").value(), json({{"clips", json::array()}}));
  // The id holds a blank, a slash and "..". The path built from it is checked below.
  EXPECT_EQ(p.call("cloud:view", {"a b/../x"}).value(), json::object());
  EXPECT_EQ(p.call("cloud:like", {"a b/../x"}).value(), json::object());
  // The token never lands in the settings file.
  EXPECT_EQ(test::read_file(p.home.root() / "settings.json").find("T0K"), std::string::npos);

  // A 401 from /api/me clears the token and the stored user, and passes the service's error text
  // on.
  auto expired = p.call("acc:me");
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error(), "Verlopen");
  EXPECT_EQ(p.ctx->account->token(), "");
  EXPECT_EQ(p.ctx->store->get("user"), json());

  const auto seen = p.service.take();
  ASSERT_EQ(seen.size(), 6u) << "signed out, acc:me asks nothing";
  EXPECT_EQ(seen[0].target, "/api/login");
  EXPECT_EQ(seen[0].header("Authorization"), "");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  // The login body sends the name under "login".
  EXPECT_EQ(json::parse(seen[0].body), json({{"login", "ada"}, {"password", "fout"}}));
  EXPECT_EQ(seen[2].target, "/api/clips/mine");
  EXPECT_EQ(seen[2].header("Authorization"), "Bearer T0K");
  EXPECT_EQ(seen[2].header("X-Vorlek-Token"), "T0K");
  // An id is one path segment: a blank is %20 there ("+" would be a plus sign).
  EXPECT_EQ(seen[3].target, "/api/clips/a%20b%2F..%2Fx/view");
  EXPECT_EQ(seen[3].header("X-Vorlek-Token"), "") << "a view is counted without the token";
  EXPECT_EQ(seen[4].target, "/api/clips/a%20b%2F..%2Fx/like");
  EXPECT_EQ(seen[4].header("X-Vorlek-Token"), "T0K");
  EXPECT_EQ(seen[5].target, "/api/me");
}

// A session set straight on the account, so every request below is signed without a login.
TEST(CloudChannels, CloudReqPassesOnlyRoutesBelowApiAndBuildsPaths) {
  Program p;
  p.ctx->account->set_session("T0K", {{"username", "ada"}});
  auto& r = p.service.routes();
  r.Get(R"(/api/.*)", [](const httplib::Request&, httplib::Response& res) { answer(res, 200, {{"ok", true}}); });
  r.Post(R"(/api/.*)", [](const httplib::Request&, httplib::Response& res) { answer(res, 200, {{"ok", true}}); });

  // Each path either climbs out, hides a slash or dot-dot behind escapes, holds a blank, or only
  // starts with "/api". All of them are refused before sending.
  for (const char* path : {"/api/../admin", "/api/%2e%2e/admin", "/api/a%2Fb", "/api/ me", "/apix"}) {
    auto refused = p.call("cloud:req", {"GET", path});
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error(), "Ongeldig pad");
  }
  EXPECT_TRUE(p.service.take().empty()) << "a refused route sends nothing";

  // The method is taken in lower case and sent as POST with the JSON body.
  ASSERT_TRUE(p.call("cloud:req", {"post", "/api/Kick/x", {{"a", 1}}}));
  // A null body sends an empty body.
  ASSERT_TRUE(p.call("cloud:req", {"post", "/api/x", nullptr}));
  // This call is expected to reach the service as a GET with no body, as seen[2] below shows.
  ASSERT_TRUE(p.call("cloud:req", {"DELETE", "/api/x", {{"a", 1}}}));
  ASSERT_TRUE(p.call("cloud:feed"));
  ASSERT_TRUE(p.call("cloud:search", {"a é/b"}));
  ASSERT_TRUE(p.call("cloud:profile", {"ada/../x", "3"}));
  ASSERT_TRUE(p.call("admin:users", {"q&x", "ban"}));
  ASSERT_TRUE(p.call("admin:action", {"7/../../x", "ban", "7"}));
  // 255 becomes the byte 0xFF. 256, -1 and 3.5 each become 0x00, giving the four bytes checked
  // below.
  ASSERT_TRUE(p.call("acc:avatar", {json{255, 256, -1, 3.5}, "image/png"}));
  const auto seen = p.service.take();
  ASSERT_EQ(seen.size(), 9u);
  EXPECT_EQ(seen[0].method + " " + seen[0].target + " " + seen[0].body, "POST /api/Kick/x {\"a\":1}");
  EXPECT_EQ(seen[1].method + " " + seen[1].body, "POST ");
  EXPECT_EQ(seen[2].method + " " + seen[2].body, "GET ");
  // The feed's query falls back to page=1 and sort=new.
  EXPECT_EQ(seen[3].target, "/api/feed?page=1&sort=new");
  // In the query a blank becomes "+", é becomes %C3%A9 and "/" becomes %2F.
  EXPECT_EQ(seen[4].target, "/api/search?q=a+%C3%A9%2Fb");
  // The page "3" given as text is ignored, and page=1 is sent.
  EXPECT_EQ(seen[5].target, "/api/users/ada%2F..%2Fx?page=1") << "a page given as text counts as 1";
  // The "&" in the search text is escaped, so it can't add a parameter.
  EXPECT_EQ(seen[6].target, "/api/admin/users?q=q%26x&f=ban");
  EXPECT_EQ(seen[7].target, "/api/admin/users/7%2F..%2F..%2Fx");
  // The days argument "7" is given as text and arrives as 0.
  EXPECT_EQ(json::parse(seen[7].body), json({{"action", "ban"}, {"days", 0}}));
  EXPECT_EQ(seen[8].target, "/api/me/avatar");
  EXPECT_EQ(seen[8].header("Content-Type"), "image/png");
  EXPECT_EQ(seen[8].body, std::string("\xff\0\0\0", 4));
  // Every accepted call carries the token header, admin and avatar calls included.
  for (const auto& s : seen) EXPECT_EQ(s.header("X-Vorlek-Token"), "T0K") << s.target;
}

TEST(CloudChannels, BadAnswersBecomeClearErrorsAndNotifReadClearsTheBadgeAnyway) {
  Program p;
  p.ctx->account->set_session("T0K", nullptr);
  auto& r = p.service.routes();
  r.Get("/api/html", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    // An HTML body on a 500 becomes a fixed message that names the status.
    res.set_content("<html>", "text/html");
  });
  r.Get("/api/huge", [](const httplib::Request&, httplib::Response& res) {
    // A 17 MiB body is rejected with the same fixed message although the status is 200, so the
    // reply size is limited.
    res.set_content(std::string(17 * 1024 * 1024, ' '), "application/json");
  });
  // The service fails to record that notifications were read.
  r.Post("/api/notifications/read", [](const httplib::Request&, httplib::Response& res) { answer(res, 503, json::object()); });

  EXPECT_EQ(p.call("cloud:req", {"GET", "/api/html"}).error(), "Onverwacht antwoord van de server (HTTP 500).");
  EXPECT_EQ(p.call("cloud:req", {"GET", "/api/huge"}).error(), "Onverwacht antwoord van de server (HTTP 200).");
  // The user has seen the notifications: the badge clears, even though the
  // service could not be told.
  p.events.take();
  // Still succeeds and still sends unread 0 to the pages, as checked next.
  EXPECT_EQ(p.call("notif:read").value(), json());
  const auto sent = p.events.take();
  EXPECT_NE(std::find(sent.begin(), sent.end(), test::PageEvent{"notif:update", {{"unread", 0}}}), sent.end());

  // Another address while signed in: the session ends at the old server first.
  r.Post("/api/logout", [](const httplib::Request&, httplib::Response& res) { answer(res, 200, json::object()); });
  Service other;
  p.service.take();
  // Changing serverUrl while signed in logs out at the old server and clears the token.
  ASSERT_TRUE(apply_settings(*p.ctx, {{"serverUrl", other.url()}}));
  EXPECT_EQ(p.ctx->account->token(), "");
  // (Requests of the program's own background work may come in between.)
  std::vector<std::string> logouts;
  // Only /api/logout requests are collected, since background work may send others in between.
  for (const auto& one : p.service.take()) {
    if (one.target == "/api/logout") logouts.push_back(one.header("X-Vorlek-Token"));
  }
  // Exactly one logout, signed with the old token.
  EXPECT_EQ(logouts, std::vector<std::string>{"T0K"});

  // An address that is neither https nor loopback is never spoken to.
  p.ctx->store->set("serverUrl", "http://cloud.example");
  EXPECT_EQ(p.call("acc:login", {"a", "b"}).error(),
            "Server niet bereikbaar (http://cloud.example): alleen https is toegestaan");
}

TEST(CloudChannels, NotificationPollDeliversOnlyNewItems) {
  // winNotifs is off, so only page events are expected, not desktop notifications.
  Program p(json{{"winNotifs", false}});
  p.ctx->account->set_session("T0K", nullptr);
  std::vector<std::string> since;
  std::mutex mu;
  p.service.routes().Get("/api/notifications", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> g(mu);
    since.push_back(req.get_param_value("since"));
    // The same three items are returned every time. Ids 3 and 2 are integers, 1.5 is not.
    answer(res, 200, {{"unread", 2}, {"items", {{{"id", 3}, {"text", "c"}}, {{"id", 1.5}}, {{"id", 2}, {"text", "b"}}}}});
  });
  p.events.take();
  poll_notifications(*p.ctx);
  poll_notifications(*p.ctx);
  const auto events = p.events.take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "notif:update");
  EXPECT_EQ(events[0].second["unread"], 2);
  // Two items: the id 1.5 is dropped.
  EXPECT_EQ(events[0].second["items"].size(), 2u);
  // The second poll finds nothing newer than 3, yet still sends an update with an empty item list.
  EXPECT_EQ(events[1].second["items"], json::array());
  // The first poll asks since=0. The next asks since=3, the highest id already delivered.
  EXPECT_EQ(since, (std::vector<std::string>{"0", "3"}));

  p.ctx->account->clear();
  // After sign-out, the poll sends no request and no event.
  poll_notifications(*p.ctx);
  EXPECT_TRUE(p.events.take().empty()) << "signed out: no request, no event";
  EXPECT_EQ(since.size(), 2u);
}

TEST(CloudChannels, LoginLinkSignsInOnceWithThePendingState) {
  Program p;
  p.service.routes().Post("/api/auth/exchange", [](const httplib::Request& req, httplib::Response& res) {
    if (json::parse(req.body)["code"] != "C0DE") return answer(res, 400, {{"error", "Code ongeldig"}});
    answer(res, 200, {{"token", "T0K"}, {"user", {{"username", "ada"}}}});
  });
  int shown = 0;
  // Runs one link and reduces its page events to names, or "kind: title / sub" for toasts, so each
  // outcome is one comparison.
  auto link = [&](const std::string& text) {
    p.events.take();
    handle_login_link(*p.ctx, text, [&] { ++shown; });
    std::vector<std::string> seen;
    for (const auto& [name, payload] : p.events.take()) {
      seen.push_back(name == "toast" ? payload["kind"].get<std::string>() + ": " + payload["title"].get<std::string>() +
                                           " / " + payload["sub"].get<std::string>()
                                     : name);
    }
    return seen;
  };
  using Seen = std::vector<std::string>;
  const std::string expired = "err: Inloggen mislukt / Ongeldige of verlopen inloglink. Probeer opnieuw.";

  // An https link is not this program's link, so nothing at all happens.
  EXPECT_EQ(link("https://auth?code=C0DE&state=s"), Seen{}) << "not our link: nothing at all";
  EXPECT_EQ(link("vorlek://auth?code=C0DE&state=s"), Seen{expired}) << "nothing pending";
  pending_login_start(*p.ctx, "s", now_ms());
  // The state matches, but without a code the link is called invalid, not expired.
  EXPECT_EQ(link("vorlek://auth?state=s"), Seen{"err: Inloggen mislukt / Ongeldige inloglink."});
  EXPECT_EQ(link("vorlek://auth?code=C0DE&state=t"), Seen{expired});
  // The matching state and a good code sign in. The callback runs once and the pending state is
  // used up.
  EXPECT_EQ(link("vorlek://auth?code=C0DE&state=s"), (Seen{"acc:changed", "ok: Welkom, ada! / Ingelogd"}));
  EXPECT_EQ(p.ctx->account->token(), "T0K");
  EXPECT_EQ(shown, 1);
  EXPECT_EQ(link("vorlek://auth?code=C0DE&state=s"), Seen{expired}) << "used once";

  pending_login_start(*p.ctx, "u", now_ms());
  // The scheme is matched without regard to case. A code the service refuses gives that service's
  // error text, and the existing session stays.
  EXPECT_EQ(link("VORLEK://auth?code=WRONG&state=u"), Seen{"err: Inloggen mislukt / Code ongeldig"});
  EXPECT_EQ(p.ctx->account->token(), "T0K") << "a failed exchange leaves the session";
  // A state started one millisecond past kLoginStateLifetimeMs ago counts as expired.
  pending_login_start(*p.ctx, "v", now_ms() - kLoginStateLifetimeMs - 1);
  EXPECT_EQ(link("vorlek://auth?code=C0DE&state=v"), Seen{expired}) << "older than ten minutes";
  std::vector<std::string> exchanges;
  for (const auto& s : p.service.take()) {
    if (s.path == "/api/auth/exchange") exchanges.push_back(s.body + s.header("X-Vorlek-Token"));
  }
  // Only the two links with a valid pending state reached the exchange, and neither carried a
  // token.
  EXPECT_EQ(exchanges, (std::vector<std::string>{R"({"code":"C0DE"})", R"({"code":"WRONG"})"}))
      << "only the accepted links reach the service, without a token";
}

TEST(CloudChannels, RemoteConfigurationFeedsDefaultsGamesAndPages) {
  // clipSeconds is listed in userSet, so remote defaults must not replace it. fps is not listed.
  Program p(json{{"fps", 60}, {"clipSeconds", 30}, {"userSet", {"clipSeconds"}}});
  p.service.routes().Get("/api/app-config", [](const httplib::Request&, httplib::Response& res) {
    // An empty discord_rpc_id comes with discord_client_id "42", which is what ends up in
    // rpcClientId below.
    answer(res, 200, {{"discord_rpc_id", ""},
                      {"discord_client_id", "42"},
                      {"app", {{"defaults", {{"fps", 30}, {"clipSeconds", 15}}},
                               {"games", {{" Game.EXE ", " Mijn Spel "}}},
                               {"features", {{"autoclip", false}}}}}});
  });
  std::vector<json> games;
  p.events.take();
  fetch_app_config(*p.ctx, [&](const json& g) { games.push_back(g); });
  // The remote default 30 replaced the local 60.
  EXPECT_EQ(p.ctx->store->get("fps"), 30);
  EXPECT_EQ(p.ctx->store->get("clipSeconds"), 30) << "set by the user";
  EXPECT_EQ(p.ctx->store->get("rpcClientId"), "42");
  EXPECT_EQ(p.ctx->store->get("remote")["features"]["autoclip"], false);
  ASSERT_EQ(games.size(), 1u);
  // The callback gets the game table with its blanks and case untouched.
  EXPECT_EQ(games[0], json({{" Game.EXE ", " Mijn Spel "}}));
  std::vector<std::string> names;
  for (const auto& e : p.events.take()) names.push_back(e.first);
  EXPECT_EQ(names, (std::vector<std::string>{"acc:changed", "remote:config"}));

  // The program's own action puts the games into its game detector.
  p.ctx->actions.apply_remote_config(p.ctx->store->get("remote"));
  ASSERT_TRUE(p.ctx->games);
  // remote_mu is held while the detector's map is read.
  std::lock_guard<std::mutex> g(p.ctx->games->remote_mu);
  ASSERT_EQ(p.ctx->games->remote.count("game.exe"), 1u);
  EXPECT_EQ(p.ctx->games->remote["game.exe"], "Mijn Spel");
}

// Uploads send a range of a file through the same signed request path as
// every other call: the range is what arrives, the token goes to the
// service's own address only, a redirect elsewhere carries the body without
// it, and a refusal keeps its status and the service's error code.
TEST(CloudChannels, AFileRangeGoesSignedThroughTheOneRequestPath) {
  Program p;
  // cloud_post_file takes no context, so the context is published for it to find.
  publish_app_ctx(p.ctx);
  Service elsewhere;
  p.ctx->account->set_session("T0K", {{"username", "ada"}});
  using Req = const httplib::Request&;
  using Res = httplib::Response&;
  auto& r = p.service.routes();
  r.Post("/api/upload/chunk", [](Req, Res res) { answer(res, 200, {{"ok", true}}); });
  // A 307 sends the client on to another local server, where the body must be repeated without the
  // token.
  r.Post("/api/upload/moved", [&](Req, Res res) { res.set_redirect(elsewhere.url("/landing"), 307); });
  r.Post("/api/upload/full", [](Req, Res res) { answer(res, 507, {{"error", "Opslag vol"}, {"code", "storage_full"}}); });
  elsewhere.routes().Post("/landing", [](Req, Res res) { answer(res, 200, json::object()); });
  const auto file = p.home.root() / "clip.bin";
  test::write_file(file, "0123456789abcdef");
  // Offset 4 and length 6 of "0123456789abcdef" give "456789".
  const HttpFileRange range{file, 4, 6};

  const CloudReply sent = cloud_post_file("/api/upload/chunk", range, "application/octet-stream");
  ASSERT_TRUE(sent.value) << sent.value.error();
  EXPECT_EQ(sent.status, 200);
  const CloudReply moved = cloud_post_file("/api/upload/moved", range, "application/octet-stream");
  ASSERT_TRUE(moved.value) << moved.value.error();
  const CloudReply full = cloud_post_file("/api/upload/full", range, "application/octet-stream");
  ASSERT_FALSE(full.value);
  EXPECT_EQ(full.value.error(), "Opslag vol");
  EXPECT_EQ(full.status, 507);
  // The 507 reply keeps its status, the service's error text and its code.
  EXPECT_EQ(full.code, "storage_full");

  const auto seen = p.service.take();
  // chunk, moved and full each reach the service once.
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& s : seen) {
    EXPECT_EQ(s.body, "456789") << s.target;
    EXPECT_EQ(s.header("Content-Type"), "application/octet-stream") << s.target;
    EXPECT_EQ(s.header("Authorization"), "Bearer T0K") << s.target;
    EXPECT_EQ(s.header("X-Vorlek-Token"), "T0K") << s.target;
  }
  const auto landed = elsewhere.take();
  ASSERT_EQ(landed.size(), 1u);
  // The second server gets the same six bytes with no token headers.
  EXPECT_EQ(landed[0].body, "456789") << "a 307 sends the same range again";
  EXPECT_EQ(landed[0].header("Authorization"), "");
  EXPECT_EQ(landed[0].header("X-Vorlek-Token"), "");
}

}  // namespace
}  // namespace vorlek
