// Chat and friends through the real `vorlek` against the cloud double, with
// two (three) people: the program is "speler", the test plays "vriend" and
// "derde" by calling the double's /api routes with their own session tokens.
// Friend requests both ways, messages that arrive by polling in the open chat
// and reach the other side, a link to another site sent as text, clips shared
// from the chat and from "Mijn uploads" and opened from the chat, and the
// unread counts with the desktop notification while the user is elsewhere.
// Screenshots: <build>/e2e-shots/chat-*.png.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <string>

#include "core/json.h"
#include "support/cloud_double.h"
#include "support/e2e_session.h"
#include "support/keyring_daemon.h"
#include "support/process_util.h"
#include "support/signed_in_library.h"

namespace vorlek::test {
namespace {

using namespace std::chrono_literals;

// Session tokens for the two other users; `patch_state` maps them to "vriend" and "derde" in the
// double's sessions, and `as` sends them as Bearer tokens so the test can act for those users.
constexpr const char* kFriendToken = "sessie-vriend-1";
constexpr const char* kThirdToken = "sessie-derde-1";

// Helpers shared by the page script, on top of the step prelude. `until` re-checks its condition
// every 100 ms for up to 90 s, awaits it so async checks work, and checks once more after the
// deadline. `shot` waits 20 animation frames so the page has painted, logs the shot line, then
// blocks on `step` until the test has taken the picture.
const std::string kChatPrelude = std::string(kPageStepPrelude) + R"JS(
const until = async (fn, ms = 90000) => { for (let t = Date.now(); Date.now() - t < ms; await sleep(100)) if (await fn()) return true; return !!(await fn()); };
const $e = (id) => document.getElementById(id);
const click = (el) => el.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true }));
const shown = (el) => !!el && el.getClientRects().length > 0;
const text = (el) => (el ? el.innerText.replace(/\s+/g, ' ').trim() : '');
// The page waits until the test has taken the screenshot.
const shot = async (name) => {
  for (let i = 0; i < 20; i++) await new Promise((r) => requestAnimationFrame(r));
  await log('shot:' + name);
  await step('shot:' + name);
};
const toasts = [];
new MutationObserver((ms) => ms.forEach((m) => m.addedNodes.forEach((n) => toasts.push(n.innerText.trim().replace(/\s*\n+\s*/g, ' | ')))))
  .observe(document.getElementById('toasts'), { childList: true });
// The friend list as "heading: name,name; …".
const friendGroups = () => {
  const out = [];
  for (const el of $e('cwFriendList').children) {
    if (el.tagName === 'H4') out.push([el.textContent, []]);
    else if (el.dataset.name && out.length) out[out.length - 1][1].push(el.dataset.name);
  }
  return out.map(([h, n]) => h + ': ' + n.join(',')).join('; ');
};
const friendButton = (name, label) =>
  Array.from(document.querySelectorAll('#cwFriendList .cw-row')).filter((r) => r.dataset.name === name)
    .map((r) => Array.from(r.querySelectorAll('button')).find((b) => b.textContent === label)).find(Boolean);
const messages = () => Array.from(document.querySelectorAll('#cwMsgs [data-mid]')).map((m) =>
  (m.classList.contains('own') ? 'ik' : m.classList.contains('cw-sys') ? 'sys' : 'ander') + ':' + text(m.querySelector('.cw-text') || m) +
  (m.querySelector('.cw-clip') ? ' [clip ' + text(m.querySelector('.cw-clip b')) + ']' : ''));
const send = (value) => {
  $e('cwText').value = value;
  $e('cwText').dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
};
const badge = (id) => (shown($e(id)) ? $e(id).textContent : '-');
)JS";

