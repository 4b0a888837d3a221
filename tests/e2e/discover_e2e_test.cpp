// The discover view on the real `vorlek` against the cloud double: the feed
// with its pages, sort and empty state, a search over people and clips, a
// profile with badges, cosmetics (a hostile background refused) and its
// clips, a friend request and a direct chat, the clip window (it plays, likes, copies the link,
// warns when signed out, carries the save/send buttons of the sharing code),
// and a feed answer held back by the double that comes after a search and is
// dropped. Screenshots: <build>/e2e-shots/discover-*.png.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "core/json.h"
#include "support/cloud_double.h"
#include "support/e2e_session.h"
#include "support/process_util.h"

namespace vorlek::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Session token that the patched state maps to "speler"; the friend request later checks that its
// Authorization header is "Bearer " followed by this value.
constexpr const char* kToken = "discover-token-1";

// No members of its own: the test uses the session `s` and the helpers it gets from E2ETest.
class DiscoverE2E : public E2ETest {};

// Builds one clip record in the cloud double's shape. created_at is a fixed base plus `at`, so a
// larger `at` means a newer clip. The url's host is the prefix the clipboard check looks for.
json seeded_clip(const std::string& slug, const std::string& user, const std::string& title, int likes, int at,
                 const std::string& privacy = "public") {
  return {{"slug", slug},       {"user", user},         {"title", title},     {"game", "Valorant"},
          {"duration", 2},      {"likes", likes},       {"views", 10},        {"created_at", 1700000000 + at},
          {"privacy", privacy}, {"url", "https://vorlek.example/c/" + slug}};
}

