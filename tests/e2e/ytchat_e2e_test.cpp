// YouTube chat on the real `vorlek`: the program reads a local double of the
// video site (the channel's live page, the popout chat page and the poll
// replies, made from the shared fixtures) through its `chatYoutubeServer`
// setting; the page gets "chat:ytstate" and "chat:yt", and a viewer's "!clip"
// saves a chat clip through the page's one chat filter, as Twitch and Kick do.
// Screenshot: <build>/e2e-shots/ytchat-settings.png.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/json.h"
#include "support/e2e_session.h"
#include "support/process_util.h"
#include "support/youtube_double.h"

namespace vorlek::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class YtChatE2E : public E2ETest {};

TEST_F(YtChatE2E, ViewersClipFromYoutubeChat) {
  YoutubeDouble yt;
  fs::create_directories(s.settings_file().parent_path());
  write_file(s.settings_file(), json{{"chatClip", false},
                                     {"chatCooldown", 15},
                                     {"clipSeconds", 5},
                                     {"chatYoutubeServer", yt.url() + "/"}}
                                    .dump());
  auto env = s.env(R"JS(
(async () => {
  vor.on('chat:ytstate', (t) => log('ytstate ' + t));
  vor.on('chat:yt', (m) => log('yt ' + JSON.stringify(m)));
  for (let i = 0; i < 300 && (await vor.rec.status()).state !== 'buffering'; i++) await sleep(500);
  await log('buffering');
  state.settings = await vor.settings.set({ chatClip: true, chatYoutube: 'https://www.youtube.com/@vorlektest/' });
  const has = async (t) => (await vor.lib.list()).some((c) => c.title === t);
  const toasts = [];
  vor.on('toast', (t) => toasts.push(JSON.stringify(t)));
  for (let i = 0; i < 600 && !(await has('!clip door Kijker (YouTube)')); i++) await sleep(200);
  await log((await has('!clip door Kijker (YouTube)')) ? 'clip saved' : 'no clip; toasts: ' + toasts.join(' '));
  if (!document.querySelector('.panel[data-panel="chatclip"]')) {
    const pane = document.createElement('div');
    pane.className = 'panel';
    pane.dataset.panel = 'chatclip';
    document.getElementById('view-settings').appendChild(pane);
  }
  go('settings');
  if (typeof showPanel === 'function') showPanel('chatclip');
  chatStatus();
  await log('status=' + document.getElementById('sChatState').textContent);
})();
)JS");
  env.emplace_back("VORLEK_FAKE_CAPTURE", "1");
  VorlekProcess p({}, env);

  ASSERT_TRUE(p.wait_line("[test] ytstate zoeken naar je livestream…", 300s)) << p.all_err();
  ASSERT_TRUE(p.wait_line("[test] ytstate verbonden met de chat van dchqdFOW8EI", 60s)) << p.all_err();
  // The reader has read the first reply (what was said before it came).
  ASSERT_EQ(yt.wait_for("POST", "/youtubei/v1/live_chat/get_live_chat.*", 1).size(), 1u);
  // A clip needs something in the buffer: the viewer speaks once the buffer
  // has written its first segments.
  ASSERT_TRUE(wait_until([&] { return s.buffered_segments() >= 2; }, 120s)) << p.all_err();
  yt.say("@@Kijker", "!clip die was mooi", "moderator");
  auto line = p.wait_line("[test] yt {", 60s);
  ASSERT_TRUE(line) << p.all_err();
  EXPECT_NE(line->find(R"({"roles":["moderator"],"text":"!clip die was mooi","user":"Kijker"})"), std::string::npos)
      << *line;
  ASSERT_TRUE(p.wait_line("[test] status=", 200s)) << p.all_err();
  ASSERT_TRUE(p.has_line("[test] clip saved")) << p.all_err();
  s.screenshot("ytchat-settings");
  EXPECT_TRUE(p.has_line("[test] status=YouTube: verbonden met de chat van dchqdFOW8EI · 1 clips")) << p.all_err();
  // The old message of the first reply never reached the page.
  EXPECT_FALSE(p.has_line("Hello, World!")) << p.all_err();

  // The library writes its index shortly after the clip is in.
  const fs::path index_file = s.root() / "home" / "Videos" / "Vorlek" / ".vorlek" / "index.json";
  const auto index_has_clip = [&] {
    return fs::exists(index_file) && read_file(index_file).find("!clip door Kijker (YouTube)") != std::string::npos;
  };
  EXPECT_TRUE(wait_until(index_has_clip, 60s)) << (fs::exists(index_file) ? read_file(index_file) : "no index file");

  // What the site received: the page fetches with the consent cookie, the
  // language and a browser's name; polls with the page's key and its client.
  std::vector<json> log = yt.log();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[0]["target"], "/@vorlektest/live");
  EXPECT_EQ(log[1]["target"], "/live_chat?is_popout=1&v=dchqdFOW8EI");
  for (int i : {0, 1}) {
    EXPECT_EQ(CloudDouble::header(log[i], "Cookie"), "CONSENT=YES+1; SOCS=CAI");
    EXPECT_EQ(CloudDouble::header(log[i], "Accept-Language"), "nl,en;q=0.8");
    EXPECT_EQ(CloudDouble::header(log[i], "User-Agent").value_or("").rfind("Mozilla/5.0 ", 0), 0u);
  }
  EXPECT_EQ(log[2]["target"], "/youtubei/v1/live_chat/get_live_chat?key=AIzaSyAO_FJ2SlqU8Q4STEHLGCilw_Y9_11qcW8&prettyPrint=false");
  EXPECT_EQ(CloudDouble::header(log[2], "Cookie"), std::nullopt);
  EXPECT_EQ(log[2]["body"], json::parse(R"({"context":{"client":{"clientName":"WEB","clientVersion":"2.20211119.09.00","hl":"nl"}},"continuation":"c0"})"));
}

}  // namespace
}  // namespace vorlek::test
