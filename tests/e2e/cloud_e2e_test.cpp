// The online core on the real `vorlek` against the cloud double
// (tests/doubles/cloud): the program reaches it only through its
// `serverUrl` setting. Accounts, the reply rules, the path rule of
// cloud:req, the login link from a second start, the remote configuration,
// the notification poll and servers that misbehave.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "core/json.h"
#include "support/cloud_double.h"
#include "support/e2e_session.h"
#include "support/keyring_daemon.h"
#include "support/private_bus.h"
#include "support/test_browser.h"
#include "support/process_util.h"

namespace vorlek::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Page helpers every script here starts with: a call's outcome as one line
// ("ok <JSON>" or "err <text>") and a wait for a condition in the page.
constexpr const char* kCloudPrelude = R"JS(
const outcome = async (fn) => { try { return 'ok ' + JSON.stringify(await fn()); } catch (e) { return 'err ' + e.message; } };
const until = async (fn, ms) => { for (let t = Date.now(); Date.now() - t < ms; await sleep(100)) if (await fn()) return true; return !!(await fn()); };
)JS";

class CloudE2E : public E2ETest {
 protected:
  // Settings of the first start: `serverUrl` points at the double.
  void write_settings(json settings) {
    settings["serverUrl"] = cloud.url();
    if (!settings.contains("recordMode")) settings["recordMode"] = "manual";
    fs::create_directories(s.settings_file().parent_path());
    write_file(s.settings_file(), settings.dump());
  }

  EnvList env(const std::string& script) {
    auto e = s.env(script.empty() ? std::string() : std::string(kCloudPrelude) + script);
    // The session bus has a real keyring (and, where a test adds it, a
    // notification daemon).
    e.emplace_back("DBUS_SESSION_BUS_ADDRESS", keyring.bus_address());
    e.emplace_back("VORLEK_FAKE_CAPTURE", "1");
    return e;
  }

  json settings_json() { return json::parse(read_file(s.settings_file()), nullptr, false); }

  // Every value the double ever handed out as a session token.
  std::vector<std::string> issued_tokens() {
    std::vector<std::string> out;
    for (const auto& entry : cloud.log()) {
      if (const auto h = CloudDouble::header(entry, "X-Vorlek-Token")) out.push_back(*h);
    }
    return out;
  }

  CloudDouble cloud;
  KeyringDaemon keyring;
  PrivateBus& bus = keyring.bus();
};

// The headers that carry the session token, as the double received them.
struct TokenHeaders {
  std::optional<std::string> bearer, token;
};
TokenHeaders token_headers(const json& entry) {
  return {CloudDouble::header(entry, "Authorization"), CloudDouble::header(entry, "X-Vorlek-Token")};
}

const json* find_request(const std::vector<json>& log, const std::string& method, const std::string& target) {
  for (const auto& e : log)
    if (e["method"] == method && e["target"] == target) return &e;
  return nullptr;
}

