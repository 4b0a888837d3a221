// The home view on the real `vorlek` against the cloud double: the view the
// program opens on, with the greeting, counts, latest clips of a real library
// and the streak; the game chips filtering the feed (a game named with ' ( ) !
// too), the contests and invite cards, following and unfollowing people, the
// coin chip; and the same view signed out. Screenshots:
// <build>/e2e-shots/home-*.png.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/json.h"
#include "support/cloud_double.h"
#include "support/process_util.h"
#include "support/signed_in_library.h"

namespace vorlek::test {
namespace {

using namespace std::chrono_literals;

// Runs the home view against the cloud double in two tests built on SignedInLibraryE2E. One runs
// signed in, with two local videos, coins and an invite link; the other runs signed out without
// them. A shared page prelude supplies helpers and a homeReady promise. At each shot the page logs
// a marker and then blocks on a step until the C++ side has taken the screenshot and called
// cloud.step with NAME-taken. seed_service fills the double with bo's clips, two people and the
// home mix. The C++ side reads the logged lines in the order the script writes them and checks the
// requests and follower lists the double recorded.
constexpr const char* kAlpha = "Alpha's (Quest)!";
// Given to the page as me.invite; later read back from the clipboard.
constexpr const char* kInvite = "https://vorlek.test/uitnodiging/speler-7";

// Page helpers: waiting, clicking, an element's visible text, and shot(NAME):
// the page logs shot:NAME once a few frames are painted, and goes on when the
// test has taken the screenshot (step NAME-taken).
const std::string kHomePrelude = std::string(kPageStepPrelude) + R"JS(
const until = async (fn, ms = 60000) => { for (let t = Date.now(); Date.now() - t < ms; await sleep(100)) if (fn()) return true; return !!fn(); };
const click = (el) => el.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true }));
const $e = (id) => document.getElementById(id);
const shown = (el) => !!el && !el.closest('.hidden') && el.getClientRects().length > 0;
// An element's text nodes, each trimmed, joined by one space.
const text = (el) => {
  if (!el) return '-';
  const out = [];
  const w = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
  for (let n = w.nextNode(); n; n = w.nextNode()) if (n.textContent.trim()) out.push(n.textContent.replace(/\s+/g, ' ').trim());
  return out.join(' ');
};
const shot = async (name) => {
  for (let i = 0; i < 20; i++) await new Promise((r) => requestAnimationFrame(r));
  await log('shot:' + name);
  await step(name + '-taken');
};
const chip = (name) => Array.from(document.querySelectorAll('#homeGames .hchip')).find((c) => c.textContent === name);
const feed = () => Array.from(document.querySelectorAll('#homeFeed .t')).map((t) => t.textContent).join(',') || text($e('homeFeed'));
const toasts = [];
new MutationObserver((ms) => ms.forEach((m) => m.addedNodes.forEach((n) => toasts.push(text(n))))).observe($e('toasts'), { childList: true });
const homeReady = (async () => {
  for (let i = 0; i < 300 && typeof state === 'undefined'; i++) await sleep(100);
  await until(() => !$e('splash') && state.view === 'home' && $e('homeGames').children.length > 0);
})();
)JS";

