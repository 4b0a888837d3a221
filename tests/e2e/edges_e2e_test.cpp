// What a page script or another program on the machine can reach of the real
// `vorlek`, and what it gets: the media server hands out no token file of
// the data folder; ids from a page stay one segment of their route at the
// cloud double; the server address cannot be set to plain http, neither
// through the channel nor in the account panel; a folder colour is a colour;
// a copy is only said when the clipboard took the file; the notification
// badge clears when the service cannot be told; and a game post with an
// absurd kill count is answered at once. Screenshot:
// <build>/e2e-shots/edges-server-refused.png.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "core/json.h"
#include "support/cloud_double.h"
#include "support/game_posts.h"
#include "support/signed_in_library.h"

namespace vorlek::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class EdgesE2E : public SignedInLibraryE2E {
 protected:
  fs::path data() const { return s.settings_file().parent_path(); }
};

// The ids a page (or a script in it) may hand the clip and user channels.
// Refused: those that would name another route. The rest arrive as one
// encoded segment.
const std::vector<std::pair<std::string, std::string>> kIds = {
    {"..", ""}, {".", ""}, {"", ""}, {"../../admin/users/1", "..%2F..%2Fadmin%2Fusers%2F1"}, {"a/b", "a%2Fb"},
    {"c1", "c1"}};