TEST_F(CloudE2E, RegisterSignOutSignInMeAndAvatar) {
  write_settings(json::object());
  VorlekProcess p({}, env(R"JS(
(async () => {
  await log('me0 ' + await outcome(() => vor.acc.me()));
  await log('register ' + await outcome(() => vor.acc.register('ann', 'ann@example.org', 'geheim')));
  let st = await vor.settings.get();
  await log('after register loggedIn=' + st.loggedIn + ' token=' + ('token' in st) + ' user=' + (st.user && st.user.username));
  await log('logout ' + await outcome(() => vor.acc.logout()));
  await log('me1 ' + await outcome(() => vor.acc.me()));
  await log('wrong ' + await outcome(() => vor.acc.login('ann', 'fout')));
  await log('login ' + await outcome(async () => (await vor.acc.login('ann@example.org', 'geheim')).username));
  await log('me2 ' + await outcome(async () => (await vor.acc.me()).username));
  // Past the bridge (which would make bytes itself): the program's own reading of the array.
  const pic = await outcome(async () => (await window.__VORLEK_HOST__.invoke('call', { ch: 'acc:avatar', args: [[255, 256, -1, 3.5, 137, 80], 'image/png'] })).avatar_url);
  await log('avatar ' + pic);
  st = await vor.settings.get();
  await log('end loggedIn=' + st.loggedIn + ' avatar=' + (st.user && st.user.avatar_url === JSON.parse(pic.slice(3))));
  await log('done');
})();
)JS"));
  ASSERT_TRUE(p.wait_line("[test] done", 90s)) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] me0 ok null")) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] after register loggedIn=true token=false user=ann")) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] logout ok null")) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] me1 ok null")) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] wrong err Onjuiste gebruikersnaam of wachtwoord")) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] login ok \"ann\"")) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] me2 ok \"ann\"")) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] end loggedIn=true avatar=true")) << p.all_err();

  const auto log = cloud.log();
  // Signed out, acc:me asks nothing; sign-in and registration carry no token.
  for (const auto& e : log) {
    if (e["path"] == "/api/register") break;
    EXPECT_NE(e["path"], "/api/me") << e.dump();
  }
  for (const char* path : {"/api/register", "/api/login"}) {
    for (const auto& e : log) {
      if (e["path"] != path) continue;
      EXPECT_FALSE(token_headers(e).bearer) << e.dump();
      EXPECT_FALSE(token_headers(e).token) << e.dump();
    }
  }
  // Signed requests carry the token twice: as a bearer and in X-Vorlek-Token.
  int signed_seen = 0;
  for (const char* path : {"/api/me", "/api/me/avatar", "/api/logout"}) {
    for (const auto& e : log) {
      if (e["path"] != path) continue;
      const auto h = token_headers(e);
      ASSERT_TRUE(h.token && !h.token->empty()) << e.dump();
      EXPECT_EQ(h.bearer, "Bearer " + *h.token) << e.dump();
      ++signed_seen;
    }
  }
  EXPECT_GE(signed_seen, 3);
  // The picture's bytes: each element modulo 256, anything but an integer 0.
  const json* upload = find_request(log, "POST", "/api/me/avatar");
  ASSERT_TRUE(upload);
  EXPECT_EQ((*upload)["body_hex"], "ff0000008950");
  EXPECT_EQ(CloudDouble::header(*upload, "Content-Type"), "image/png");

  // The token never lands in settings.json.
  const std::string settings = read_file(s.settings_file());
  for (const auto& t : issued_tokens()) EXPECT_EQ(settings.find(t), std::string::npos) << settings;
  EXPECT_FALSE(settings_json().value("token", json()).is_string()) << settings;
}

// One cloud:req call and what the page must get.
struct ReplyCase {
  std::string path;
  json fault;  // what the double answers on that path (null: its own route)
  std::string expected;
};

