// Automatic clips through the real program: its page links CS2
// ("auto:install" into a made-up Steam library), the test replays a real CS2
// match to the receiver with the token from the cfg file the program wrote,
// and the labelled clips appear in the library page, each holding the
// moment of its kill. And a game found running: a process named like
// Counter-Strike 2 links the game by itself (also over a file left with an
// older token), the buffer starts again with the game's own profile, and the
// page hears of it.
#include <httplib.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "core/json.h"
#include "core/sys.h"
#include "support/e2e_session.h"
#include "support/game_posts.h"
#include "support/process_util.h"

namespace vorlek::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kScript = R"JS(
const pageReady = (async () => { for (let i = 0; i < 300 && typeof state === 'undefined'; i++) await sleep(100); })();
const callCh = (ch, ...args) => window.__VORLEK_HOST__.invoke('call', { ch, args });
(async () => {
  await pageReady;
  vor.on('auto:event', (e) => log('event ' + e.type + (e.count ? ' ' + e.count : '')));
  vor.on('toast', (t) => log('toast ' + t.title));
  const until = async (fn, ms = 30000) => { for (let t = Date.now(); Date.now() - t < ms; await sleep(200)) if (fn()) return true; return !!fn(); };
  await until(() => state.rec && state.rec.state === 'buffering', 60000);
  await log('buffer=' + (state.rec && state.rec.state));
  await log('install=' + await callCh('auto:install', 'cs2'));
  const st = await callCh('auto:status');
  await log('status listening=' + st.listening + ' found=' + st.cs2.found + ' installed=' + st.cs2.installed + ' live=' + st.cs2.live);
  document.querySelector('#topNav a[data-view="clips"]').click();
  const auto = () => Array.from(document.querySelectorAll('#grid .card-clip .t')).map((t) => t.textContent).filter((t) => t.startsWith('\u26a1'));
  await until(() => auto().length >= 2, 120000);
  await log('live=' + (await callCh('auto:status')).cs2.live);
  await log('cards=' + auto().map((t) => t.replace(/ \d\d:\d\d$/, ' HH:MM')).sort().join('|'));
  for (const c of state.clips.filter((c) => c.title.startsWith('\u26a1'))) {
    await log('clip ' + c.title.replace(/ \d\d:\d\d$/, '') + '|' + c.createdAt + '|' + c.duration);
  }
  await log('shot:library');
  await sleep(1500);
  await log('done');
})().catch((e) => log('error ' + e));
)JS";

