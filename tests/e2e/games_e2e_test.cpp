// Game pages on the real `vorlek` against the cloud double: the games hub in
// the discover view, a game page with its tabs, a store game that keeps the
// store's link, following, a name full of ' ( ) ! that still reaches the
// service, and a late answer for a game the user already left that is
// dropped. Screenshots: <build>/e2e-shots/games-*.png.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "core/json.h"
#include "support/cloud_double.h"
#include "support/e2e_session.h"

namespace vorlek::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Seeds the cloud double with a session, three games and a games hub, stalls the first GET of
// Beta's page, writes signed-in settings, and runs the program with a page script. The script
// walks the discover hub, opens the store game and returns, leaves Beta's page while it is still
// loading, opens Alpha, checks that Beta's late answer does not replace Alpha's page, then follows
// Alpha. It logs "[test]" lines and "shot:" markers. The C++ side waits for each line in order,
// takes screenshots, and releases the stall only after Alpha is shown. kToken maps to "speler"
// both in the double's sessions and in the settings.
constexpr const char* kToken = "games-token-1";
// encodeURIComponent alone leaves ' ( ) ! unescaped, so a request matching kAlphaRoute shows that
// the page escapes them too (%27 %28 %29 %21).
constexpr const char* kAlpha = "Alpha's (Quest)!";
// The name as the page must put it into the route.
constexpr const char* kAlphaRoute = "/api/games/Alpha%27s%20%28Quest%29%21";

class GamesE2E : public E2ETest {};