TEST_F(CloudE2E, ReplyRulesPathRuleRedirectsAndSignOutOn401) {
  CloudDouble elsewhere;  // where a redirect points: must never see the token
  elsewhere.fault({{"path", "/api/me"}, {"status", 200}, {"json", {{"elsewhere", true}}}});
  cloud.add_user("ann", "geheim");
  const std::vector<ReplyCase> replies = {
      {"/api/r/empty", {{"status", 204}, {"body", ""}}, "ok {}"},
      {"/api/r/blank", {{"status", 200}, {"body", " \n\t "}}, "ok {}"},
      {"/api/r/array", {{"status", 200}, {"json", {1, 2}}}, "ok [1,2]"},
      {"/api/r/errnull", {{"status", 200}, {"json", {{"error", nullptr}, {"a", 1}}}}, "ok {\"a\":1,\"error\":null}"},
      {"/api/r/errfalse", {{"status", 200}, {"json", {{"error", false}}}}, "err HTTP 200"},
      {"/api/r/errtext", {{"status", 400}, {"json", {{"error", "Kapot"}}}}, "err Kapot"},
      {"/api/r/noerr", {{"status", 503}, {"json", {{"msg", "x"}}}}, "err HTTP 503"},
      {"/api/r/html500", {{"status", 500}, {"body", "<html>"}, {"content_type", "text/html"}},
       "err Onverwacht antwoord van de server (HTTP 500)."},
      // Not JSON: the session stays although the status is 401.
      {"/api/r/html401", {{"status", 401}, {"body", "<html>"}, {"content_type", "text/html"}},
       "err Onverwacht antwoord van de server (HTTP 401)."},
      {"/api/nothing/here", nullptr, "err Onbekend API-pad"},
  };
  for (const auto& c : replies) {
    if (c.fault.is_null()) continue;
    json f = c.fault;
    f["path"] = c.path;
    cloud.fault(f);
  }
  cloud.fault({{"path", "/api/r/away"}, {"redirect", elsewhere.url() + "/api/me"}, {"status", 307}});
  cloud.fault({{"path", "/api/r/gone"}, {"status", 401}, {"body", ""}});

  // The path rule: allowed ones reach the double as written, refused ones
  // are never sent.
  const std::vector<std::pair<std::string, bool>> paths = {
      {"/api/feed?page=2&sort=new", true},
      {"/API/Me", true},
      {"/api/search?q=a%20b", true},
      {"/api/v1.2/x_y-z", true},
      {"/api/", false},
      {"/api/a b", false},
      {"api/me", false},
      {"/api/me\n", false},
      {"//evil.example/api/x", false},
      {"/api/../_double/state", false},
      {"/api/./me", false},
      {"/api/clips/..", false},
      {"/api/%2e%2e/_double/log", false},
      {"/api/%2E./me", false},
      {"/api/clips%2f..%2fme", false},
      {"/api/clips%2Fx", false},
  };
  json reply_table = json::array(), path_table = json::array();
  for (const auto& c : replies) reply_table.push_back(c.path);
  for (const auto& [path, ok] : paths) path_table.push_back(path);
  write_settings(json::object());
  VorlekProcess p({}, env(fmt::format(R"JS(
(async () => {{
  await log('login ' + await outcome(async () => (await vor.acc.login('ann', 'geheim')).username));
  for (const path of {}) await log('reply ' + path + ' ' + await outcome(() => vor.cloud.req('GET', path)));
  for (const path of {}) await log('path ' + JSON.stringify(path) + ' ' + await outcome(() => vor.cloud.req('GET', path)));
  await log('post ' + await outcome(() => vor.cloud.req('post', '/api/r/method', {{ a: 1 }})));
  await log('delete ' + await outcome(() => vor.cloud.req('DELETE', '/api/r/method', {{ a: 1 }})));
  await log('still loggedIn=' + (await vor.settings.get()).loggedIn);
  await log('away ' + await outcome(() => vor.cloud.req('GET', '/api/r/away')));
  await log('after away loggedIn=' + (await vor.settings.get()).loggedIn);
  await log('gone ' + await outcome(() => vor.cloud.req('GET', '/api/r/gone')));
  await log('after 401 loggedIn=' + (await vor.settings.get()).loggedIn);
  await log('done');
}})();
)JS",
                                        reply_table.dump(), path_table.dump())));
  ASSERT_TRUE(p.wait_line("[test] done", 120s)) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] login ok \"ann\"")) << p.all_err();
  for (const auto& c : replies) {
    EXPECT_TRUE(p.has_line("[test] reply " + c.path + " " + c.expected)) << c.path << "\n" << p.all_err();
  }
  const auto log = cloud.log();
  for (const auto& [path, ok] : paths) {
    SCOPED_TRACE(path);
    const bool reached = find_request(log, "GET", path) != nullptr;
    EXPECT_EQ(reached, ok);
    if (!ok) {
      EXPECT_TRUE(p.has_line("[test] path " + json(path).dump() + " err Ongeldig pad")) << p.all_err();
    }
  }
  // Nothing outside /api/ was ever asked for through the page's channel (the
  // updater looks for a new version at the same server on its own).
  for (const auto& e : log) {
    if (e["path"].get<std::string>().rfind("/updates/", 0) == 0) continue;
    EXPECT_TRUE(std::regex_search(e["path"].get<std::string>(), std::regex("^/api/", std::regex::icase))) << e.dump();
  }

  // "post" in any case is a POST with the body; anything else a GET without.
  const json* post = find_request(log, "POST", "/api/r/method");
  ASSERT_TRUE(post);
  EXPECT_EQ((*post)["body"], json({{"a", 1}}));
  const json* get = find_request(log, "GET", "/api/r/method");
  ASSERT_TRUE(get);
  EXPECT_EQ((*get)["body_size"], 0);

  // A non-JSON 401 left the session; the redirected request was signed here
  // and reached the other address without either token header.
  EXPECT_TRUE(p.has_line("[test] still loggedIn=true")) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] after away loggedIn=true")) << p.all_err();
  const json* away = find_request(log, "GET", "/api/r/away");
  ASSERT_TRUE(away);
  EXPECT_TRUE(token_headers(*away).token);
  for (const auto& e : elsewhere.log()) {
    EXPECT_FALSE(token_headers(e).bearer) << e.dump();
    EXPECT_FALSE(token_headers(e).token) << e.dump();
  }
  // A 401 with an empty body to a signed request: "HTTP 401", signed out.
  EXPECT_TRUE(p.has_line("[test] gone err HTTP 401")) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] after 401 loggedIn=false")) << p.all_err();
}