class AutoClipE2E : public E2ETest {
 protected:
  // CS2's cfg folder in the test's made-up Steam library.
  fs::path cs2_cfg_dir() const {
    return s.root() / "home" / ".local/share/Steam/steamapps/common/Counter-Strike Global Offensive/game/csgo/cfg";
  }
  // The program on a generated picture, its receiver on a free port, with
  // these settings and page script.
  std::unique_ptr<VorlekProcess> start(const std::string& settings, const char* script) {
    fs::create_directories(cs2_cfg_dir());
    write_file(s.settings_file(), settings);
    auto env = s.env(script);
    env.emplace_back("VORLEK_FAKE_CAPTURE", "1");
    env.emplace_back("VORLEK_TEST_GAME_PORT", "0");
    return std::make_unique<VorlekProcess>(std::vector<std::string>{}, env);
  }
  std::string read_text(const fs::path& file) const {
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

TEST_F(AutoClipE2E, ReplayedCs2MatchBecomesLabelledClips) {
  const fs::path cfg_dir = cs2_cfg_dir();
  // A light buffer, so a busy machine encodes it in real time.
  auto started =
      start(R"({"autoClip":{"enabled":true,"pre":5,"post":2},"fps":15,"quality":"low","resolution":"720"})", kScript);
  VorlekProcess& p = *started;

  ASSERT_TRUE(p.wait_line("[test] status ", 120s)) << p.all_err();
  ASSERT_TRUE(p.has_line("[test] buffer=buffering")) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] install=CS2 gekoppeld. Start CS2 (opnieuw) en het werkt vanzelf."));
  EXPECT_TRUE(p.has_line("[test] status listening=true found=true installed=true live=false")) << p.all_err();

  // The game would read this file: its address and token are what we post with.
  const std::string cfg = read_text(cfg_dir / "gamestate_integration_vorlek.cfg");
  std::smatch uri, token;
  ASSERT_TRUE(std::regex_search(cfg, uri, std::regex("\"uri\" \"http://127\\.0\\.0\\.1:(\\d+)/cs2\""))) << cfg;
  ASSERT_TRUE(std::regex_search(cfg, token, std::regex("\"token\" \"([0-9a-f]{32})\""))) << cfg;
  httplib::Client game("127.0.0.1", std::stoi(uri[1].str()));
  game.set_read_timeout(30, 0);

  // The buffer holds what a clip reaches back to (5 s before the kill).
  ASSERT_TRUE(wait_until([&] { return s.buffered_segments() >= 3; }, 120s)) << p.all_err();
  auto post = [&](const json& body) {
    auto r = game.Post("/cs2", with_token(body, token[1].str()).dump(1, '\t'), "application/json");
    EXPECT_TRUE(r && r->status == 200 && r->body == "ok");
  };
  // The match replayed fast, except that after the kill it goes on only once
  // its burst has ended and the clip is being saved (the page's toast): in
  // the match the next post (the round won) came 10 s later, well after the
  // burst's 2 s.
  std::uint64_t first_kill_ms = 0;
  std::optional<std::chrono::steady_clock::time_point> first_clip_at;
  const auto session = cs2_session();
  for (std::size_t i = 0; i < session.size(); ++i) {
    const json& body = session[i].body;
    const bool kill = body.value("player", json::object()).value("state", json::object()).value("round_kills", 0) == 1;
    if (first_kill_ms == 0 && kill) first_kill_ms = now_ms();
    post(body);
    if (first_kill_ms != 0 && !first_clip_at && i + 1 < session.size() && session[i + 1].at_s - session[i].at_s > 5) {
      ASSERT_TRUE(p.wait_line("[test] toast \u26a1 CS2", 60s)) << p.all_err();
      first_clip_at = std::chrono::steady_clock::now();
    }
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_NE(first_kill_ms, 0u);
  ASSERT_TRUE(first_clip_at);
  // Then a double kill with a headshot in the next match's round, two kills
  // in one post, once the 4 s cooldown since the first clip's request (made
  // before its toast) is over.
  std::this_thread::sleep_until(*first_clip_at + 4500ms);
  json live = session[16].body;
  post(live);
  live["player"]["state"]["round_kills"] = 2;
  live["player"]["state"]["round_killhs"] = 1;
  live["player"]["match_stats"]["kills"] = 3;
  const std::uint64_t double_kill_ms = now_ms();
  post(live);

  ASSERT_TRUE(p.wait_line("[test] shot:library", 150s)) << p.all_err();
  s.screenshot("autoclip-library");
  ASSERT_TRUE(p.wait_line("[test] done", 30s)) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] live=true"));
  // The kill counter the pages get: 1 for the first burst, 1 and 2 for the double.
  const std::string err = p.all_err();
  std::vector<std::string> events;
  for (std::size_t at = err.find("[test] event "); at != std::string::npos; at = err.find("[test] event ", at + 1)) {
    events.push_back(err.substr(at + 13, err.find('\n', at) - at - 13));
  }
  EXPECT_EQ(events, (std::vector<std::string>{"kill 1", "kill 1", "kill 2"})) << err;
  EXPECT_TRUE(p.has_line("[test] cards=\u26a1 CS2 \u00b7 Double kill \u00b7 headshot HH:MM|\u26a1 CS2 \u00b7 Kill HH:MM"))
      << p.all_err();
  // Each clip was made after its burst ended (post 2 s) and reaches back
  // pre + burst seconds from when its file was begun, so it holds its kill.
  for (const auto& [label, kill_ms] : {std::pair<std::string, std::uint64_t>{"Kill", first_kill_ms},
                                       {"Double kill \u00b7 headshot", double_kill_ms}}) {
    auto line = p.wait_line("[test] clip \u26a1 CS2 \u00b7 " + label + "|", 1s);
    ASSERT_TRUE(line) << label << "\n" << p.all_err();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(*line, m, std::regex("\\|(\\d+)\\|([0-9.]+)$"))) << *line;
    const std::uint64_t created = std::stoull(m[1].str());
    const double duration = std::stod(m[2].str());
    EXPECT_GE(created, kill_ms + 2000) << *line;
    EXPECT_GE(duration, 5.5) << *line;  // 5 s before the burst + 2 s after
    EXPECT_LE(static_cast<double>(created) - duration * 1000, static_cast<double>(kill_ms)) << *line;
  }
}