TEST_F(EdgesE2E, PageScriptsReachNoSecretAndNoOtherRoute) {
  if (!have_program("xclip")) GTEST_SKIP() << "no xclip";
  sign_in();
  const long long now = static_cast<long long>(std::time(nullptr));
  cloud.patch_state({{"notifications",
                      {{{"id", 1}, {"type", "like"}, {"text", "anna vindt je clip leuk"}, {"read", false},
                        {"created_at", now - 60}}}}});
  // The service cannot take the "read" of the notifications.
  cloud.fault({{"path", "^/api/notifications/read$"}, {"status", 503}, {"json", {{"error", "even niet"}}}});
  write_settings({{"recordMode", "manual"}});
  make_video("clip.mp4");
  const RunResult camtest = run({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "color=c=red:size=8x8",
                                 "-frames:v", "1", (data() / "camtest.jpg").string()},
                                {}, {}, 60s);
  ASSERT_EQ(camtest.exit_code, 0) << camtest.err;
  const std::string game_token = "0123456789abcdef0123456789abcdef";
  write_file(data() / "game-token", game_token);

  json ids = json::array();
  for (const auto& [id, segment] : kIds) ids.push_back(id);
  VorlekProcess p({}, s.env(std::string(kLibraryPrelude) + "const DATA = " + json(data().string()).dump() +
                            ";\nconst IDS = " + ids.dump() + ";\n" + R"JS(
const toasts = [];
new MutationObserver((ms) => ms.forEach((m) => m.addedNodes.forEach((n) => toasts.push(n.innerText.trim().replace(/\s*\n+\s*/g, ' | ')))))
  .observe(document.getElementById('toasts'), { childList: true });
const outcome = async (fn) => { try { await fn(); return 'ok'; } catch (e) { return 'err ' + (e && e.message); } };
(async () => {
  await pageReady;
  vor.on('notif:update', (n) => log('notif:update ' + JSON.stringify(n)));

  // The copy button of a card: said only once the clipboard took the file.
  await until(() => document.querySelector('#grid .card-clip'));
  click(document.querySelector('#grid .card-clip [data-act="copy"]'));
  await until(() => toasts.some((t) => t.startsWith('Bestand gekopieerd') || t.startsWith('Er ging iets mis')));
  await log('copy toast=' + toasts[toasts.length - 1]);

  // The media server asked for the data folder's files, as any page script
  // that knows the address could: as pictures, the one way the page's
  // policy lets a script load from the media server.
  for (const name of ['session-token.secret', 'game-token', 'settings.json', 'camtest.jpg']) {
    const url = vorMedia(DATA + '/' + name);
    const img = new Image();
    img.src = url;
    const got = await img.decode().then(() => '200 jpg', () => 'unreadable');
    await log('media ' + name + ' ' + url + ' -> ' + got);
  }

  // Ids into the routes of the clip and user channels.
  await outcome(() => vor.cloud.req('GET', '/api/marker/start'));
  for (const id of IDS) {
    const out = [];
    out.push(await outcome(() => vor.cloud.remove(id)));
    out.push(await outcome(() => vor.cloud.update(id, { title: 'x' })));
    out.push(await outcome(() => vor.cloud.like(id)));
    out.push(await outcome(() => vor.cloud.view(id)));
    out.push(await outcome(() => vor.cloud.profile(id, 1)));
    out.push(await outcome(() => vor.admin.action(id, 'block', 0)));
    await log('id ' + JSON.stringify(id) + ' ' + out.map((o) => (o.startsWith('err Ongeldig pad') ? 'refused' : 'sent')).join(','));
  }
  await outcome(() => vor.cloud.req('GET', '/api/marker/end'));

  // The server address: refused in the account panel, and at the channel.
  go('settings');
  showPanel('account');
  document.querySelector('#setPanels .panel[data-panel="account"] details.adv').open = true;
  const field = document.querySelector('#view-settings [data-s="serverUrl"]');
  await until(() => field.value === state.settings.serverUrl);
  const stored = state.settings.serverUrl;
  field.value = '  http://clips.example.org/ ';
  field.dispatchEvent(new Event('change', { bubbles: true }));
  await until(() => toasts.some((t) => t.startsWith('Niet opgeslagen')));
  await until(() => field.value === stored);
  for (let i = 0; i < 5; i++) await new Promise((r) => requestAnimationFrame(r));
  await log('shot:server-refused');
  await log('server toast=' + toasts.find((t) => t.startsWith('Niet opgeslagen')) + ' field kept=' + (field.value === stored) +
            ' signed in=' + state.settings.loggedIn);
  await log('server channel=' + await outcome(() => vor.settings.set({ serverUrl: 'http://clips.example.org' })) +
            ' stored=' + ((await vor.settings.get()).serverUrl === stored));

  // A folder colour that is no colour.
  await log('folder colour=' + await outcome(() => vor.lib.folderCreate('Rood', 'red;background:url(http://x.example/a)')));

  // The notifications read while the service cannot take it.
  await log('notif read=' + await outcome(() => vor.notif.read()));
  await log('done');
})().catch((e) => log('error ' + e));
)JS"));

  ASSERT_TRUE(p.wait_line("[test] copy toast=", 120s)) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] copy toast=Bestand gekopieerd | Plak het in Discord met Ctrl+V")) << p.all_err();
  const RunResult clip = s.x({"xclip", "-selection", "clipboard", "-t", "text/uri-list", "-o"});
  EXPECT_EQ(clip.out, "file://" + (save_dir() / "clip.mp4").string() + "\r\n") << clip.err;

  ASSERT_TRUE(p.wait_line("[test] shot:server-refused", 120s)) << p.all_err();
  s.screenshot("edges-server-refused");
  ASSERT_TRUE(p.wait_line("[test] done", 60s)) << p.all_err();

  // No keyring answers on the test's bus: the program keeps the session
  // token in its file, which the media server does not hand out. Neither
  // the page nor another program asking the server itself gets it.
  ASSERT_EQ(read_file(data() / "session-token.secret"), kToken);
  ASSERT_EQ(read_file(data() / "game-token"), game_token);
  for (const auto& [name, status] : std::vector<std::pair<std::string, int>>{
           {"session-token.secret", 403}, {"game-token", 403}, {"settings.json", 403}, {"camtest.jpg", 200}}) {
    SCOPED_TRACE(name);
    const auto line = p.wait_line("[test] media " + name + " ", 1s);
    ASSERT_TRUE(line) << p.all_err();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(*line, m, std::regex(R"(http://127\.0\.0\.1:(\d+)(/\S+) -> (.*)$)"))) << *line;
    EXPECT_EQ(m[3].str(), status == 200 ? "200 jpg" : "unreadable") << *line;
    httplib::Client media("127.0.0.1", std::stoi(m[1].str()));
    auto r = media.Get(m[2].str());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(r->body.substr(0, 2), status == 200 ? "\xFF\xD8" : "");
  }

  // Every id that would name another route is refused; the others reach the
  // double as one segment, each on its own channel's route.
  std::vector<std::string> expected;
  for (const auto& [id, segment] : kIds) {
    const bool sent = !segment.empty();
    const std::string how = sent ? "sent" : "refused";
    EXPECT_TRUE(p.has_line("[test] id " + json(id).dump() + " " + how + "," + how + "," + how + ",sent," + how + "," + how))
        << p.all_err();
    if (!sent) continue;
    for (const std::string& target :
         {"POST /api/clips/" + segment + "/delete", "POST /api/clips/" + segment, "POST /api/clips/" + segment + "/like",
          "POST /api/clips/" + segment + "/view", "GET /api/users/" + segment + "?page=1",
          "POST /api/admin/users/" + segment}) {
      expected.push_back(target);
    }
  }
  // What arrived between the page's two markers on the routes these
  // channels (or a request moved off them) would reach.
  const std::regex family(R"(^/api/(clips/(?!mine$)|clips/?$|users|admin|delete|like|view|update))");
  std::vector<std::string> got;
  bool between = false;
  for (const json& r : cloud.log()) {
    const std::string target = r["target"];
    if (target == "/api/marker/start") between = true;
    if (target == "/api/marker/end") between = false;
    if (between && std::regex_search(target, family)) got.push_back(r["method"].get<std::string>() + " " + target);
  }
  EXPECT_EQ(got, expected);

  EXPECT_TRUE(p.has_line("[test] server toast=Niet opgeslagen | Het serveradres moet met https:// beginnen (http:// kan "
                         "alleen naar deze computer). field kept=true signed in=true"))
      << p.all_err();
  EXPECT_TRUE(p.has_line("[test] server channel=err Het serveradres moet met https:// beginnen (http:// kan alleen naar "
                         "deze computer). stored=true"))
      << p.all_err();
  EXPECT_EQ(json::parse(read_file(s.settings_file()))["serverUrl"], cloud.url());
  EXPECT_TRUE(p.has_line("[test] folder colour=err Ongeldige kleur voor de map.")) << p.all_err();
  // The badge clears although the service answered 503.
  EXPECT_EQ(cloud.wait_for("POST", "^/api/notifications/read$", 1, 10s).size(), 1u);
  EXPECT_TRUE(p.has_line("[test] notif read=ok")) << p.all_err();
  EXPECT_TRUE(p.wait_line("[test] notif:update {\"unread\":0}", 10s)) << p.all_err();
}

