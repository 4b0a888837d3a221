// Events, stories and quests on the real `vorlek` against the cloud double:
// the stories row on the home view, another user's story played in the
// viewer (a view counted for each showing the user saw), an own story posted
// from the clip menu, played and taken out again; the events view with a
// running and an ended contest, quests with progress, a reward claimed and
// the item it gave put on the profile, and the clip goals of a real library.
// Screenshots: <build>/e2e-shots/events-*.png.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>

#include "support/signed_in_library.h"

namespace vorlek::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// The fixture adds nothing to SignedInLibraryE2E; the test uses its sign_in, make_video, run, the
// session s and the cloud double.
class EventsE2E : public SignedInLibraryE2E {};

// The page script below and this body move in lockstep: the script logs "[test] " lines and calls
// step(name), and the body checks each line and calls take_shot or cloud.step with the same name.
// The expectations here must therefore stay in the same order as the script's log and step calls.
TEST_F(EventsE2E, StoriesContestsQuestsAndProfileItems) {
  sign_in();
  // Anna's frame gradient #ffd166 to #ff3b5c comes back from the page as rgb(255, 209, 102) and
  // rgb(255, 59, 92) in the ring check at 149, because ff=255, d1=209, 66=102, and ff=255, 3b=59,
  // 5c=92.
  cloud.add_user("anna", "geheim", {{"cosmetics", {{"frame", {{"color", "linear-gradient(90deg, #ffd166, #ff3b5c)"}}}}}});
  // Two clips in the library today: the goals count them.
  make_video("Eerste.mp4");
  make_video("Tweede.mp4");
  // The stories' video plays long enough that none ends on its own here.
  const auto story_video = s.root() / "story.mp4";
  // The test stops if ffmpeg fails. +faststart puts the index at the front of the file, so the
  // viewer can start playing without reading to the end.
  ASSERT_EQ(run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=360x640:r=25", "-t", "30", "-pix_fmt",
                 "yuv420p", "-c:v", "libx264", "-preset", "ultrafast", "-movflags", "+faststart", story_video.string()})
                .exit_code,
            0);
  // Clips are stamped now - 7200, so the viewer shows them as two hours old at 150. The stories
  // are ten and five minutes old.
  const std::int64_t now = std::time(nullptr);
  // Every clip starts at zero views, so the counts checked at 189 and 192 come only from this
  // run's viewer.
  const auto clip = [&](const std::string& slug, const std::string& user, const std::string& title) {
    return json{{"slug", slug}, {"user", user}, {"title", title}, {"type", "video"}, {"views", 0}, {"created_at", now - 7200}};
  };
  // Stories 901 and 902 point at Anna's a1 and a2, and m1 is the signed-in user's only clip, the
  // one the menu offers at 160. The first contest ends 3*86400+3600 seconds from now and the
  // second ended 120 s ago. Quest 1 is at 5 of 5, so it can be claimed, and quest 2 is at 3 of 10.
  // The three items match the three cards the script waits for.
  cloud.patch_state(
      {{"clips", {clip("a1", "anna", "Anna's ace"), clip("a2", "anna", "Anna's clutch"), clip("m1", "speler", "Mijn beste moment")}},
       {"extra",
        {{"video_file", story_video.string()},
         {"social", {{"stories", {{{"id", 901}, {"user", "anna"}, {"clip", "a1"}, {"at", now - 600}},
                                  {{"id", 902}, {"user", "anna"}, {"clip", "a2"}, {"at", now - 300}}}}}},
         {"home",
          {{"contests",
            {{{"title", "Beste ace van de week"}, {"url", "https://contest.example/ace"}, {"game", "Alpha"},
              {"ends_at", now + 3 * 86400 + 3600}, {"prize", "Headset"}, {"description", "Stuur je beste ace in."}},
             {{"title", "Clutch-wedstrijd"}, {"url", "https://contest.example/clutch"}, {"ends_at", now - 120}}}}}},
         {"events",
          {{"quests",
            {{{"id", 1}, {"title", "Vijf likes"}, {"description", "Krijg vijf likes op je clips"}, {"progress", 5}, {"goal", 5},
              {"reward", {{"type", "frame"}, {"css", "#22d3ee"}, {"label", "IJsrand"}, {"item", "fr-ice"}}}},
             {{"id", 2}, {"title", "Tien uploads"}, {"description", "Upload tien clips"}, {"progress", 3}, {"goal", 10},
              {"reward", {{"type", "bg"}, {"css", "linear-gradient(90deg, #ff3b5c, #7c4dff)"}, {"label", "Zonsondergang"}, {"item", "bg-sun"}}}}}},
           {"items",
            {{{"key", "bg-sun"}, {"kind", "bg"}, {"name", "Zonsondergang"}, {"value", "linear-gradient(90deg, #ff3b5c, #7c4dff)"}},
             {{"key", "fr-ice"}, {"kind", "frame"}, {"name", "IJsrand"}, {"value", "#22d3ee"}},
             {{"key", "nc-gold"}, {"kind", "namecolor"}, {"name", "Goud"}, {"value", "#ffd166"}}}}}}}}});
  write_settings({{"recordMode", "manual"}});

  // The script waits for the page's state and the end of the splash, then keeps every node added
  // under #toasts as text so later lines can show the newest ones. Where an expected element never
  // shows up, it logs a line starting "no " and returns. The C++ side then gets no further lines
  // and fails on its wait.
  VorlekProcess p({}, s.env(std::string(kPageStepPrelude) + R"JS(
const until = async (fn, ms = 60000) => { for (let t = Date.now(); Date.now() - t < ms; await sleep(100)) if (fn()) return true; return !!fn(); };
const click = (el) => el.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true }));
const $q = (sel) => document.querySelector(sel);
const text = (e) => e.innerText.trim().replace(/\s*\n+\s*/g, ' | ');
const texts = (sel) => JSON.stringify(Array.from(document.querySelectorAll(sel)).map(text));
const toasts = [];
const shot = async (name) => { await log('shot:' + name); await step(name); };
// The viewer plays this slug, past its start.
const playing = (slug) => until(() => { const v = $q('#storyView .sv-video'); return v && v.src.endsWith('/v/' + slug) && !v.paused && v.currentTime > 0.2; });
(async () => {
  for (let i = 0; i < 300 && typeof state === 'undefined'; i++) await sleep(100);
  await until(() => !document.getElementById('splash'));
  new MutationObserver((ms) => ms.forEach((m) => m.addedNodes.forEach((n) => toasts.push(text(n))))).observe($q('#toasts'), { childList: true });

  // The home view opens first, with the row of stories.
  if (!await until(() => document.querySelectorAll('#homeStories .story').length === 2)) { await log('no row: ' + $q('#homeStories').outerHTML); return; }
  await log('row ' + texts('#homeStories .story-name') + ' lit=' + JSON.stringify(Array.from(document.querySelectorAll('#homeStories .story')).map((b) => b.classList.contains('live'))) +
            ' ring=' + $q('#homeStories [data-story] .ring').style.background);

  // Anna's story: the first clip, on to the second, back to the first.
  click($q('#homeStories [data-story]'));
  if (!await playing('a1')) { await log('a1 does not play: ' + JSON.stringify($q('#storyView .sv-video').error)); return; }
  await log('viewer ' + $q('#storyView .sv-title').textContent + ' who=' + text($q('#storyView .sv-who')) +
            ' delete=' + !$q('#storyView .sv-del').classList.contains('hidden'));
  await shot('events-story-viewer');
  click($q('#storyView .sv-next'));
  await playing('a2');
  click($q('#storyView .sv-prev'));
  await playing('a1');
  await log('watched a1 a2 a1');
  await step('views-checked');
  click($q('#storyView .sv-x'));

  // An own story from the clip menu, played, then taken out again.
  click($q('#storyAdd .story-plus'));
  await until(() => !$q('#popMenu').classList.contains('hidden'));
  await log('menu ' + texts('#popMenu .pm-item'));
  click($q('#popMenu .pm-item'));
  await until(() => $q('#storyAdd.live'));
  await log('posted toasts=' + JSON.stringify(toasts));
  await shot('events-home-stories');
  click($q('#storyAdd .story-name'));
  await playing('m1');
  await log('own story ' + $q('#storyView .sv-title').textContent + ' delete=' + !$q('#storyView .sv-del').classList.contains('hidden'));
  click($q('#storyView .sv-del'));
  await until(() => $q('#storyView').classList.contains('hidden') && !$q('#storyAdd.live'));
  await log('deleted toasts=' + JSON.stringify(toasts.slice(-1)));

  // The events view.
  $q('#topNav a[data-view="events"]').click();
  if (!await until(() => document.querySelectorAll('#evContests .ev-card').length === 2 && document.querySelectorAll('#evQuests .quest').length === 2 &&
                         document.querySelectorAll('#evCosm .cm-card').length === 3)) { await log('no events: ' + $q('#view-events').innerText); return; }
  await log('contests ' + texts('#evContests .ev-body > b, #evContests .ev-left'));
  await log('goals ' + texts('#evGoals .ev-count'));
  await log('quests ' + texts('#evQuests .quest b, #evQuests .quest > :last-child'));
  await shot('events-view');

  // The reward of the finished quest, then the frame it gave, put on.
  click($q('#evQuests [data-claim]'));
  await until(() => $q('#evQuests .quest.claimed'));
  const frame = () => Array.from(document.querySelectorAll('#evCosm .cm-card')).find((c) => c.innerText.includes('IJsrand'));
  await until(() => frame() && !frame().classList.contains('locked'));
  await log('claimed ' + texts('#evQuests .quest > :last-child') + ' frame=' + frame().lastElementChild.textContent);
  click(frame().querySelector('button'));
  await until(() => frame() && frame().classList.contains('on'));
  await log('chosen frame=' + frame().lastElementChild.textContent + ' ring=' + frame().firstElementChild.style.background + ' toasts=' + JSON.stringify(toasts.slice(-2)));
  $q('#evCosm').scrollIntoView();
  await shot('events-profile-items');
  await log('done');
})();
)JS"));

  // A line of the page script that holds `want`; a screenshot the script waits for.
  const auto expect_line = [&](const std::string& prefix, const std::string& want) {
    // 120 s covers the script's own waits, each of which may take up to 60 s.
    auto line = p.wait_line("[test] " + prefix, 120s);
    // An ASSERT inside a lambda only returns from the lambda, so a missing line is reported and
    // the test body goes on to the next expectation.
    ASSERT_TRUE(line) << p.all_err();
    EXPECT_NE(line->find(want), std::string::npos) << *line;
  };
  // The screenshot is taken while the script waits in step(name), before cloud.step(name) lets it
  // move on.
  const auto take_shot = [&](const std::string& name) {
    ASSERT_TRUE(p.wait_line("[test] shot:" + name, 20s));
    s.screenshot(name);
    cloud.step(name);
  };

  // lit=[false,true] means the user's own slot has no story yet and Anna's does.
  expect_line("row ", "row [\"Jouw story\",\"anna\"] lit=[false,true] ring=linear-gradient(90deg, rgb(255, 209, 102), rgb(255, 59, 92))");
  // The script's text() joins the lines of an element with " | ". delete=false means the delete
  // button stays hidden on another user's story.
  expect_line("viewer ", "viewer Anna's ace who=A | anna | 2 uur geleden delete=false");
  take_shot("events-story-viewer");

  // Shown, on, back again: two showings of the first clip and one of the
  // second that the user saw, and not one view more.
  ASSERT_TRUE(p.wait_line("[test] watched a1 a2 a1", 60s)) << p.all_err();
  // wait_for waits for up to the given count, and the size check makes the count exact: a1 was
  // shown twice (first and again after prev) and a2 once.
  EXPECT_EQ(cloud.wait_for("POST", "^/api/clips/a1/view$", 2, 20s).size(), 2u);
  EXPECT_EQ(cloud.wait_for("POST", "^/api/clips/a2/view$", 1, 20s).size(), 1u);
  // This releases the script only after both view counts are checked, so the viewer is still open
  // until then.
  cloud.step("views-checked");

  // Only m1 is offered, not Anna's clips.
  expect_line("menu ", "menu [\"⭕ Mijn beste moment\"]");
  // The toast holds two lines, which text() joins with " | ".
  expect_line("posted ", "In je story gezet | 24 uur zichtbaar");
  take_shot("events-home-stories");
  // delete=true: on the user's own story the delete button is visible.
  expect_line("own story ", "own story Mijn beste moment delete=true");
  expect_line("deleted ", "[\"Uit je story gehaald\"]");

  // 3 days and 1 hour left is shown as 3 days with the prize. The contest that ended 120 s ago has
  // no prize and shows only that it is over.
  expect_line("contests ", "contests [\"Beste ace van de week\",\"Nog 3 dagen · 🎁 Headset\",\"Clutch-wedstrijd\",\"Afgelopen\"]");
  // First clip reached, two of three today, a streak of one day, no game
  // named, nothing uploaded, two of a hundred.
  expect_line("goals ", "goals [\"✓\",\"2/3\",\"1/3\",\"0/3\",\"0/1\",\"2/100\"]");
  // The finished quest shows its claim button in place of the progress, and the other shows 3/10.
  expect_line("quests ", "quests [\"Vijf likes\",\"Ophalen\",\"Tien uploads\",\"3/10\"]");
  take_shot("events-view");

  // After the claim, quest 1 is marked as claimed and the IJsrand card is no longer locked, so its
  // button offers to use it.
  expect_line("claimed ", "claimed [\"✓ Opgehaald\",\"3/10\"] frame=Gebruiken");
  // rgb(34, 211, 238) is the reward's #22d3ee (22=34, d3=211, ee=238). The inner quotes are
  // escaped twice, once by JSON.stringify and once by this C++ literal.
  expect_line("chosen ", "chosen frame=✓ Aan ring=rgb(34, 211, 238) toasts=[\"🎁 Beloning opgehaald! | Zet hem aan bij \\\"Je profiel\\\"\",\"Profiel bijgewerkt\"]");
  take_shot("events-profile-items");
  // Waiting for done makes sure the script's last requests have been made before the stored state
  // is read.
  ASSERT_TRUE(p.wait_line("[test] done", 20s)) << p.all_err();

  // What the service keeps: the claim, the item owned and in use on the
  // profile, the own story gone again, the views as counted above.
  const json st = cloud.state();
  // Claims, owned items and items in use are kept per user name under extra.events.users.
  const json mine = st["extra"]["events"]["users"]["speler"];
  EXPECT_EQ(mine["claimed"], json({1}));
  EXPECT_EQ(mine["owned"], json({"fr-ice"}));
  EXPECT_EQ(mine["current"], json({{"frame", "fr-ice"}}));
  // Putting on fr-ice stores its value #22d3ee as the frame color in the user's profile, not the
  // item key.
  EXPECT_EQ(st["users"]["speler"]["cosmetics"], json({{"frame", {{"color", "#22d3ee"}}}}));
  // Only Anna's two stories remain, because the user's own story was posted and then taken out
  // again.
  EXPECT_EQ(st["extra"]["social"]["stories"].size(), 2u);
  // Clips are found by slug, and each must still hold the counts seen in the requests at 156 and
  // 157.
  for (const auto& c : st["clips"]) {
    if (c["slug"] == "a1") {
      EXPECT_EQ(c["views"], 2);
    }
    if (c["slug"] == "a2") {
      EXPECT_EQ(c["views"], 1);
    }
  }
  // These requests have already been made, so a one-second wait is enough.
  EXPECT_EQ(cloud.wait_for("POST", "^/api/quests/1/claim$", 1, 1s).size(), 1u);
  // The client sends the item key, and the service turns it into the color checked at 185.
  EXPECT_EQ(cloud.wait_for("POST", "^/api/me/cosmetics$", 1, 1s)[0]["body"], json({{"frame", "fr-ice"}}));
}

}  // namespace
}  // namespace vorlek::test