// The page script and these checks run in lockstep: each wait_line below matches a log the script
// writes in that same order.
TEST_F(GamesE2E, HubGamePageFollowAndLateAnswers) {
  CloudDouble cloud;
  cloud.add_user("speler", "geheim");
  // Alpha's only top clip; it gives the single card checked after the late answer.
  const json clip = {{"slug", "a1"}, {"title", "Alpha-moment"}, {"user", {{"username", "speler"}}},
                     {"duration", 12}, {"game", kAlpha}, {"likes", 0}, {"views", 0}};
  // Only Alpha has a header picture, so it becomes the hero even though Beta is listed first in
  // trending. Winkelspel has null clips and only the store row gives it a link, price and
  // discount. Beta's empty game data leaves its card with just a letter.
  cloud.patch_state(
      {{"sessions", {{kToken, "speler"}}},
       {"games",
        {{kAlpha,
          {{"name", kAlpha}, {"header", cloud.url() + "/pics/alpha-header.jpg"}, {"description", "Een avontuur."},
           {"genres", {"Actie", "RPG"}}, {"released", "2024"}, {"free", true}, {"clips", 12}, {"followers", 3},
           {"top", {clip}}, {"new", json::array()}}},
         {"Beta", {{"name", "Beta"}, {"clips", 0}, {"top", json::array()}, {"new", json::array()}}},
         {"Winkelspel", {{"name", "Winkelspel"}, {"clips", nullptr}, {"top", json::array()}, {"new", json::array()}}}}},
       {"games_hub",
        {{"trending", {"Beta", kAlpha}},
         {"new", {"Beta"}},
         {"steam",
          {{{"key", "top"},
            {"title", "Populair in de winkel"},
            {"items",
             {{{"name", "Winkelspel"}, {"store", "https://store.example/app/7"}, {"price", "€ 9,99"},
               {"discount", 20}}}}}}}}}});
  // Beta's page answers only when the test lets it.
  cloud.fault({{"path", "^/api/games/Beta$"}, {"method", "GET"}, {"stall", true}, {"times", 1}});
  // The settings file's folder may not exist yet in a fresh session root.
  fs::create_directories(s.settings_file().parent_path());
  json settings = signed_in_settings(cloud, kToken, "speler");
  // Manual recording with no overlay and no auto start.
  settings.merge_patch({{"recordMode", "manual"}, {"overlay", false}, {"autoStart", false}});
  write_file(s.settings_file(), settings.dump());

  // until polls every 100 ms for up to 60 s and returns the check's last result. title() falls
  // back to the whole view's text when there is no h1, such as the "Laden…" state. settled wraps
  // vor.cloud.req and records each route once its request settles, fulfilled or rejected. The
  // wrapper's callbacks are attached before the page gets the promise, so they run before the
  // page's own; the sleep(0) after seeing Beta settle lets the page handle that late answer before
  // the view is read.
  VorlekProcess p({}, s.env(R"JS(
const until = async (fn, ms = 60000) => { for (let t = Date.now(); Date.now() - t < ms; await sleep(100)) if (fn()) return true; return !!fn(); };
const click = (el) => el.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true }));
const shot = async (name) => { for (let i = 0; i < 20; i++) await new Promise((r) => requestAnimationFrame(r)); await log('shot:' + name); };
const card = (name) => Array.from(document.querySelectorAll('#gamesHub .game-card')).find((c) => c.querySelector('.gc-name').textContent === name);
const title = () => { const h = document.querySelector('#view-game h1'); return h ? h.textContent : document.getElementById('view-game').textContent; };
(async () => {
  for (let i = 0; i < 300 && typeof state === 'undefined'; i++) await sleep(100);
  await until(() => !document.getElementById('splash'));
  // Which game answers the page has had, in the order they came.
  const settled = [];
  const realReq = vor.cloud.req;
  vor.cloud.req = (m, r, b) => { const p = realReq(m, r, b); p.then(() => settled.push(r), () => settled.push(r)); return p; };

  document.querySelector('#topNav a[data-view="discover"]').click();
  if (!await until(() => document.querySelector('#gamesHub .gh-hero'))) { await log('no hub: ' + document.getElementById('gamesHub').textContent); return; }
  await log('hub hero=' + document.querySelector('.gh-hero h1').textContent +
            ' rows=' + JSON.stringify(Array.from(document.querySelectorAll('.gh-row-t')).map((h) => h.textContent)) +
            ' store=' + card('Winkelspel').querySelector('.gc-sub').textContent + '|' + card('Winkelspel').querySelector('.gc-disc').textContent +
            ' letter=' + card('Beta').querySelector('.gc-letter').textContent);
  await shot('games-hub');

  // A store game whose service answer has no store id keeps the store's link.
  click(card('Winkelspel'));
  await until(() => title() === 'Winkelspel');
  await log('store game link=' + document.getElementById('view-game').dataset.store +
            ' button=' + !!Array.from(document.querySelectorAll('#view-game button')).find((b) => b.textContent === 'Bekijk op Steam ↗'));
  click(document.querySelector('#view-game [data-g="back"]'));
  await until(() => card('Beta'));

  // Beta is asked for, the user goes on to another game before it answers.
  click(card('Beta'));
  await until(() => title() === 'Laden…');
  document.querySelector('#topNav a[data-view="discover"]').click();
  await until(() => card("Alpha's (Quest)!"));
  click(card("Alpha's (Quest)!"));
  if (!await until(() => document.querySelector('#view-game .gp-nums'))) { await log('no alpha: ' + title()); return; }
  await log('alpha shown');
  await until(() => settled.some((r) => r.endsWith('/Beta')));
  await sleep(0);
  const view = document.getElementById('view-game');
  await log('after late answer title=' + title() + ' chips=' + JSON.stringify(Array.from(view.querySelectorAll('.chip')).map((c) => c.textContent)) +
            ' nums=' + view.querySelector('.gp-nums').textContent + ' cards=' + view.querySelectorAll('#gameGrid .card-clip').length);
  await shot('games-page');
  click(view.querySelector('.gp-tabs [data-tab="new"]'));
  await log('new tab=' + document.getElementById('gameGrid').textContent);

  // Following, signed in.
  const follow = view.querySelector('.g-follow');
  const shown = [];
  new MutationObserver((ms) => ms.forEach((m) => m.addedNodes.forEach((n) => shown.push(n.textContent)))).observe(document.getElementById('toasts'), { childList: true });
  click(follow);
  await until(() => follow.textContent === '✓ Volgend');
  await until(() => shown.length > 0, 10000);
  await log('followed toasts=' + JSON.stringify(shown) + ' cache=' + state.gamesData);
  await shot('games-followed');
  await log('done');
})();
)JS"));

  // The hub line is the first the script logs, after the discover view has drawn its hero.
  auto hub = p.wait_line("[test] hub ", 120s);
  // On failure the program's stderr is shown.
  ASSERT_TRUE(hub) << p.all_err();
  // The first trending game with a picture is the hero; empty rows stay out.
  EXPECT_NE(hub->find(std::string("hero=") + kAlpha +
                      " rows=[\"Trending op Vorlek\",\"Nieuw op Vorlek\",\"Populair in de winkel\"]"
                      " store=€ 9,99|-20% letter=B"),
            std::string::npos)
      << *hub;
  // The page logs shot:NAME after 20 animation frames; the screenshot is taken once that line
  // appears.
  ASSERT_TRUE(p.wait_line("[test] shot:games-hub", 20s));
  s.screenshot("games-hub");
  auto store = p.wait_line("[test] store game", 60s);
  ASSERT_TRUE(store) << p.all_err();
  // The store game's page keeps the hub's store link and shows the store button.
  EXPECT_NE(store->find("link=https://store.example/app/7 button=true"), std::string::npos) << *store;

  // Alpha is shown while Beta's request is still stalled.
  ASSERT_TRUE(p.wait_line("[test] alpha shown", 60s)) << p.all_err();
  // Alpha's page was asked for exactly once, under the percent-encoded route.
  EXPECT_EQ(cloud.wait_for("GET", std::string("^") + kAlphaRoute + "$", 1, 10s).size(), 1u);
  // Only now can Beta's answer arrive, after the user has already left Beta's page.
  cloud.release();
  auto late = p.wait_line("[test] after late answer", 60s);
  ASSERT_TRUE(late) << p.all_err();
  // Still Alpha's page after Beta answers: its genres, release year and the free chip, 12 clips
  // and 3 followers, and its one top clip.
  EXPECT_NE(late->find(std::string("title=") + kAlpha + " chips=[\"Actie\",\"RPG\",\"📅 2024\",\"Gratis\"]" +
                       " nums=12 clips · 3 volgers cards=1"),
            std::string::npos)
      << *late;
  ASSERT_TRUE(p.wait_line("[test] shot:games-page", 20s));
  s.screenshot("games-page");
  auto empty = p.wait_line("[test] new tab=", 20s);
  ASSERT_TRUE(empty);
  // Alpha has no new clips, so the new tab shows its empty text.
  EXPECT_NE(empty->find("new tab=Nog geen openbare clips van deze game. Wees de eerste: druk op F8! 🎮"), std::string::npos)
      << *empty;

  auto followed = p.wait_line("[test] followed", 60s);
  ASSERT_TRUE(followed) << p.all_err();
  // The follow toast names the game in full.
  EXPECT_NE(followed->find(std::string("Je volgt ") + kAlpha), std::string::npos) << *followed;
  // state.gamesData is logged as null after following.
  EXPECT_NE(followed->find("cache=null"), std::string::npos) << *followed;
  // Exactly one follow POST, under the encoded route, with {"on": true} as its body.
  const auto posts = cloud.wait_for("POST", std::string("^") + kAlphaRoute + "/follow$", 1, 10s);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["body"], json({{"on", true}}));
  // The double records the signed-in user among Alpha's followers.
  EXPECT_EQ(cloud.state()["games"][kAlpha]["followed_by"], json({"speler"}));
  ASSERT_TRUE(p.wait_line("[test] shot:games-followed", 20s));
  s.screenshot("games-followed");
  // "done" is logged only after every step, so a script that stopped early fails here.
  ASSERT_TRUE(p.wait_line("[test] done", 20s)) << p.all_err();
}

}  // namespace
}  // namespace vorlek::test