TEST_F(CloudE2E, LoginLinkFromASecondStartSignsInOnce) {
  cloud.add_user("ann", "geheim");
  cloud.patch_state({{"extra", {{"browser_user", "ann"}}}});
  write_settings(json::object());
  auto e = env(R"JS(
(async () => {
  vor.on('toast', (t) => log('toast ' + t.kind + ' ' + t.title + ' | ' + t.sub));
  vor.on('acc:changed', (st) => log('acc:changed loggedIn=' + st.loggedIn + ' token=' + ('token' in st) + ' user=' + (st.user && st.user.username)));
  await log('browser ' + await outcome(() => vor.acc.browserLogin('google')));
})();
)JS");
  install_browser(s);
  e.emplace_back("BROWSER", (s.root() / "browser").string());
  VorlekProcess p({}, e);
  ASSERT_TRUE(p.wait_line("[test] browser ok true", 60s)) << p.all_err();
  const fs::path opened = s.root() / "opened.txt";
  ASSERT_TRUE(wait_until([&] { return read_file(opened).find('\n') != std::string::npos; }, 30s)) << p.all_err();
  const std::string address = read_file(opened).substr(0, read_file(opened).find('\n'));
  std::smatch m;
  ASSERT_TRUE(std::regex_match(address, m,
                               std::regex(std::regex_replace(cloud.url(), std::regex(R"([.])"), R"(\.)") +
                                          R"(/auth/app\?state=([0-9a-f]{32})&provider=google)")))
      << address;

  auto second_start = [&](const std::string& link) {
    VorlekProcess second({link}, s.env());
    EXPECT_TRUE(second.wait_exit(60s)) << second.all_err();
  };
  const std::string expired = "toast err Inloggen mislukt | Ongeldige of verlopen inloglink. Probeer opnieuw.";

  // A wrong state is refused and leaves the pending one.
  second_start("vorlek://auth?code=zomaar&state=0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(p.wait_line("[test] " + expired, 30s)) << p.all_err();

  // The browser signs in at the service, which sends it on to the link.
  httplib::Client browser("127.0.0.1", cloud.port());
  auto page = browser.Get(address.substr(cloud.url().size()).c_str());
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 302);
  const std::string link = page->get_header_value("Location");
  ASSERT_EQ(link.rfind("vorlek://auth?code=", 0), 0u) << link;
  second_start(link);
  ASSERT_TRUE(p.wait_line("[test] toast ok Welkom, ann! | Ingelogd", 60s)) << p.all_err();
  EXPECT_TRUE(p.wait_line("[test] acc:changed loggedIn=true token=false user=ann", 10s)) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] second instance: ")) << p.all_err();

  // The same link again: the state is used up, no second exchange.
  second_start(link);
  ASSERT_TRUE(wait_until([&] {
    auto err = p.all_err();
    std::size_t n = 0;
    for (auto at = err.find(expired); at != std::string::npos; at = err.find(expired, at + 1)) ++n;
    return n >= 2;
  }, 30s)) << p.all_err();
  int exchanges = 0;
  for (const auto& r : cloud.log()) {
    if (r["path"] != "/api/auth/exchange") continue;
    ++exchanges;
    EXPECT_FALSE(token_headers(r).token) << r.dump();
    EXPECT_EQ(r["body"], json({{"code", link.substr(19, link.find('&') - 19)}}));
  }
  EXPECT_EQ(exchanges, 1);
}