// Adds seeding of the service on top of the signed-in library fixture's cloud, settings and video
// helpers.
class HomeE2E : public SignedInLibraryE2E {
 protected:
  // Cloud clips of another user, two people to follow, the home mix.
  void seed_service(bool with_invite) {
    // bo owns every seeded clip; cas is a second person to list.
    cloud.add_user("bo", "geheim");
    cloud.add_user("cas", "geheim");
    // Each clip is bo's, public and 12 s long; only slug, title, game and likes vary.
    const auto clip = [](const std::string& slug, const std::string& title, const std::string& game, int likes) {
      return json{{"slug", slug},   {"title", title}, {"user", {{"username", "bo"}}}, {"duration", 12},
                  {"game", game},   {"likes", likes}, {"views", 0},                  {"privacy", "public"}};
    };
    // Two game chips (Apex, then Alpha) and two people. There is one contest ending 50 h from now,
    // which is 2 days and 2 hours, shown as "nog 2 dagen".
    json home = {{"games", {{{"name", "Apex"}}, {{"name", kAlpha}}}},
                 {"contests",
                  {{{"title", "Beste ace"},
                    {"url", "https://vorlek.test/wedstrijd/ace"},
                    {"game", "Apex"},
                    {"ends_at", std::chrono::duration_cast<std::chrono::seconds>(
                                    std::chrono::system_clock::now().time_since_epoch() + 50h)
                                    .count()},
                    {"prize", "1.000 munten"}}}},
                 {"people",
                  {{{"username", "bo"}, {"clips", 2}, {"followers", 0}},
                   {{"username", "cas"}, {"clips", 0}, {"followers", 4}}}}};
    // Only with_invite gives the page an invite link; the signed-out test passes false.
    if (with_invite) home["me"] = {{"invite", kInvite}};
    // Alpha-moment (3 likes) and Apex-moment (1 like) make up the whole feed, so each game chip
    // leaves exactly one clip.
    cloud.patch_state({{"clips", {clip("a1", "Alpha-moment", kAlpha, 3), clip("x1", "Apex-moment", "Apex", 1)}},
                       {"extra", {{"home", home}}}});
  }
};