// Adds what a chat test needs to the signed-in library fixture: requests made as other users,
// page-paced screenshots, and a keyring daemon whose session bus also hosts the notification mock.
class ChatE2E : public SignedInLibraryE2E {
 protected:
  // A request of another user, straight to the double with that user's token.
  json as(const std::string& token, const std::string& method, const std::string& path, const json& body = nullptr) {
    // A fresh client for each request, with a 30 s read timeout.
    httplib::Client c("127.0.0.1", cloud.port());
    c.set_read_timeout(30, 0);
    const httplib::Headers h{{"Authorization", std::string("Bearer ") + token}};
    // Any method other than "POST" is sent as a GET; a POST with a null body sends "{}".
    auto r = method == "POST" ? c.Post(path, h, body.is_null() ? std::string("{}") : body.dump(), "application/json")
                              : c.Get(path, h);
    // With no answer the failure is recorded and a null json is returned, so the test goes on to
    // its next check instead of stopping here.
    if (!r) {
      ADD_FAILURE() << method << " " << path << ": no answer";
      return json();
    }
    // A status of 400 or more is flagged, but its body is still parsed and returned.
    EXPECT_LT(r->status, 400) << method << " " << path << ": " << r->body;
    // With exceptions turned off, a body that is not JSON yields a discarded value rather than
    // throwing.
    return json::parse(r->body, nullptr, false);
  }

  // The screenshot the page asks for; the page goes on once it is taken.
  void shoot(VorlekProcess& p, const std::string& name) {
    // The order matters: the page logs the shot line and then blocks on its step, so the picture
    // shows exactly the state it logged. Only after the screenshot does `cloud.step` let it go on.
    ASSERT_TRUE(p.wait_line("[test] shot:" + name, 60s)) << p.all_err();
    s.screenshot(name);
    cloud.step("shot:" + name);
  }

  // Provides the D-Bus session bus the program is given; the notification mock is added to it in
  // the test.
  KeyringDaemon keyring;
};