TEST_F(DiscoverE2E, FeedSearchProfileClipWindowAndLateAnswers) {
  // ffmpeg makes the sample video below, and xclip reads back the link the clip window copies, so
  // without either the run cannot pass.
  if (!have_program("ffmpeg") || !have_program("xclip")) GTEST_SKIP() << "ffmpeg and xclip are needed";
  // One short video that every seeded clip plays.
  const fs::path video = s.root() / "sample.mp4";
  // A 3-second 320x180 test pattern in H.264/yuv420p. "+faststart" puts the index at the front of
  // the file, so the page's video element can start playing and pass the 0.2 s mark the script
  // waits for.
  ASSERT_EQ(s.x({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=320x180:r=25:d=3", "-pix_fmt", "yuv420p",
                 "-c:v", "libx264", "-movflags", "+faststart", video.string()})
                .exit_code,
            0);

  CloudDouble cloud;
  cloud.add_user("speler", "geheim");
  // ada holds a streamer badge with an https link, a gold badge, and an og badge whose link is
  // javascript:. Her cosmetics pair a background that loads an outside url() with a plain frame
  // colour and a gradient name colour. The profile assertions check how each of these is rendered.
  cloud.add_user("ada", "x",
                 {{"badges",
                   {{{"type", "streamer"}, {"url", "https://live.example/ada"}},
                    {{"type", "gold"}},
                    {{"type", "og"}, {"url", "javascript:alert(1)"}}}},
                  {"bio", "Ik clip alles <b>vet</b>"},
                  {"created_at", 1700000000},
                  {"cosmetics",
                   {{"bg", {{"css", "#101020;background-image:url(https://evil.example/x.png)"}}},
                    {"frame", {{"color", "#22d3ee"}}},
                    {"namecolor", {{"color", "linear-gradient(90deg, #ff4d6d, #7c4dff)"}}}}}});
  // bo is only a clip author here. With every even index going to ada, bo owns the seven
  // odd-numbered clips.
  cloud.add_user("bo", "x", {{"role", "admin"}});
  json clips = json::array();
  // Fourteen public clips (a page of twelve and a second of two), newest
  // last; the most liked is the oldest. One private clip that no list shows.
  for (int i = 0; i < 14; ++i) {
    const std::string n = std::to_string(i + 1);
    // Trace for i = 0..13: n runs 1..14. Even i gives ada c1, c3 … c13 (seven clips) and odd i
    // gives bo the rest. Likes equal i except c1, which gets 50, so c1 is the oldest but the most
    // liked and c14 (13 likes) is the newest.
    clips.push_back(seeded_clip("c" + n, i % 2 ? "bo" : "ada", "Ronde " + n, i == 0 ? 50 : i, i));
  }
  // The private clip has both the highest like count (99) and the newest time. If any list or
  // profile total leaked it, it would show first or change the sums.
  clips.push_back(seeded_clip("geheim", "ada", "Ronde geheim", 99, 99, "private"));
  // One call seeds the session, all fifteen clips and the shared video file that the double serves
  // for every clip.
  cloud.patch_state({{"sessions", {{kToken, "speler"}}}, {"clips", clips}, {"extra", {{"video_file", video.string()}}}});
  fs::create_directories(s.settings_file().parent_path());
  // merge_patch overlays the recording, overlay and autostart keys on the signed-in settings
  // without touching the session fields.
  json settings = signed_in_settings(cloud, kToken, "speler");
  settings.merge_patch({{"recordMode", "manual"}, {"overlay", false}, {"autoStart", false}});
  write_file(s.settings_file(), settings.dump());

  // The prelude is prepended so the script has `step`, which pauses until the test calls
  // cloud.step with the same name. The page reports through `log`, and each "[test] …" line it
  // writes is what the checks below wait for. Wrapping vor.cloud.feed records every feed answer,
  // successful or not, so the script can tell when the held answer has arrived.
  VorlekProcess p({}, s.env(std::string(kPageStepPrelude) + R"JS(
const until = async (fn, ms = 60000) => { for (let t = Date.now(); Date.now() - t < ms; await sleep(50)) if (fn()) return true; return !!fn(); };
const click = (el) => el.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true }));
const shot = async (name) => { for (let i = 0; i < 20; i++) await new Promise((r) => requestAnimationFrame(r)); await log('shot:' + name); };
const cards = (sel = '#feedGrid') => Array.from(document.querySelectorAll(sel + ' .card-clip'));
const titles = (sel) => cards(sel).map((c) => c.querySelector('.t').textContent).join(',');
const shown = (id) => !document.getElementById(id).classList.contains('hidden');
const type = (text) => { const q = document.getElementById('findQ'); q.value = text; q.dispatchEvent(new Event('input', { bubbles: true })); };
const toasts = [];
(async () => {
  for (let i = 0; i < 300 && typeof state === 'undefined'; i++) await sleep(100);
  await until(() => !document.getElementById('splash'));
  new MutationObserver((ms) => ms.forEach((m) => m.addedNodes.forEach((n) => toasts.push(n.className + ':' + n.textContent)))).observe(document.getElementById('toasts'), { childList: true });
  // Which feed answers have come, in order.
  const feedsDone = [];
  const realFeed = vor.cloud.feed;
  vor.cloud.feed = (page, sort) => { const pr = realFeed(page, sort); pr.then(() => feedsDone.push(page), () => feedsDone.push(page)); return pr; };

  // The feed, from the title bar's entry: a first page and a second.
  document.querySelector('#topNav a[data-view="discover"]').click();
  if (!await until(() => cards().length === 12)) { await log('no feed: ' + document.getElementById('view-discover').textContent); return; }
  await log('feed cards=' + cards().length + ' first=' + titles().split(',')[0] + ' more=' + shown('feedMore') +
            ' meta=' + cards()[0].querySelector('.m').textContent);
  await shot('discover-feed');
  click(document.getElementById('feedMore'));
  await until(() => cards().length === 14);
  await log('page two cards=' + cards().length + ' more=' + shown('feedMore') + ' private=' + titles().includes('geheim'));
  click(document.querySelector('#view-discover [data-sort="top"]'));
  await until(() => feedsDone.length === 3 && cards().length === 12);
  await log('top first=' + titles().split(',')[0]);

  // Search: people and clips; clearing the field brings the feed back.
  type('ad');
  await until(() => document.querySelector('#findPeople .person'));
  await log('people=' + Array.from(document.querySelectorAll('#findPeople .person b')).map((b) => b.textContent).join(',') +
            ' clips=' + cards().length + ' heading=' + shown('findClipsTitle') + ' more=' + shown('feedMore'));
  type('ronde 1');
  await until(() => !shown('findPeople') && cards().length === 6);
  await log('clip search=' + titles());
  await shot('discover-search');
  type('');
  await until(() => cards().length === 12 && !shown('findClipsTitle'));
  await log('cleared people=' + shown('findPeople') + ' cards=' + cards().length);

  // A profile from an author's name on a card.
  click(cards().find((c) => c.querySelector('[data-user="ada"]')).querySelector('[data-user="ada"]'));
  if (!await until(() => document.querySelector('#profHead .prof-name'))) { await log('no profile: ' + document.getElementById('view-profile').textContent); return; }
  const head = document.getElementById('profHead');
  await log('profile name=' + head.querySelector('.prof-name').textContent +
            ' badges=' + Array.from(head.querySelectorAll('.ubadge')).map((b) => b.textContent + (b.dataset.url ? '@' + b.dataset.url : '')).join(',') +
            ' bio=' + head.querySelector('.prof-bio').textContent +
            ' nums=' + Array.from(head.querySelectorAll('.pn')).map((n) => n.textContent).join('|') +
            ' bg=[' + head.style.background + '] frame=' + !!head.querySelector('.prof-av').style.boxShadow +
            ' name=' + head.querySelector('.prof-name').style.backgroundImage +
            ' cards=' + cards('#profGrid').length);
  await shot('discover-profile');
  const friend = head.querySelector('[data-p="friend"]');
  click(friend);
  await until(() => friend.textContent !== '+ Vriend' || toasts.some((t) => t.includes('Er ging iets mis')));
  await log('friend button=' + friend.textContent + ' toast=' + toasts[toasts.length - 1]);

  // The clip window from a profile card: plays, likes, copies the link.
  click(cards('#profGrid')[0]);
  const v = document.getElementById('fmVideo');
  await until(() => shown('feedModal') && v.currentTime > 0.2, 60000);
  await log('window title=' + document.getElementById('fmTitle').textContent + ' playing=' + (v.currentTime > 0.2) +
            ' buttons=' + ['fmSave', 'fmSend'].map((id) => document.getElementById(id).textContent).join('|'));
  const like = document.getElementById('fmLike');
  click(like);
  await until(() => like.classList.contains('liked'));
  await log('liked=' + like.textContent);
  click(document.getElementById('fmCopy'));
  await until(() => toasts.some((t) => t.includes('Link gekopieerd')));
  await log('copied');
  await shot('discover-window');
  const kept = state.profile.items[0];
  click(document.querySelector('#feedModal [data-close]'));
  await log('closed paused=' + v.paused + ' src=' + v.hasAttribute('src'));

  // A direct chat from the profile opens in the chat view.
  click(head.querySelector('[data-p="dm"]'));
  await until(() => state.view === 'chat' && document.getElementById('cwTitle') && document.getElementById('cwTitle').textContent);
  await log('dm view=' + state.view + ' title=' + document.getElementById('cwTitle').textContent);

  // A feed answer held back by the service, overtaken by a search.
  await log('hold feed');
  await step('held');
  document.querySelector('#topNav a[data-view="discover"]').click();
  type('bo');
  await until(() => document.querySelector('#findPeople .person'));
  await log('searched during held feed');
  await until(() => feedsDone.length === 5);
  await sleep(0);
  await log('after late feed people=' + shown('findPeople') + ' cards=' + cards().length + ' grid=' + document.getElementById('feedGrid').dataset.list);

  // No clips at all: the empty box.
  await log('empty feed');
  await step('emptied');
  click(document.getElementById('feedRefresh'));
  await until(() => shown('feedEmpty'));
  await log('empty text=' + document.getElementById('feedEmptyText').textContent + ' cards=' + cards().length);
  await shot('discover-empty');

  // Signed out, a like only warns.
  click(document.getElementById('meBox'));
  await until(() => document.querySelector('#meMenu [data-me="logout"]'));
  click(document.querySelector('#meMenu [data-me="logout"]'));
  await until(() => !state.settings.loggedIn);
  openFeedClip(kept);
  click(document.getElementById('fmLike'));
  await until(() => toasts.some((t) => t.includes('Log in om te liken')));
  await log('signed out like=' + toasts.filter((t) => t.includes('Log in om te liken')).join('|'));
  await log('done');
})();
)JS"));

  auto feed = p.wait_line("[test] feed cards=", 120s);
  ASSERT_TRUE(feed) << p.all_err();
  // The first card is c14 by bo, with 10 views and 13 likes. That gives the meta text "Bbo· 10
  // weergaven · ♥ 13", since the author's initial sits in front of the name.
  EXPECT_NE(feed->find("feed cards=12 first=Ronde 14 more=true meta=Bbo· 10 weergaven · ♥ 13"), std::string::npos) << *feed;
  ASSERT_TRUE(p.wait_line("[test] shot:discover-feed", 20s));
  s.screenshot("discover-feed");
  auto two = p.wait_line("[test] page two", 60s);
  ASSERT_TRUE(two) << p.all_err();
  // The second page adds the last two public clips (12 + 2). "more" hides because nothing is left,
  // and the private clip never appears.
  EXPECT_NE(two->find("cards=14 more=false private=false"), std::string::npos) << *two;
  auto top = p.wait_line("[test] top first=", 60s);
  ASSERT_TRUE(top) << p.all_err();
  // Sorting by likes puts c1 (50 likes) first.
  EXPECT_NE(top->find("top first=Ronde 1"), std::string::npos) << *top;
  // The anchored pattern matches only the page-1 top-sort request, and it must have been made
  // exactly once.
  EXPECT_EQ(cloud.wait_for("GET", "^/api/feed\\?page=1&sort=top$", 1, 10s).size(), 1u);

  auto people = p.wait_line("[test] people=", 60s);
  ASSERT_TRUE(people) << p.all_err();
  // "ad" matches the user ada but no clip title, so the clip heading shows over zero cards and
  // paging stays hidden.
  EXPECT_NE(people->find("people=ada clips=0 heading=true more=false"), std::string::npos) << *people;
  auto found = p.wait_line("[test] clip search=", 60s);
  ASSERT_TRUE(found) << p.all_err();
  // "ronde 1" matches case-insensitively, and no user matches it, which is why the people list
  // hides. The six hits are Ronde 1 and Ronde 10–14.
  EXPECT_NE(found->find("clip search=Ronde 1,Ronde 10,Ronde 11,Ronde 12,Ronde 13,Ronde 14"), std::string::npos) << *found;
  ASSERT_TRUE(p.wait_line("[test] shot:discover-search", 20s));
  s.screenshot("discover-search");
  auto cleared = p.wait_line("[test] cleared", 60s);
  ASSERT_TRUE(cleared) << p.all_err();
  // An empty query hides the people list again and restores the first feed page of twelve.
  EXPECT_NE(cleared->find("people=false cards=12"), std::string::npos) << *cleared;

  auto profile = p.wait_line("[test] profile name=", 60s);
  ASSERT_TRUE(profile) << p.all_err();
  // Unknown badge types are left out, a javascript: link is no link, the
  // hostile background is not applied while the frame and name colours are.
  EXPECT_NE(profile->find("name=ada badges=Streamer@https://live.example/ada,OG bio=Ik clip alles <b>vet</b>"), std::string::npos)
      << *profile;
  // Trace: ada's seven public clips give 7 × 10 = 70 views and 50+2+4+6+8+10+12 = 92 likes. The
  // private clip's 99 likes are not counted.
  EXPECT_NE(profile->find("nums=7clips|70weergaven|92likes|nov 2023lid sinds"), std::string::npos) << *profile;
  // An empty background means the style with url() was refused. The box-shadow frame and the
  // gradient name colour were still set.
  EXPECT_NE(profile->find("bg=[] frame=true name=linear-gradient("), std::string::npos) << *profile;
  EXPECT_NE(profile->find("cards=7"), std::string::npos) << *profile;
  ASSERT_TRUE(p.wait_line("[test] shot:discover-profile", 20s));
  s.screenshot("discover-profile");
  // Opening the profile asks for its first page of clips exactly once.
  EXPECT_EQ(cloud.wait_for("GET", "^/api/users/ada\\?page=1$", 1, 10s).size(), 1u);
  auto friend_line = p.wait_line("[test] friend button=", 60s);
  ASSERT_TRUE(friend_line) << p.all_err();
  // The toast's class ("toast ok") is part of the logged text, so this also checks that it is a
  // success toast.
  EXPECT_NE(friend_line->find("friend button=Verzoek verstuurd toast=toast ok:Vriendschapsverzoek verstuurd naar ada"),
            std::string::npos)
      << *friend_line;
  // The request carries an empty JSON object as its body and the bearer token. The double's state
  // then holds one request from speler to ada.
  const auto asked = cloud.wait_for("POST", "^/api/friends/ada$", 1, 10s);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["body"], json::object());
  EXPECT_EQ(CloudDouble::header(asked[0], "Authorization").value_or(""), std::string("Bearer ") + kToken);
  EXPECT_EQ(cloud.state()["extra"]["social"]["requests"], json::array({{{"from", "speler"}, {"to", "ada"}}}));

  auto window = p.wait_line("[test] window title=", 90s);
  ASSERT_TRUE(window) << p.all_err();
  // The window shows the save and send buttons, and its video has passed 0.2 s.
  EXPECT_NE(window->find("playing=true buttons=🔖 Opslaan|📨 Sturen"), std::string::npos) << *window;
  auto liked = p.wait_line("[test] liked=", 60s);
  ASSERT_TRUE(liked) << p.all_err();
  // The double counts the users who like a clip, so the answer says one.
  EXPECT_NE(liked->find("liked=♡ 1"), std::string::npos) << *liked;
  ASSERT_TRUE(p.wait_line("[test] copied", 60s)) << p.all_err();
  // The clipboard is read from the X session rather than the page, and it is polled because it can
  // fill after the toast.
  ASSERT_TRUE(wait_until([&] { return s.x({"xclip", "-o", "-selection", "clipboard"}).out.rfind("https://vorlek.example/c/", 0) == 0; }, 10s))
      << s.x({"xclip", "-o", "-selection", "clipboard"}).out;
  ASSERT_TRUE(p.wait_line("[test] shot:discover-window", 20s));
  s.screenshot("discover-window");
  auto closed = p.wait_line("[test] closed", 30s);
  ASSERT_TRUE(closed) << p.all_err();
  // Closing pauses the video and removes its src attribute.
  EXPECT_NE(closed->find("paused=true src=false"), std::string::npos) << *closed;
  // Playing the clip reported at least one view for a cN clip.
  EXPECT_GE(cloud.wait_for("POST", "^/api/clips/c[0-9]+/view$", 1, 10s).size(), 1u);
  auto dm = p.wait_line("[test] dm view=", 60s);
  ASSERT_TRUE(dm) << p.all_err();
  EXPECT_NE(dm->find("dm view=chat title=ada"), std::string::npos) << *dm;
  // Opening the direct chat creates or fetches the chat with ada through exactly one POST.
  EXPECT_EQ(cloud.wait_for("POST", "^/api/chats/dm/ada$", 1, 10s).size(), 1u);

  // Hold the next feed answer until the search has been drawn.
  ASSERT_TRUE(p.wait_line("[test] hold feed", 30s)) << p.all_err();
  // The stall rule is set before the step is released, so the feed request from the script's
  // navigation click is the one that stalls, once.
  cloud.fault({{"path", "^/api/feed$"}, {"method", "GET"}, {"stall", true}, {"times", 1}});
  // Releases the script's step('held'), which then clicks Discover and searches for "bo" while the
  // feed answer hangs.
  cloud.step("held");
  ASSERT_TRUE(p.wait_line("[test] searched during held feed", 60s)) << p.all_err();
  // Lets the stalled feed answer through only after the search has been drawn.
  cloud.release();
  auto late = p.wait_line("[test] after late feed", 60s);
  ASSERT_TRUE(late) << p.all_err();
  // The late feed answer must not replace the search view: bo's person entry stays, no clip title
  // matches "bo", and the grid stays marked as a search list.
  EXPECT_NE(late->find("people=true cards=0 grid=search"), std::string::npos) << *late;

  ASSERT_TRUE(p.wait_line("[test] empty feed", 30s)) << p.all_err();
  // Clips are emptied before the step is released, so the script's refresh gets an empty feed.
  cloud.patch_state({{"clips", json::array()}});
  cloud.step("emptied");
  auto empty = p.wait_line("[test] empty text=", 60s);
  ASSERT_TRUE(empty) << p.all_err();
  // With no clips, the empty box shows its text and the grid holds no cards.
  EXPECT_NE(empty->find("empty text=Er zijn nog geen openbare clips. Upload de eerste! cards=0"), std::string::npos) << *empty;
  ASSERT_TRUE(p.wait_line("[test] shot:discover-empty", 20s));
  s.screenshot("discover-empty");

  auto out = p.wait_line("[test] signed out like=", 60s);
  ASSERT_TRUE(out) << p.all_err();
  ASSERT_TRUE(p.wait_line("[test] done", 20s)) << p.all_err();
  // The one like was the signed-in one.
  int likes = 0;
  // Counts every logged POST whose path ends in /like. The signed-out attempt must only raise its
  // toast and send nothing.
  for (const auto& r : cloud.log()) likes += r["method"] == "POST" && r["path"].get<std::string>().ends_with("/like");
  EXPECT_EQ(likes, 1);
}

}  // namespace
}  // namespace vorlek::test