// Signed-in walk through the start view, the chips, the invite, following and the coin chip.
TEST_F(HomeE2E, StartViewChipsFollowAndCoins) {
  sign_in();
  // 10400 coins are expected as "🪙 10.400", with a dot between thousands.
  cloud.patch_state({{"users", {{"speler", {{"coins", 10400}}}}}});
  seed_service(true);
  // F8 as the clip hotkey; manual recording.
  write_settings({{"recordMode", "manual"}, {"hotkeyClip", "F8"}});
  // Two fresh local videos give the week and total counts and a one-day streak.
  make_video("Eerste.mp4");
  make_video("Tweede.mp4");

  // The script first waits for the library scan to give one recent row, then switches to the clips
  // view and back so the streak card is drawn again with a lit flame. The date check only matches
  // the shape: an upper-case weekday ending in DAG, a day number and an upper-case month. Each
  // shot blocks until the matching cloud.step below.
  VorlekProcess p({}, s.env(kHomePrelude + R"JS(
(async () => {
  await homeReady;
  await log('start view=' + state.view);
  // The library scan finds both videos; the top of the view follows, the
  // streak card is drawn again when the user comes back to the view.
  if (!await until(() => document.querySelectorAll('#homeRecent .hr-row').length === 1)) { await log('no clips: ' + text($e('homeRecent'))); return; }
  document.querySelector('#topNav a[data-view="clips"]').click();
  document.querySelector('#topNav a[data-view="home"]').click();
  await until(() => document.querySelector('#homeStreak .flame.on') && document.querySelectorAll('#homeRecent .hr-row').length === 1);
  await until(() => shown($e('coinChip')));
  await log('hi=' + text($e('homeHi')) + ' date=' + /^[A-Z]+DAG \d+ [A-Z]+$/.test($e('homeDate').textContent));
  await log('stats=' + text($e('homeStats')));
  await log('recent=' + text($e('homeRecent').querySelector('.hr-big')) + ' | ' + text($e('homeRecent').querySelector('.hr-list')));
  await log('streak=' + text($e('homeStreak')) + ' lit=' + document.querySelectorAll('#homeStreak i.on').length +
            ' today=' + text(document.querySelector('#homeStreak .today')));
  await log('chips=' + Array.from($e('homeGames').children).map((c) => c.textContent).join(' ') + ' on=' + text(document.querySelector('#homeGames .on')) + ' feed=' + feed());
  await log('events=' + text($e('homeEvents')) + ' invite=' + text($e('homeInvite')));
  await log('people=' + text($e('homePeople')));
  await log('coins=' + text($e('coinChip')));
  await shot('home-start');

  click(chip("Alpha's (Quest)!"));
  await until(() => feed() === 'Alpha-moment');
  await log('alpha feed=' + feed() + ' reset=' + shown($e('homeFeedAll')));
  click(chip('Apex'));
  await until(() => feed() === 'Apex-moment');
  $e('homeFeedTitle').scrollIntoView();
  await log('apex feed=' + feed() + ' on=' + text(document.querySelector('#homeGames .on')));
  await shot('home-chip');
  click($e('homeFeedAll'));
  await until(() => feed().includes(','));
  await log('reset feed=' + feed() + ' marked=' + document.querySelectorAll('#homeGames .on').length + ' reset=' + shown($e('homeFeedAll')));

  // The invite link onto the clipboard.
  click($e('homeInvBtn'));
  await log('invite button=' + $e('homeInvBtn').textContent);

  // Follow bo, then stop following.
  const follow = document.querySelector('#homePeople .hp-follow[data-name="bo"]');
  click(follow);
  await until(() => follow.textContent === 'Volgend ✓');
  await log('followed=' + follow.textContent + ' on=' + follow.classList.contains('on'));
  $e('homePeople').scrollIntoView({ block: 'end' });
  await shot('home-followed');
  click(follow);
  await until(() => follow.textContent === 'Volgen');
  await log('unfollowed on=' + follow.classList.contains('on'));

  // The coin chip leads to the events view.
  click($e('coinChip'));
  await until(() => state.view === 'events');
  await log('coin click view=' + state.view + ' toasts=' + JSON.stringify(toasts));
  await log('done');
})().catch((e) => log('error ' + e));
)JS"));

  ASSERT_TRUE(p.wait_line("[test] start view=home", 120s)) << p.all_err();
  auto hi = p.wait_line("[test] hi=", 120s);
  ASSERT_TRUE(hi) << p.all_err();
  // The greeting ends in the user's name, and the date matched its pattern.
  EXPECT_NE(hi->find(", speler date=true"), std::string::npos) << *hi;
  // Only the word "Goede" is required of the greeting, not the whole phrase.
  EXPECT_NE(hi->find("Goede"), std::string::npos) << *hi;
  auto stats = p.wait_line("[test] stats=", 10s);
  ASSERT_TRUE(stats);
  // Two clips this week and in total, and a one-day streak, all from the two new videos.
  EXPECT_NE(stats->find("stats=2 clips deze week 2 clips totaal 🔥 1 dag op rij"), std::string::npos) << *stats;
  auto recent = p.wait_line("[test] recent=", 10s);
  ASSERT_TRUE(recent);
  // Both videos are seconds old: the newest carries the fresh mark.
  EXPECT_NE(recent->find("recent=NET GECLIPT 0:02 "), std::string::npos) << *recent;
  // The big row is followed by the clip's kind.
  EXPECT_NE(recent->find(" Clip · "), std::string::npos) << *recent;
  // After the newest clip come its edit button, the "Eerder" list header, the "Alles →" link and
  // the other clip's 0:02 duration.
  EXPECT_NE(recent->find(" Bewerken | Eerder Alles → 0:02 "), std::string::npos) << *recent;
  auto streak = p.wait_line("[test] streak=", 10s);
  ASSERT_TRUE(streak);
  // Seven weekday labels with exactly one day lit.
  EXPECT_NE(streak->find("streak=🔥 1 dag op rij geclipt Ma Di Wo Do Vr Za Zo lit=1 today="), std::string::npos) << *streak;
  auto chips = p.wait_line("[test] chips=", 10s);
  ASSERT_TRUE(chips);
  // "Populair" comes first and is marked, then the service's games in order, and the feed holds
  // both clips.
  EXPECT_NE(chips->find(std::string("chips=Populair Apex ") + kAlpha + " on=Populair feed=Alpha-moment,Apex-moment"),
            std::string::npos)
      << *chips;
  auto events = p.wait_line("[test] events=", 10s);
  ASSERT_TRUE(events);
  // The contest with its game, 50 h rounded to 2 days, and its prize, followed by the invite card.
  EXPECT_NE(events->find("events=🏆 Events Beste ace Apex · nog 2 dagen · 🎁 1.000 munten Alle events "
                         "invite=🎁 Nodig een vriend uit Link kopiëren"),
            std::string::npos)
      << *events;
  auto people = p.wait_line("[test] people=", 10s);
  ASSERT_TRUE(people);
  // Each person's initial, name, clip and follower counts, and a follow button.
  EXPECT_NE(people->find("people=B bo 2 clips · 0 volgers Volgen C cas 0 clips · 4 volgers Volgen"), std::string::npos)
      << *people;
  EXPECT_TRUE(p.wait_line("[test] coins=🪙 10.400", 10s)) << p.all_err();
  ASSERT_TRUE(p.wait_line("[test] shot:home-start", 10s));
  s.screenshot("home-start");
  // Releases the page, which is waiting on this step after its shot.
  cloud.step("home-start-taken");

  // The chip's game reaches the service percent-encoded, ' ( ) ! as well.
  auto alpha = p.wait_line("[test] alpha feed=", 60s);
  ASSERT_TRUE(alpha) << p.all_err();
  EXPECT_NE(alpha->find("feed=Alpha-moment reset=true"), std::string::npos) << *alpha;
  // Exactly one feed request for the Alpha chip, sorted by top, with ' ( ) ! percent-encoded in
  // the game.
  EXPECT_EQ(cloud.wait_for("GET", "^/api/feed\\?sort=top&game=Alpha%27s%20%28Quest%29%21$", 1, 10s).size(), 1u);
  auto apex = p.wait_line("[test] apex feed=", 60s);
  ASSERT_TRUE(apex) << p.all_err();
  // Switching chips moves the marking to Apex.
  EXPECT_NE(apex->find("feed=Apex-moment on=Apex"), std::string::npos) << *apex;
  ASSERT_TRUE(p.wait_line("[test] shot:home-chip", 10s));
  s.screenshot("home-chip");
  // Releases the page after the chip screenshot.
  cloud.step("home-chip-taken");
  auto reset = p.wait_line("[test] reset feed=", 60s);
  ASSERT_TRUE(reset) << p.all_err();
  // Resetting brings back both clips, unmarks every chip and hides the reset link.
  EXPECT_NE(reset->find("feed=Alpha-moment,Apex-moment marked=0 reset=false"), std::string::npos) << *reset;

  ASSERT_TRUE(p.wait_line("[test] invite button=Gekopieerd ✓", 60s)) << p.all_err();
  // Polled because the clipboard may be set after the button text changes; xclip reads it on the
  // session's display.
  EXPECT_TRUE(wait_until([&] { return s.x({"xclip", "-o", "-selection", "clipboard"}).out == kInvite; }, 10s))
      << s.x({"xclip", "-o", "-selection", "clipboard"}).out;

  // The double records who follows whom.
  ASSERT_TRUE(p.wait_line("[test] followed=Volgend ✓ on=true", 60s)) << p.all_err();
  // The first follow POST for bo carries {"on": true}.
  const auto posts = cloud.wait_for("POST", "^/api/users/bo/follow$", 1, 10s);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["body"], json({{"on", true}}));
  // The double now lists speler as bo's only follower.
  EXPECT_EQ(cloud.state()["users"]["bo"]["followers"], json({"speler"}));
  ASSERT_TRUE(p.wait_line("[test] shot:home-followed", 10s));
  s.screenshot("home-followed");
  // Releases the page so it can unfollow.
  cloud.step("home-followed-taken");
  ASSERT_TRUE(p.wait_line("[test] unfollowed on=false", 60s)) << p.all_err();
  // Asking for two POSTs returns both; the second turns following off.
  const auto both = cloud.wait_for("POST", "^/api/users/bo/follow$", 2, 10s);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[1]["body"], json({{"on", false}}));
  // bo's follower list is empty again after unfollowing.
  EXPECT_EQ(cloud.state()["users"]["bo"]["followers"], json::array());

  auto coin = p.wait_line("[test] coin click view=", 60s);
  ASSERT_TRUE(coin) << p.all_err();
  // No toast appeared anywhere during the signed-in flow.
  EXPECT_NE(coin->find("view=events toasts=[]"), std::string::npos) << *coin;
  ASSERT_TRUE(p.wait_line("[test] done", 30s)) << p.all_err();
  // The script's catch logs "error" if any step threw.
  EXPECT_FALSE(p.has_line("[test] error")) << p.all_err();
}