// A holder of the game token posts a kill count no game reaches: the
// receiver answers at once, counts the largest multi-kill and no more, and
// its probe still answers.
TEST_F(EdgesE2E, AnAbsurdGamePostIsAnsweredAtOnce) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  write_settings({{"recordMode", "manual"}});
  write_file(data() / "game-token", token);
  VorlekProcess p({}, s.env(R"JS(
(async () => {
  for (let i = 0; i < 300 && typeof state === 'undefined'; i++) await sleep(100);
  vor.on('auto:event', (e) => log('event ' + e.type + (e.count ? ' ' + e.count : '')));
  let st = null;
  for (let i = 0; i < 300 && !(st && st.listening); i++) {
    st = await window.__VORLEK_HOST__.invoke('call', { ch: 'auto:status', args: [] });
    if (!st.listening) await sleep(100);
  }
  await log('port=' + st.port);
})().catch((e) => log('error ' + e));
)JS"));
  const auto port_line = p.wait_line("[test] port=", 120s);
  ASSERT_TRUE(port_line) << p.all_err();
  httplib::Client game("127.0.0.1", std::stoi(port_line->substr(port_line->find('=') + 1)));
  game.set_read_timeout(10, 0);

  json dota = fixture_json("dota2/delaunay_pre_game_full_state.json");
  dota["player"]["kills"] = 0;
  dota["player"]["deaths"] = 0;
  auto post = [&](const json& body) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = game.Post("/dota", with_token(body, token).dump(), "application/json");
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    EXPECT_TRUE(r && r->status == 200 && r->body == "ok") << (r ? r->body : httplib::to_string(r.error()));
    return took;
  };
  post(dota);
  dota["player"]["kills"] = 2000000000;
  const auto absurd = post(dota);
  const auto t0 = std::chrono::steady_clock::now();
  auto ping = game.Get("/ping");
  const auto ping_took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->body, R"({"app":"vorlek","auto":true,"ok":true})");
  EXPECT_LT(ping_took, 1000ms);
  std::printf("absurd post answered in %lld ms, then /ping in %lld ms\n", static_cast<long long>(absurd.count()),
              static_cast<long long>(ping_took.count()));

  // A death after it: its event comes after every kill event of the post.
  dota["player"]["deaths"] = 1;
  post(dota);
  ASSERT_TRUE(p.wait_line("[test] event death", 30s)) << p.all_err();
  const std::string err = p.all_err();
  std::vector<std::string> events;
  for (std::size_t at = err.find("[test] event "); at != std::string::npos; at = err.find("[test] event ", at + 1)) {
    events.push_back(err.substr(at + 13, err.find('\n', at) - at - 13));
  }
  EXPECT_EQ(events, (std::vector<std::string>{"kill 1", "kill 2", "kill 3", "kill 4", "kill 5", "death"})) << err;
}

}  // namespace
}  // namespace vorlek::test