TEST_F(CloudE2E, RemoteConfigurationChangesUnsetDefaultsAndReachesTheGameDetector) {
  // The first server's configuration is applied at start; the page then
  // moves to a second server, whose configuration arrives while it listens.
  CloudDouble second;
  const fs::path game = s.root() / "mijnspel";
  fs::copy_file("/bin/sleep", game);
  cloud.patch_state({{"app_config",
                      {{"app",
                        {{"defaults", {{"fps", 30}, {"clipSeconds", 45}, {"saveDir", "/tmp/elders"}, {"quality", 3}}},
                         {"games", {{" MijnSpel.EXE ", "  Mijn Spel  "}}},
                         {"features", {{"autoclip", false}}}}}}}});
  second.patch_state({{"app_config", {{"app", {{"defaults", {{"fps", 24}}}, {"banner", {{"text", "Hallo"}}}}}}}});
  write_settings({{"fps", 60}, {"clipSeconds", 30}, {"quality", "high"}, {"userSet", {"clipSeconds"}},
                  {"recordMode", "games"}});
  BackgroundProcess running_game({game.string(), "600"});
  auto e = env(fmt::format(R"JS(
(async () => {{
  const ok = await until(async () => (await vor.settings.get()).fps === 30, 30000);
  const st = await vor.settings.get();
  await log('first fps=' + st.fps + ' clipSeconds=' + st.clipSeconds + ' quality=' + st.quality + ' saveDir=' + (st.saveDir === '/tmp/elders') + ' ok=' + ok);
  await log('remote ' + JSON.stringify((await vor.app.remote()).features));
  const seen = await until(async () => (await vor.rec.status()).game === 'Mijn Spel', 60000);
  await log('game seen=' + seen);
  await until(async () => (await vor.auto.status()).listening, 30000);
  await log('receiver port=' + (await vor.auto.status()).port);
  // The order is kept as the page receives the events: two log calls can
  // overtake each other on their way to the test.
  const order = [];
  vor.on('acc:changed', (s) => order.push('acc:changed fps=' + s.fps));
  let config = false;
  vor.on('remote:config', (c) => {{ config = true; order.push('remote:config banner=' + (c && c.banner && c.banner.text)); }});
  await vor.settings.set({{ serverUrl: '{}' }});
  await until(() => config, 30000);
  await log('events ' + order.join(' | '));
  await log('done fps=' + (await vor.settings.get()).fps);
}})();
)JS",
                           second.url()));
  // The second server's configuration waits until the receiver has been asked.
  second.fault({{"path", "/api/app-config"}, {"method", "GET"}, {"stall", true}, {"times", 1}});
  VorlekProcess p({}, e);
  ASSERT_TRUE(p.wait_line("[test] game seen=", 150s)) << p.all_err();
  // The feature switch reaches the automatic clips: the game-event receiver,
  // at the port the program reports, tells games it is off; the second
  // server's configuration has no switch, and it is on again.
  ASSERT_TRUE(p.wait_line("[test] receiver port=", 60s)) << p.all_err();
  std::smatch port;
  const std::string said = p.all_err();
  ASSERT_TRUE(std::regex_search(said, port, std::regex(R"(\[test\] receiver port=(\d+))"))) << said;
  httplib::Client receiver("127.0.0.1", std::stoi(port[1].str()));
  receiver.set_read_timeout(30, 0);
  auto auto_clips = [&] {
    auto ping = receiver.Get("/ping");
    const json answer = ping ? json::parse(ping->body, nullptr, false) : json();
    return answer.is_object() ? answer.value("auto", json()) : json();
  };
  EXPECT_EQ(auto_clips(), json(false));
  ASSERT_EQ(second.wait_for("GET", "/api/app-config", 1, 60s).size(), 1u) << p.all_err();
  second.release();
  ASSERT_TRUE(p.wait_line("[test] done", 150s)) << p.all_err();
  EXPECT_EQ(auto_clips(), json(true));
  EXPECT_TRUE(p.has_line("[test] first fps=30 clipSeconds=30 quality=high saveDir=false ok=true")) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] remote {\"autoclip\":false}")) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] game seen=true")) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] done fps=24")) << p.all_err();
  // acc:changed (the new default) comes before remote:config.
  const std::string err = p.all_err();
  const auto events = err.find("[test] events ");
  ASSERT_NE(events, std::string::npos) << err;
  const std::string line = err.substr(events, err.find('\n', events) - events);
  const auto changed = line.find("acc:changed fps=24");
  const auto config = line.find("remote:config banner=Hallo");
  ASSERT_NE(changed, std::string::npos) << line;
  ASSERT_NE(config, std::string::npos) << line;
  EXPECT_LT(changed, config) << line;
  // The configuration is fetched without the token.
  for (const auto& r : second.log()) EXPECT_FALSE(token_headers(r).token) << r.dump();
  // What the user set stays theirs; the page's move to the second server
  // counts as the user's own setting too.
  EXPECT_EQ(settings_json()["clipSeconds"], 30);
  EXPECT_EQ(settings_json()["userSet"], json({"clipSeconds", "serverUrl"}));
}

