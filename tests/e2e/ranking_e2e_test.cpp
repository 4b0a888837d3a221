// Notifications, the ranking, contests and collections on the real `vorlek`
// against the cloud double, reached through the program's own serverUrl:
// waiting notifications raise the title bar's counter, the notifications
// view lists them with their icons and marks them read; the ranking shows
// the contests and the week's top clips; from "Mijn uploads" a clip enters
// two contests (only the entry page on the service's own site reaches the
// browser), is added to a collection, a failed toggle shows the state the
// service kept, and a new collection is made with it.
// Screenshots: <build>/e2e-shots/ranking-*.png.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>

#include "core/json.h"
#include "support/cloud_double.h"
#include "support/e2e_session.h"
#include "support/process_util.h"
#include "support/signed_in_library.h"
#include "support/test_browser.h"

namespace vorlek::test {
namespace {

using namespace std::chrono_literals;

// The fixture adds nothing of its own, so the test gets SignedInLibraryE2E's set-up under this
// name.
class RankingE2E : public SignedInLibraryE2E {};

// Builds a public clip record in the game "Spel" with fixed duration, upload time and size. Views
// are ten times likes, e.g. likes 40 gives views 400. The ranking below is expected in order of
// likes.
json clip(const std::string& slug, const std::string& user, const std::string& title, int likes) {
  return {{"slug", slug},         {"user", user},   {"title", title},   {"privacy", "public"},
          {"game", "Spel"},       {"likes", likes}, {"views", likes * 10}, {"duration", 12},
          {"created_at", 1699960000}, {"size", 1024 * 1024}};
}

TEST_F(RankingE2E, NotificationsRankingContestsAndCollections) {
  sign_in();
  cloud.add_user("anna", "geheim", {{"badges", json::array()}});
  // The own clip has the fewest likes (2), so it ends up fourth in the ranking. Its url points at
  // the cloud double.
  json own = clip("up1", "speler", "Mijn knaller", 2);
  own["url"] = cloud.url() + "/c/up1";
  // Times are built from the current wall clock. The extra 600 s on each end time keeps the
  // remaining time at "3 dagen" and "5 uur" while the test runs.
  const long long now = static_cast<long long>(std::time(nullptr));
  // Two notifications are unread, so the counter should show 2. Only the "clutch" contest has an
  // entry_url, and that one is on another site. Favorieten already holds k1, and Kapot is unlisted
  // and empty.
  cloud.patch_state(
      {{"clips", {clip("k1", "anna", "Ace op B", 40), clip("k2", "anna", "Clutch 1v3", 30), clip("k3", "anna", "Sniper", 20),
                  own}},
       // Newest first, as the service lists them.
       {"notifications",
        {{{"id", 3}, {"type", "contest_new"}, {"text", "Nieuwe wedstrijd: Beste clutch"},
          {"url", cloud.url() + "/contests/clutch"}, {"read", false}, {"created_at", now - 600}},
         {{"id", 2}, {"type", "viral"}, {"text", "Mijn knaller gaat viral"}, {"url", cloud.url() + "/c/up1"},
          {"read", false}, {"created_at", now - 3600}},
         {{"id", 1}, {"type", "like"}, {"text", "anna vindt je clip leuk"}, {"url", cloud.url() + "/c/up1"},
          {"actor", {{"username", "anna"}}}, {"read", true}, {"created_at", now - 86400}}}},
       {"ranking",
        {{"contests",
          {{{"slug", "clutch"}, {"title", "Beste clutch"}, {"game", "Spel"}, {"prize", "Headset"},
            {"ends_at", now + 3 * 86400 + 600}, {"url", cloud.url() + "/contests/clutch"},
            {"entry_url", "https://elders.example/contests/clutch"}},
           {{"slug", "open"}, {"title", "Open ronde"}, {"game", ""}, {"prize", ""}, {"ends_at", now + 5 * 3600 + 600},
            {"url", cloud.url() + "/contests/open"}}}}}},
       {"collections",
        {{{"slug", "favo"}, {"title", "Favorieten"}, {"user", "speler"}, {"privacy", "public"}, {"clips", {"k1"}}},
         {{"slug", "kapot"}, {"title", "Kapot"}, {"user", "speler"}, {"privacy", "unlisted"}, {"clips", json::array()}}}}});
  // This collection's toggle fails at the service.
  cloud.fault({{"path", "^/api/collections/kapot/toggle$"}, {"status", 500}, {"json", {{"error", "Opslag stuk"}}}});
  // Manual record mode and no auto-update.
  write_settings({{"recordMode", "manual"}, {"autoUpdate", false}});
  install_browser(s);

  auto e = s.env(std::string(kPageStepPrelude) + R"JS(
const until = async (fn, ms = 60000) => { for (let t = Date.now(); Date.now() - t < ms; await sleep(100)) if (fn()) return true; return !!fn(); };
const $e = (id) => document.getElementById(id);
const click = (el) => el.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true }));
const text = (el) => (el ? el.innerText.replace(/\s+/g, ' ').trim() : '');
const shot = async (name) => { for (let i = 0; i < 20; i++) await new Promise((r) => requestAnimationFrame(r)); await log('shot:' + name); };
const counter = () => ($e('notifCount').classList.contains('hidden') ? 'hidden' : $e('notifCount').textContent);
const toasts = [];
new MutationObserver((ms) => ms.forEach((m) => m.addedNodes.forEach((n) => toasts.push(n.innerText.trim().replace(/\s*\n+\s*/g, ' | ')))))
  .observe(document.getElementById('toasts'), { childList: true });
const pickShown = () => !$e('pickModal').classList.contains('hidden');
(async () => {
  try {
    for (let i = 0; i < 300 && typeof state === 'undefined'; i++) await sleep(100);
    await until(() => !document.getElementById('splash'));
    // Waiting notifications: the counter.
    await until(() => counter() === '2');
    await log('counter=' + counter());
    click(document.querySelector('.tb-icons a[data-view="notifs"]'));
    await until(() => document.querySelectorAll('#ntList .nt').length === 3);
    await until(() => counter() === 'hidden');
    await log('notifs=' + JSON.stringify(Array.from(document.querySelectorAll('#ntList .nt')).map((r) =>
      [r.classList.contains('unread'), r.querySelector('.nt-ic') ? r.querySelector('.nt-ic').textContent : 'avatar', r.querySelector('.nt-t').textContent,
       r.querySelector('.nt-body div').textContent])) + ' counter=' + counter());
    await shot('ranking-notifs');

    // The ranking.
    click(document.querySelector('#topNav a[data-view="ranking"]'));
    await until(() => document.querySelectorAll('#rkList .rk').length === 4);
    await log('ranking=' + JSON.stringify(Array.from(document.querySelectorAll('#rkList .rk')).map((r) => text(r.querySelector('.rk-n')) + ' ' + text(r.querySelector('.rk-body b')))) +
              ' contests=' + JSON.stringify(Array.from(document.querySelectorAll('#rkContests .contest')).map(text)));
    await shot('ranking-view');

    // "Mijn uploads": enter the clip in both contests.
    click(document.querySelector('.tb-icons a[data-view="uploads"]'));
    await until(() => document.querySelector('#upList .up-row [data-a="contest"]'));
    const row = () => document.querySelector('#upList .up-row');
    for (const name of ['Beste clutch', 'Open ronde']) {
      click(row().querySelector('[data-a="contest"]'));
      await until(() => document.querySelectorAll('#pkList .pk-btn').length === 2);
      if (name === 'Beste clutch') await shot('ranking-contest-pick');
      const n = toasts.length;
      click(Array.from(document.querySelectorAll('#pkList .pk-btn')).find((b) => b.querySelector('b').textContent === name));
      await until(() => !pickShown() && toasts.length > n);
      await log('entered ' + name + ' toast=' + toasts[n]);
    }

    // Collections: add to one, a failing one, a new one.
    click(row().querySelector('[data-a="collection"]'));
    await until(() => document.querySelectorAll('#pkList .pk').length === 2);
    const box = (title) => Array.from(document.querySelectorAll('#pkList .pk')).find((r) => r.querySelector('.pk-t').textContent === title).querySelector('input');
    await log('collections=' + JSON.stringify(Array.from(document.querySelectorAll('#pkList .pk')).map((r) => [r.querySelector('input').checked, text(r)])));
    let n = toasts.length;
    box('Favorieten').click();
    await until(() => toasts.length > n);
    n = toasts.length;
    box('Kapot').click();
    await until(() => toasts.length > n);
    await log('toggled favo=' + box('Favorieten').checked + ' kapot=' + box('Kapot').checked + ' toasts=' + JSON.stringify(toasts.slice(-2)));
    $e('pkNewName').value = 'Hoogtepunten';
    $e('pkNew').requestSubmit();
    await until(() => document.querySelectorAll('#pkList .pk').length === 3);
    await log('after new=' + JSON.stringify(Array.from(document.querySelectorAll('#pkList .pk')).map((r) => [r.querySelector('input').checked, text(r)])) +
              ' toast=' + toasts.find((t) => t.startsWith('Collectie gemaakt')));
    await shot('ranking-collections');
  } catch (err) {
    await log('error ' + err);
  }
  await log('done');
})();
)JS");
  // BROWSER points at the installed test browser, which writes every URL it opens to opened.txt
  // under the session root.
  e.emplace_back("BROWSER", (s.root() / "browser").string());
  VorlekProcess p({}, e);

  // The long limit covers start-up, sign-in and the first notifications fetch.
  auto count = p.wait_line("[test] counter=", 120s);
  ASSERT_TRUE(count) << p.all_err();
  EXPECT_NE(count->find("counter=2"), std::string::npos) << *count;
  auto notifs = p.wait_line("[test] notifs=", 60s);
  ASSERT_TRUE(notifs) << p.all_err();
  // The rows keep their unread mark while the counter is cleared.
  EXPECT_NE(notifs->find(R"(notifs=[[true,"🏆","🏆","Nieuwe wedstrijd: Beste clutch"],[true,"🔥","🔥","Mijn knaller gaat viral"],)"
                         R"([false,"avatar","♥","anna vindt je clip leuk"]] counter=hidden)"),
            std::string::npos)
      << *notifs;
  // Opening the view must send exactly one mark-read POST, and after it every notification in the
  // service's state is read.
  EXPECT_EQ(cloud.wait_for("POST", "^/api/notifications/read$", 1, 10s).size(), 1u);
  for (const auto& n : cloud.state()["notifications"]) EXPECT_TRUE(n.value("read", false)) << n.dump();
  ASSERT_TRUE(p.wait_line("[test] shot:ranking-notifs", 20s));
  s.screenshot("ranking-notifs");

  auto ranking = p.wait_line("[test] ranking=", 60s);
  ASSERT_TRUE(ranking) << p.all_err();
  // The top three get medals and the fourth a "#4" rank. The clips are listed in likes order 40,
  // 30, 20, 2.
  EXPECT_NE(ranking->find(R"(ranking=["🥇 Ace op B","🥈 Clutch 1v3","🥉 Sniper","#4 Mijn knaller"])"), std::string::npos) << *ranking;
  EXPECT_NE(ranking->find(R"(contests=["🏆 Wedstrijd · Spel Beste clutch Headset Nog 3 dagen · zend in via Mijn uploads → 🏆 Wedstrijd",)"
                          R"("🏆 Wedstrijd Open ronde Nog 5 uur · zend in via Mijn uploads → 🏆 Wedstrijd"])"),
            std::string::npos)
      << *ranking;
  ASSERT_TRUE(p.wait_line("[test] shot:ranking-view", 20s));
  s.screenshot("ranking-view");
  ASSERT_TRUE(p.wait_line("[test] shot:ranking-contest-pick", 60s)) << p.all_err();
  s.screenshot("ranking-contest-pick");

  auto open = p.wait_line("[test] entered Open ronde", 60s);
  ASSERT_TRUE(open) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] entered Beste clutch toast=Je clip doet mee! 🍀 | Deel je clip voor meer likes"));
  // Only the entry page on the service's own site reached the browser, after
  // the other's had been answered.
  ASSERT_TRUE(wait_until([&] { return !first_opened(s).empty(); }, 30s)) << p.all_err();
  EXPECT_EQ(read_file(s.root() / "opened.txt"), cloud.url() + "/contests/open\n");
  // The service records both entries for up1 under speler, in the order they were made.
  const json entries = cloud.state()["ranking"]["entries"];
  EXPECT_EQ(entries, json::parse(R"([{"contest":"clutch","clip":"up1","user":"speler"},{"contest":"open","clip":"up1","user":"speler"}])"))
      << entries.dump();

  auto cols = p.wait_line("[test] collections=", 60s);
  ASSERT_TRUE(cols) << p.all_err();
  // up1 is in neither collection at first. Kapot is unlisted, so its row ends in "· link".
  EXPECT_NE(cols->find(R"(collections=[[false,"Favorieten 1 clips"],[false,"Kapot 0 clips · link"]])"), std::string::npos) << *cols;
  auto toggled = p.wait_line("[test] toggled ", 60s);
  ASSERT_TRUE(toggled) << p.all_err();
  // The Kapot box must fall back to unchecked after the 500. Its toast carries the service's error
  // text.
  EXPECT_NE(toggled->find(R"(favo=true kapot=false toasts=["Toegevoegd aan collectie","Er ging iets mis | Opslag stuk"])"),
            std::string::npos)
      << *toggled;
  auto made = p.wait_line("[test] after new=", 60s);
  ASSERT_TRUE(made) << p.all_err();
  // The new collection starts private with the clip in it. Favorieten now counts 2 clips.
  EXPECT_NE(made->find(R"(after new=[[true,"Favorieten 2 clips"],[false,"Kapot 0 clips · link"],[true,"Hoogtepunten 1 clips · privé"]])"
                       " toast=Collectie gemaakt | Hoogtepunten"),
            std::string::npos)
      << *made;
  ASSERT_TRUE(p.wait_line("[test] shot:ranking-collections", 20s));
  s.screenshot("ranking-collections");
  ASSERT_TRUE(p.wait_line("[test] done", 30s)) << p.all_err();
  // An error line would mean a step threw and the script jumped straight to "done".
  EXPECT_FALSE(p.has_line("[test] error")) << p.all_err();

  const json state = cloud.state()["collections"];
  // Toggling appends up1 after k1. The failed toggle left Kapot empty, and the new collection
  // comes last with only up1.
  EXPECT_EQ(state[0]["clips"], json::parse(R"(["k1","up1"])")) << state.dump();
  EXPECT_EQ(state[1]["clips"], json::array()) << state.dump();
  EXPECT_EQ(state[2]["title"], "Hoogtepunten");
  EXPECT_EQ(state[2]["clips"], json::parse(R"(["up1"])"));
}

}  // namespace
}  // namespace vorlek::test