constexpr const char* kDetectScript = R"JS(
const pageReady = (async () => { for (let i = 0; i < 300 && typeof state === 'undefined'; i++) await sleep(100); })();
const callCh = (ch, ...args) => window.__VORLEK_HOST__.invoke('call', { ch, args });
(async () => {
  await pageReady;
  vor.on('game:changed', (g) => log('game:changed ' + g));
  vor.on('auto:event', (e) => log('event ' + e.type + (e.game ? ' ' + e.game : '')));
  vor.on('toast', (t) => log('toast ' + t.title + ' | ' + t.sub));
  const until = async (fn, ms = 30000) => { for (let t = Date.now(); Date.now() - t < ms; await sleep(200)) if (fn()) return true; return !!fn(); };
  await until(() => state.rec && state.rec.state === 'buffering', 60000);
  await log('buffer=' + (state.rec && state.rec.state));
  await log('install=' + await callCh('auto:install', 'cs2'));
  await log('linked installed=' + (await callCh('auto:status')).cs2.installed);
  document.querySelector('#topNav a[data-view="clips"]').click();
  const auto = () => Array.from(document.querySelectorAll('#grid .card-clip .t')).map((t) => t.textContent).filter((t) => t.startsWith('\u26a1'));
  await until(() => auto().length >= 1, 240000);
  await log('installed=' + (await callCh('auto:status')).cs2.installed + ' game=' + state.rec.game);
  await log('cards=' + auto().map((t) => t.replace(/ \d\d:\d\d$/, ' HH:MM')).join('|'));
  await log('done');
})().catch((e) => log('error ' + e));
)JS";

TEST_F(AutoClipE2E, DetectedGameIsLinkedAgainAndGetsItsProfile) {
  const fs::path cfg_file = cs2_cfg_dir() / "gamestate_integration_vorlek.cfg";
  auto started = start(R"({"autoClip":{"enabled":true,"pre":3,"post":1},"fps":15,"quality":"low","resolution":"720",)"
                       R"("gameProfiles":{"Counter-Strike 2":{"fps":20}}})",
                       kDetectScript);
  VorlekProcess& p = *started;

  ASSERT_TRUE(p.wait_line("[test] linked ", 120s)) << p.all_err();
  ASSERT_TRUE(p.has_line("[test] buffer=buffering")) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] linked installed=true")) << p.all_err();
  const auto before = buffer_ffmpeg(p.pid());
  ASSERT_GT(before.first, 0) << p.all_err();
  EXPECT_NE(before.second.find("rate=15,"), std::string::npos) << before.second;
  std::smatch uri;
  const std::string linked = read_text(cfg_file);
  ASSERT_TRUE(std::regex_search(linked, uri, std::regex("\"uri\" \"http://127\\.0\\.0\\.1:(\\d+)/cs2\""))) << linked;

  // The data folder's token made anew: the file in the game folder is stale.
  const std::string token = "0123456789abcdef0123456789abcdef";
  ASSERT_EQ(linked.find(token), std::string::npos);
  write_file(s.settings_file().parent_path() / "game-token", token);

  // The game: any program whose executable is called cs2 (a link would be
  // seen under the name of the file it points to).
  const fs::path game = s.root() / "cs2";
  fs::copy_file(VORLEK_BINARY_DIR "/tests/test_game_window", game);
  BackgroundProcess running({game.string(), "--title", "Counter-Strike 2"}, {{"DISPLAY", s.display()}});

  // The detector looks every 8 s.
  ASSERT_TRUE(p.wait_line("[test] game:changed Counter-Strike 2", 60s)) << p.all_err();
  EXPECT_TRUE(p.wait_line("[test] event linked cs2", 10s)) << p.all_err();
  EXPECT_TRUE(p.wait_line("[test] toast Counter-Strike 2 gedetecteerd", 10s)) << p.all_err();
  const std::string relinked = read_text(cfg_file);
  EXPECT_NE(relinked.find("\"token\" \"" + token + "\"\n"), std::string::npos) << relinked;
  EXPECT_NE(relinked.find(uri[0].str()), std::string::npos) << relinked;

  // The buffer starts again with the game's profile (20 fps).
  std::pair<pid_t, std::string> after;
  ASSERT_TRUE(wait_until([&] {
    after = buffer_ffmpeg(p.pid());
    return after.first > 0 && after.first != before.first;
  }, 60s)) << p.all_err();
  EXPECT_NE(after.second.find("rate=20,"), std::string::npos) << after.second;

  // A post with the new token makes a clip.
  ASSERT_TRUE(wait_until([&] { return s.buffered_segments() >= 2; }, 120s)) << p.all_err();
  httplib::Client client("127.0.0.1", std::stoi(uri[1].str()));
  client.set_read_timeout(30, 0);
  auto r = client.Post("/cs2", with_token(fixture_json("cs2/player_kill_1.json"), token).dump(), "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  ASSERT_TRUE(p.wait_line("[test] done", 240s)) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] installed=true game=Counter-Strike 2")) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] cards=\u26a1 CS2 \u00b7 Kill HH:MM")) << p.all_err();
}

}  // namespace
}  // namespace vorlek::test