TEST_F(CloudE2E, NotificationPollIsSilentFirstShowsThreeAtMostAndKeepsQuietAfterWakeUp) {
  bus.add_template("notification_daemon", "org.freedesktop.Notifications");
  PrivateBus system;
  system.add_mock("org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager");
  cloud.add_user("ann", "geheim");
  auto items = [](int from, int to) {
    json out = json::array();
    for (int i = from; i <= to; ++i) out.push_back({{"id", i}, {"read", false}, {"text", fmt::format("Melding {}", i)}});
    return out;
  };
  // Signed in from the start, by a settings file from before the keyring:
  // its token moves out of the file.
  const std::string token = "0123456789abcdef0123456789abcdef";
  cloud.patch_state({{"sessions", {{token, "ann"}}}, {"notifications", items(1, 2)}});
  write_settings(signed_in_settings(cloud, token, "ann"));
  auto e = env(R"JS(
(async () => {
  vor.on('notif:update', (u) => log('notif unread=' + u.unread + ' ids=' + u.items.map((i) => i.id).join(',')));
  await log('listening');
})();
)JS");
  e.emplace_back("DBUS_SYSTEM_BUS_ADDRESS", system.address());
  // A poll every second here (about every 60 s in the program).
  e.emplace_back("VORLEK_TEST_REMOTE_SYNC_MS", "1000");
  VorlekProcess p({}, e);
  auto notified = [&] {
    return bus.call("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                    {"--method", "org.freedesktop.DBus.Mock.GetCalls"})
        .out;
  };
  auto notify_count = [&] {
    const std::string calls = notified();
    std::size_t n = 0;
    for (auto at = calls.find("'Notify'"); at != std::string::npos; at = calls.find("'Notify'", at + 1)) ++n;
    return n;
  };
  // The program's polls (the page asks with a since of its own, far higher).
  const std::string poll = R"(/api/notifications\?since=\d{1,8})";
  ASSERT_FALSE(cloud.wait_for("GET", poll, 1, 60s).empty()) << p.all_err();
  ASSERT_TRUE(p.wait_line("[test] listening", 60s)) << p.all_err();
  EXPECT_EQ(settings_json().value("token", json()), json()) << read_file(s.settings_file());

  // Four new ones, the first already read: three pop up, in order, and all
  // reach the page; the two that existed at start never pop up.
  json next = items(1, 2);
  next.push_back({{"id", 3}, {"read", true}, {"text", "Melding 3"}});
  for (const auto& i : items(4, 7)) next.push_back(i);
  cloud.patch_state({{"notifications", next}});
  ASSERT_TRUE(p.wait_line("[test] notif unread=6 ids=3,4,5,6,7", 60s)) << p.all_err();
  ASSERT_TRUE(wait_until([&] { return notify_count() >= 3; }, 30s)) << notified();
  const std::string calls = notified();
  EXPECT_EQ(notify_count(), 3u) << calls;
  EXPECT_LT(calls.find("Melding 4"), calls.find("Melding 5"));
  EXPECT_LT(calls.find("Melding 5"), calls.find("Melding 6"));
  for (const char* never : {"Melding 1", "Melding 2", "Melding 3", "Melding 7"})
    EXPECT_EQ(calls.find(never), std::string::npos) << never << "\n" << calls;
  EXPECT_NE(calls.find("'Vorlek'"), std::string::npos) << calls;

  // The machine sleeps and wakes while the next poll is on its way: its new
  // item reaches the page but pops nothing up.
  cloud.fault({{"path", "/api/notifications"}, {"method", "GET"}, {"stall", true}, {"times", 1}});
  next.push_back({{"id", 8}, {"read", false}, {"text", "Melding 8"}});
  cloud.patch_state({{"notifications", next}});
  ASSERT_EQ(cloud.wait_stalled(1, 60s), 1u) << p.all_err();
  system.emit("org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
              "PrepareForSleep", "b", "[<true>]");
  system.emit("org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
              "PrepareForSleep", "b", "[<false>]");
  const fs::path main_log = s.settings_file().parent_path() / "logs" / "main.log";
  ASSERT_TRUE(wait_until([&] { return read_file(main_log).find("[sessie] terug uit slaapstand") != std::string::npos; },
                         30s))
      << read_file(main_log);
  cloud.release();
  ASSERT_TRUE(p.wait_line("[test] notif unread=7 ids=8", 30s)) << p.all_err();
  EXPECT_EQ(notify_count(), 3u) << notified();
}

TEST_F(CloudE2E, MisbehavingServerGivesClearErrorsAndTheProgramStaysWell) {
  cloud.add_user("ann", "geheim");
  // The gate holds the script until the test has read the memory peak.
  cloud.fault({{"path", "/api/bad/gate"}, {"stall", true}, {"times", 1}});
  cloud.fault({{"path", "/api/bad/stall"}, {"stall", true}});
  cloud.fault({{"path", "/api/bad/reset"}, {"reset", true}});
  cloud.fault({{"path", "/api/bad/500"}, {"status", 500}, {"json", {{"error", "Interne fout"}}}});
  cloud.fault({{"path", "/api/bad/html"}, {"status", 200}, {"body", "<!doctype html><p>hoi"}, {"content_type", "text/html"}});
  cloud.fault({{"path", "/api/bad/huge"}, {"big", 100 * 1000 * 1000}});
  write_settings(json::object());
  // The client gives up on a call that receives nothing for 10 s here (120 s
  // in the program): long enough for the gate, short for the stalled call.
  auto e = env(R"JS(
(async () => {
  await log('login ' + await outcome(async () => (await vor.acc.login('ann', 'geheim')).username));
  await outcome(() => vor.cloud.req('GET', '/api/bad/gate'));
  const stalled = outcome(() => vor.cloud.req('GET', '/api/bad/stall')).then((r) => log('stall ' + r));
  await sleep(300);
  // While one call hangs, others go on.
  for (const path of ['/api/bad/reset', '/api/bad/500', '/api/bad/html', '/api/bad/huge', '/api/me'])
    await log('bad ' + path + ' ' + await outcome(() => vor.cloud.req('GET', path)));
  await log('info ' + await outcome(async () => typeof (await vor.app.info()).version));
  await log('others done');
  await stalled;
  await log('done');
})();
)JS");
  e.emplace_back("VORLEK_TEST_HTTP_READ_STALL_S", "10");
  VorlekProcess p({}, e);
  auto peak_kb = [&] {
    const std::string status = read_file("/proc/" + std::to_string(p.pid()) + "/status");
    std::smatch m;
    return std::regex_search(status, m, std::regex(R"(VmHWM:\s+(\d+) kB)")) ? std::stoll(m[1].str()) : -1ll;
  };
  ASSERT_EQ(cloud.wait_for("GET", "/api/bad/gate", 1, 120s).size(), 1u) << p.all_err();
  const long long peak_before = peak_kb();
  ASSERT_GT(peak_before, 0);
  cloud.release();
  ASSERT_TRUE(p.wait_line("[test] others done", 120s)) << p.all_err();
  const std::string unreachable = "err Server niet bereikbaar (" + cloud.url() + "): ";
  EXPECT_TRUE(p.has_line("[test] bad /api/bad/reset " + unreachable)) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] bad /api/bad/500 err Interne fout")) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] bad /api/bad/html err Onverwacht antwoord van de server (HTTP 200).")) << p.all_err();
  // A body past the answer cap is refused like any answer that is no JSON.
  EXPECT_TRUE(p.has_line("[test] bad /api/bad/huge err Onverwacht antwoord van de server (HTTP 200).")) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] bad /api/me ok {\"user\":")) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] info ok \"string\"")) << p.all_err();
  // The 100 MB body was cut off, not kept: the program's peak memory grew
  // by far less than the body.
  EXPECT_LT(peak_kb() - peak_before, 64 * 1024) << peak_before;

  // The stalled call ends at the read time-out with the same clear error.
  ASSERT_TRUE(p.wait_line("[test] done", 60s)) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] stall " + unreachable + "geen antwoord (niets ontvangen in 10 s)")) << p.all_err();
  EXPECT_TRUE(p.running());
}

}  // namespace
}  // namespace vorlek::test