// The page script and the test take turns. The page blocks on named steps ("vriend-accepted",
// "derde-asked", "shot:…") while the test, acting as the other users through `as`, changes the
// server and then releases the step.
TEST_F(ChatE2E, FriendsMessagesClipsAndUnreadBetweenTwoUsers) {
  sign_in();
  // A mock of the desktop notification service on the keyring's bus; the calls it records are read
  // at the end through `Mock.GetCalls`.
  keyring.bus().add_template("notification_daemon", "org.freedesktop.Notifications");
  // vriend and derde get ids 2 and 3; speler is id 1 in the settings written below.
  cloud.add_user("vriend", "geheim", {{"id", 2}});
  cloud.add_user("derde", "geheim", {{"id", 3}});
  // The video file is given to the double as `video_file`, next to one public clip of speler,
  // "abc123", lasting 12 s. The pickers list it as "Mooie clip Alpha · 0:12".
  make_video("gedeeld.mp4");
  cloud.patch_state(
      {{"sessions", {{kFriendToken, "vriend"}, {kThirdToken, "derde"}}},
       {"extra", {{"video_file", (save_dir() / "gedeeld.mp4").string()}}},
       {"clips",
        {{{"slug", "abc123"}, {"user", "speler"}, {"title", "Mooie clip"}, {"game", "Alpha"}, {"duration", 12},
          {"url", cloud.url() + "/c/abc123"}, {"video_url", cloud.url() + "/v/abc123"},
          {"thumb_url", cloud.url() + "/media/abc123.jpg"}, {"privacy", "public"}, {"views", 0}, {"likes", 0},
          {"created_at", 1700000000}}}}});
  // `winNotifs` is on, as the desktop notification checked at the end needs.
  write_settings({{"user", {{"id", 1}, {"username", "speler"}}}, {"recordMode", "manual"}, {"winNotifs", true}});

  auto env = s.env(kChatPrelude + R"JS(
(async () => {
  for (let i = 0; i < 300 && typeof state === 'undefined'; i++) await sleep(100);
  await until(() => !document.getElementById('splash'));
  document.querySelector('a[data-view="chat"]').click();
  await until(() => state.view === 'chat' && $e('cwList'));

  // speler asks vriend, by name after an at sign.
  click(document.querySelector('[data-cwtab="friends"]'));
  $e('cwAddName').value = '@vriend';
  $e('cwAdd').requestSubmit();
  await until(() => $e('cwAddMsg').textContent && friendGroups().includes('Verstuurd'));
  await log('request msg=' + $e('cwAddMsg').textContent + ' list=' + friendGroups());
  await step('vriend-accepted');
  click(document.querySelector('[data-cwtab="friends"]'));
  await until(() => friendGroups() === 'Vrienden (1): vriend');
  await log('friends1 ' + friendGroups());

  // derde asks speler: the tab carries the request, speler accepts here.
  await step('derde-asked');
  click(document.querySelector('[data-cwtab="friends"]'));
  await until(() => friendGroups().startsWith('Verzoeken: derde'));
  await log('incoming badge=' + badge('frCount') + ' list=' + friendGroups());
  await shot('chat-friend-request');
  click(friendButton('derde', 'Accepteren'));
  await until(() => friendGroups() === 'Vrienden (2): vriend,derde' && badge('frCount') === '-');
  await log('accepted ' + friendGroups() + ' badge=' + badge('frCount'));

  // A direct chat with vriend; his message comes in without a click.
  click(friendButton('vriend', 'Bericht'));
  await until(() => shown($e('cwRoom')) && shown($e('cwChats')) && $e('cwTitle').textContent);
  await log('dm title=' + $e('cwTitle').textContent + ' sub=' + $e('cwSub').textContent + ' leave=' + $e('cwLeave').textContent +
            ' add=' + shown($e('cwAddMember')));
  await until(() => messages().some((m) => m.includes('Hallo van vriend')));
  await log('received ' + JSON.stringify(messages()));
  send('Hoi terug');
  await until(() => messages().some((m) => m === 'ik:Hoi terug'));
  send('https://elders.example/c/abc123');
  await until(() => messages().some((m) => m.includes('elders.example')));
  await log('sent ' + JSON.stringify(messages()));
  await shot('chat-room');

  // A clip from the room's "Clip delen", opened from the chat.
  click($e('cwShareClip'));
  await until(() => shown($e('pickModal')) && document.querySelector('#pkList .pk-item'));
  await log('pick title=' + $e('pkTitle').textContent + ' items=' + JSON.stringify(Array.from(document.querySelectorAll('#pkList .pk-item')).map(text)));
  click(document.querySelector('#pkList .pk-item'));
  await until(() => !shown($e('pickModal')) && document.querySelector('#cwMsgs .cw-clip'));
  await log('room clip ' + JSON.stringify(messages().slice(-1)));
  await shot('chat-clip');
  click(document.querySelector('#cwMsgs .cw-clip'));
  await until(() => shown($e('feedModal')) && $e('fmTitle').textContent);
  await log('clip window title=' + $e('fmTitle').textContent + ' video=' + $e('fmVideo').getAttribute('src'));
  await shot('chat-clip-window');
  click(document.querySelector('#feedModal [data-close]'));
  await until(() => !shown($e('feedModal')));

  // A clip from "Mijn uploads" into the chat.
  document.querySelector('a[data-view="uploads"]').click();
  await until(() => document.querySelector('.up-row [data-a="chat"]'));
  click(document.querySelector('.up-row [data-a="chat"]'));
  await until(() => $e('pkTitle').textContent === 'Delen in chat' && document.querySelector('#pkList .pk-item'));
  await log('uploads pick items=' + JSON.stringify(Array.from(document.querySelectorAll('#pkList .pk-item')).map(text)));
  click(document.querySelector('#pkList .pk-item'));
  await until(() => toasts.includes('Clip gedeeld in de chat'));
  await log('uploads shared');

  // Away from the chat, once the unread poll has seen everything read.
  await until(() => lastUnread === 0);
  await log('away');
  await until(() => badge('chatCount') === '2');
  await log('unread title=' + badge('chatCount'));
  await shot('chat-unread');
  document.querySelector('a[data-view="chat"]').click();
  await until(() => document.querySelector('#cwList .cw-row.on .count'));
  await log('unread row=' + text(document.querySelector('#cwList .cw-row.on .count')));
  await until(() => messages().filter((m) => m.startsWith('ander:Nog')).length === 2);
  await log('done');
})();
)JS");
  // The program's notifications go to this bus, where the mock records them.
  env.emplace_back("DBUS_SESSION_BUS_ADDRESS", keyring.bus_address());
  VorlekProcess p({}, env);

  // First meeting point: the page logs "request" only after the reply text and the "Verstuurd"
  // group have appeared.
  auto request = p.wait_line("[test] request ", 120s);
  ASSERT_TRUE(request) << p.all_err();
  // Before vriend answers, speler has no friends and vriend is listed under "Verstuurd".
  EXPECT_NE(request->find("msg=Verzoek verstuurd naar vriend. list=Vrienden (0): ; Verstuurd: vriend"), std::string::npos)
      << *request;
  // vriend sees the request and accepts it.
  const json fr = as(kFriendToken, "GET", "/api/friends");
  // vriend sees speler's request as his one incoming request; posting to /api/friends/speler then
  // accepts it ("friends").
  EXPECT_EQ(fr["incoming"].size(), 1u) << fr.dump();
  EXPECT_EQ(as(kFriendToken, "POST", "/api/friends/speler")["status"], "friends");
  cloud.step("vriend-accepted");
  ASSERT_TRUE(p.wait_line("[test] friends1 Vrienden (1): vriend", 60s)) << p.all_err();

  // The same route from derde, who has no request from speler, yields "requested": a new incoming
  // request for speler.
  EXPECT_EQ(as(kThirdToken, "POST", "/api/friends/speler")["status"], "requested");
  cloud.step("derde-asked");
  auto incoming = p.wait_line("[test] incoming ", 60s);
  ASSERT_TRUE(incoming) << p.all_err();
  // The tab badge counts 1, and "Verzoeken" comes before the friends group.
  EXPECT_NE(incoming->find("badge=1 list=Verzoeken: derde; Vrienden (1): vriend"), std::string::npos) << *incoming;
  shoot(p, "chat-friend-request");
  // The page clicked "Accepteren"; a badge of "-" means it is hidden, since `badge` returns "-"
  // for an element that is not shown.
  ASSERT_TRUE(p.wait_line("[test] accepted Vrienden (2): vriend,derde badge=-", 60s)) << p.all_err();
  // Accepting in the page reached the server: derde now has speler as a friend.
  EXPECT_EQ(as(kThirdToken, "GET", "/api/friends")["friends"][0]["username"], "speler");

  auto dm = p.wait_line("[test] dm ", 60s);
  ASSERT_TRUE(dm) << p.all_err();
  // A direct chat shows the friend's name, a "privéchat" subtitle and "Verbergen" instead of
  // leaving, with no button to add members.
  EXPECT_NE(dm->find("title=vriend sub= · privéchat leave=Verbergen add=false"), std::string::npos) << *dm;
  // Opening the direct chat made exactly one chat that vriend can see. `dump()` writes its id as
  // JSON, so a numeric id gives its digits in the room path used for every later post.
  const json chats = as(kFriendToken, "GET", "/api/chats");
  ASSERT_EQ(chats["chats"].size(), 1u) << chats.dump();
  const std::string room = "/api/chats/" + chats["chats"][0]["id"].dump() + "/messages";
  as(kFriendToken, "POST", room, {{"text", "Hallo van vriend"}});
  // The page clicks nothing after opening the room: vriend's message has to arrive through
  // polling.
  auto received = p.wait_line("[test] received ", 60s);
  ASSERT_TRUE(received) << p.all_err();
  EXPECT_NE(received->find(R"(["ander:Hallo van vriend"])"), std::string::npos) << *received;

  ASSERT_TRUE(p.wait_line("[test] sent ", 60s)) << p.all_err();
  // What vriend gets: the answer, and the foreign link as plain text.
  {
    // vriend's view of the room, in order: his greeting, speler's answer, and the link to another
    // site kept as plain text with no clip attached.
    const json got = as(kFriendToken, "GET", room);
    std::vector<std::string> lines;
    for (const auto& m : got["messages"])
      lines.push_back(m["user"]["username"].get<std::string>() + ":" + m["text"].get<std::string>() +
                      (m.contains("clip") ? " [clip]" : ""));
    EXPECT_EQ(lines, (std::vector<std::string>{"vriend:Hallo van vriend", "speler:Hoi terug",
                                               "speler:https://elders.example/c/abc123"}));
  }
  shoot(p, "chat-room");

  auto pick = p.wait_line("[test] pick ", 60s);
  ASSERT_TRUE(pick) << p.all_err();
  // The room's share picker lists speler's uploaded clip, with game and duration.
  EXPECT_NE(pick->find(R"(title=Clip delen items=["Mooie clip Alpha · 0:12"])"), std::string::npos) << *pick;
  // The page logs only the last message; this match is a prefix because the clip card's text goes
  // on after "afspelen".
  ASSERT_TRUE(p.wait_line(R"([test] room clip ["ik:Mooie clip Alpha · ▶ afspelen)", 60s)) << p.all_err();
  shoot(p, "chat-clip");
  auto window = p.wait_line("[test] clip window ", 60s);
  ASSERT_TRUE(window) << p.all_err();
  // Opening the clip from the chat plays its `video_url` from the double.
  EXPECT_NE(window->find("title=Mooie clip video=" + cloud.url() + "/v/abc123"), std::string::npos) << *window;
  shoot(p, "chat-clip-window");

  auto upick = p.wait_line("[test] uploads pick ", 60s);
  ASSERT_TRUE(upick) << p.all_err();
  // Sharing from "Mijn uploads" picks a chat rather than a clip; the direct chat is listed as
  // "vriend privéchat".
  EXPECT_NE(upick->find(R"(items=["vriend privéchat"])"), std::string::npos) << *upick;
  ASSERT_TRUE(p.wait_line("[test] uploads shared", 60s)) << p.all_err();
  {
    // With `after=0` every message comes back, and exactly two should carry the clip "abc123": one
    // shared from the room and one from "Mijn uploads".
    const json got = as(kFriendToken, "GET", room + "?after=0");
    int clips = 0;
    for (const auto& m : got["messages"])
      if (m.contains("clip")) {
        ++clips;
        EXPECT_EQ(m["clip"]["slug"], "abc123");
        EXPECT_EQ(m["clip"]["title"], "Mooie clip");
      }
    EXPECT_EQ(clips, 2) << got.dump();
  }

  // Two messages while speler is elsewhere: the title bar's badge, the row's
  // count and one desktop notification.
  ASSERT_TRUE(p.wait_line("[test] away", 90s)) << p.all_err();
  // Posted only after the page has said it is away, so both messages count as unread.
  as(kFriendToken, "POST", room, {{"text", "Nog eentje"}});
  as(kFriendToken, "POST", room, {{"text", "Nog twee"}});
  // The badge by the chat link in the title bar counts both messages.
  ASSERT_TRUE(p.wait_line("[test] unread title=2", 90s)) << p.all_err();
  shoot(p, "chat-unread");
  // Back in the chat, the open room's row also shows 2 unread.
  ASSERT_TRUE(p.wait_line("[test] unread row=2", 60s)) << p.all_err();
  ASSERT_TRUE(p.wait_line("[test] done", 60s)) << p.all_err();
  // The notification goes out from the program's own side of the page: it
  // can reach the server after the page's last line.
  std::string calls;
  // Polls the mock's recorded calls for up to 90 s. The result of `wait_until` is ignored; the
  // check below reports against the last text it read.
  wait_until(
      [&] {
        calls = keyring.bus()
                    .call("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                          {"--method", "org.freedesktop.DBus.Mock.GetCalls"})
                    .out;
        return calls.find("Nieuw bericht (2 ongelezen)") != std::string::npos;
      },
      90s);
  EXPECT_NE(calls.find("Nieuw bericht (2 ongelezen)"), std::string::npos) << calls << p.all_err();
}

}  // namespace
}  // namespace vorlek::test