// The home view without an account: no name, no coins, no invite, and following asks the user to
// sign in.
TEST_F(HomeE2E, SignedOut) {
  // No invite link is seeded.
  seed_service(false);
  // Clearing token and user leaves the program signed out.
  write_settings({{"recordMode", "manual"}, {"token", nullptr}, {"user", nullptr}});

  VorlekProcess p({}, s.env(kHomePrelude + R"JS(
(async () => {
  await homeReady;
  await until(() => document.querySelector('#homePeople .hp-follow'));
  await loadCoins();
  await log('signed out hi=' + text($e('homeHi')) + '| coins shown=' + shown($e('coinChip')) + ' recent=' + text($e('homeRecent')) +
            ' invite shown=' + shown($e('homeInvite')));
  click(document.querySelector('#homePeople .hp-follow'));
  await until(() => toasts.length > 0);
  await log('follow toasts=' + JSON.stringify(toasts) + ' button=' + document.querySelector('#homePeople .hp-follow').textContent);
  await shot('home-signed-out');
  await log('done');
})().catch((e) => log('error ' + e));
)JS"));

  auto hi = p.wait_line("[test] signed out hi=", 120s);
  ASSERT_TRUE(hi) << p.all_err();
  // The coin chip and invite card stay hidden, and the recent block shows its empty text naming
  // the F8 hotkey.
  EXPECT_NE(hi->find(" coins shown=false recent=Nog geen clips Start een game en druk op F8 . Je clip verschijnt dan hier."
                     " invite shown=false"),
            std::string::npos)
      << *hi;
  // Only the text before '|', which is the greeting, is checked below.
  const std::string greeting = hi->substr(0, hi->find('|'));
  // Signed out, the greeting has no comma, because no name follows it.
  EXPECT_TRUE(greeting.find("Goede") != std::string::npos && greeting.find(',') == std::string::npos) << greeting;
  auto follow = p.wait_line("[test] follow toasts=", 60s);
  ASSERT_TRUE(follow) << p.all_err();
  // Following signed out only shows the sign-in toast, and the button stays "Volgen".
  EXPECT_NE(follow->find("[\"Log eerst in Om mensen te volgen heb je een account nodig\"] button=Volgen"), std::string::npos)
      << *follow;
  ASSERT_TRUE(p.wait_line("[test] shot:home-signed-out", 10s));
  s.screenshot("home-signed-out");
  cloud.step("home-signed-out-taken");
  ASSERT_TRUE(p.wait_line("[test] done", 30s)) << p.all_err();
  // No POST reached the service, so following made no request.
  for (const auto& r : cloud.log()) EXPECT_NE(r["method"], "POST") << r.dump();
  // loadCoins was called by the script, yet no coin request reached the service while signed out.
  for (const auto& r : cloud.log()) EXPECT_NE(r["path"], "/api/coins") << r.dump();
}

}  // namespace
}  // namespace vorlek::test
