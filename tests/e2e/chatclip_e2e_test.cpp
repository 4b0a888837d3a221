// Stream-chat clips on the real `vorlek`: its page reads a local double of
// the Twitch chat (IRC over WebSocket) and of Kick's Pusher service, both
// speaking the services' frames from the shared fixtures, and a viewer's
// "!clip" on each saves a chat clip into the library. The Kick channel's chat
// room comes from the cloud double, asked through cloud:req.
// Screenshots: <build>/e2e-shots/chatclip-*.png.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "core/json.h"
#include "support/cloud_double.h"
#include "support/e2e_session.h"
#include "support/game_posts.h"
#include "support/process_util.h"
#include "support/pulse_daemon.h"  // BackgroundProcess

namespace vorlek::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One chat double (tests/support/chat_double.py) and what it wrote so far.
struct ChatDouble {
  // The chat double runs as a child process; its output is what the test reads to get the port and
  // to see what the program sent.
  BackgroundProcess proc;
  // Everything the double has written so far; lines() only adds to it and never clears it.
  std::string out;
  // The port the double listens on, read from its output at start; the test treats a value not
  // above 0 as a failed start and shows out.
  int port = 0;

  // The args name the service ("twitch" or "kick") and the frame files the double plays.
  explicit ChatDouble(const std::vector<std::string>& args)
      : proc([&] {
          // The argument list is python3, the script under the source tree, then the given args in
          // order.
          std::vector<std::string> argv{"python3", std::string(VORLEK_SOURCE_DIR) + "/tests/support/chat_double.py"};
          argv.insert(argv.end(), args.begin(), args.end());
          return argv;
        }(),
             {}, true) {
    port = read_port_line(proc, out);
  }

  // Reads whatever more the double wrote and returns the whole output so far. The test searches it
  // for the double's recv lines, which show what the program sent.
  std::string lines() {
    proc.read_some(out);
    return out;
  }
};

// Returns the first line containing needle, or an empty string if none does. A trailing CR is cut
// first, so a CRLF IRC line such as "x PRIVMSG y\r\n" comes back as "x PRIVMSG y".
std::string first_line_with(const std::string& text, const std::string& needle) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find(needle) != std::string::npos) return line;
  }
  return {};
}

class ChatClipE2E : public E2ETest {};

TEST_F(ChatClipE2E, ViewersCommandsOnTwitchAndKickSaveChatClips) {
  // The viewers' lines: real frames whose text is the command.
  std::string tagless = first_line_with(read_file(fixture_path("twitch/twitch_docs_session_examples.irc")),
                                        " PRIVMSG #channel :message here");
  // The fixture has no such line when this is empty, and the replace below would then have nothing
  // to find.
  ASSERT_FALSE(tagless.empty());
  // 13 is the length of ":message here". The frame keeps its sender and channel, and its text
  // becomes "!clip nu".
  tagless.replace(tagless.find(":message here"), 13, ":!clip nu");
  json kick_frame = fixture_json("kick/frame_real_chat_emote_moderator.json");
  // Kick's data field is JSON inside a string: it is parsed, its content changed, and dumped back
  // so the frame keeps Pusher's shape.
  json kick_msg = json::parse(kick_frame["data"].get<std::string>());
  kick_msg["content"] = "!clip";
  kick_frame["data"] = kick_msg.dump();
  // One frame per line in both files; the doubles send them only after the program has joined
  // (Twitch) or subscribed (Kick).
  const fs::path twitch_lines = s.root() / "twitch-after-join.irc";
  const fs::path kick_frames = s.root() / "kick-after-subscribe.json";
  write_file(twitch_lines, tagless + "\n");
  write_file(kick_frames, kick_frame.dump() + "\n");

  ChatDouble twitch({"twitch", "--after-join", twitch_lines.string()});
  ChatDouble kick({"kick", "--hello", fixture_path("kick/frame_pusher_connection_established.json"), "--after-subscribe",
                   kick_frames.string()});
  ASSERT_GT(twitch.port, 0) << twitch.out;
  ASSERT_GT(kick.port, 0) << kick.out;
  CloudDouble cloud;
  // The cloud double maps the channel "mijnkick" to chatroom 2507974. The checks at the end expect
  // the program to ask for it once by lowercased name and to subscribe to chatrooms.2507974.v2.
  cloud.patch_state({{"kick", {{"mijnkick", {{"chatroom", 2507974}}}}}});

  fs::create_directories(s.settings_file().parent_path());
  // chatClip starts off and no Kick channel is set, so no chat connects before the buffer holds
  // something. The page turns Twitch on after G and sets Kick only after the Twitch clip. The
  // channel "#MijnKanaal" is expected as JOIN #mijnkanaal.
  write_file(s.settings_file(),
             json{{"chatClip", false},
                  {"chatTwitch", "#MijnKanaal"},
                  {"chatCooldown", 5},
                  {"clipSeconds", 5},
                  {"chatTwitchServer", "ws://127.0.0.1:" + std::to_string(twitch.port)},
                  {"chatKickServer", "ws://127.0.0.1:" + std::to_string(kick.port)},
                  {"serverUrl", cloud.url()}}
                 .dump());

  auto env = s.env(R"JS(
(async () => {
  const has = async (t) => (await vor.lib.list()).some((c) => c.title === t);
  // The settings view on the chat panel, for the screenshots.
  const show = async () => {
    if (!document.querySelector('.panel[data-panel="chatclip"]')) {
      const pane = document.createElement('div');
      pane.className = 'panel';
      pane.dataset.panel = 'chatclip';
      document.getElementById('view-settings').appendChild(pane);
    }
    if (state.view !== 'settings') go('settings');
    if (typeof showPanel === 'function') showPanel('chatclip');
    chatStatus();
    await sleep(500);
  };
  for (let i = 0; i < 300 && (await vor.rec.status()).state !== 'buffering'; i++) await sleep(500);
  // A clip needs something in the buffer: the test presses G once the
  // buffer has written its first pieces, and only then do the viewers speak.
  const enough = new Promise((r) => document.addEventListener('keydown', (e) => { if (e.key === 'g') r(); }));
  await log('buffering');
  await enough;
  await log('chat on');
  state.settings = await vor.settings.set({ chatClip: true });
  for (let i = 0; i < 240 && !(await has('!clip door twitch_username (Twitch)')); i++) await sleep(500);
  await show();
  await log('twitch clip');
  // Past the chat clips' wait and the recorder's own 5 s between clips.
  await sleep(6000);
  state.settings = await vor.settings.set({ chatKick: 'MijnKick' });
  for (let i = 0; i < 240 && !(await has('!clip door CrispyLegs (Kick)')); i++) await sleep(500);
  await show();
  await log('kick clip');
  await log('status=' + document.getElementById('sChatState').textContent);
  await log('done');
})();
)JS");
  env.emplace_back("VORLEK_FAKE_CAPTURE", "1");
  VorlekProcess p({}, env);
  ASSERT_TRUE(p.wait_line("[test] buffering", 300s)) << p.all_err();
  // At least two written pieces before G, so the chat clip has something to take.
  ASSERT_TRUE(wait_until([&] { return s.buffered_segments() >= 2; }, 120s)) << p.all_err();
  // G is pressed again until the page logs "chat on", in case an early press comes before the page
  // listens for it.
  ASSERT_TRUE(press_until_logged(p, "g", "[test] chat on")) << p.all_err();
  // On failure the Twitch double's output shows what the program sent it.
  ASSERT_TRUE(p.wait_line("[test] twitch clip", 300s)) << p.all_err() << twitch.lines();
  s.screenshot("chatclip-twitch");
  ASSERT_TRUE(p.wait_line("[test] done", 200s)) << p.all_err() << kick.lines();
  s.screenshot("chatclip-settings");

  const std::string index = read_file(s.root() / "home" / "Videos" / "Vorlek" / ".vorlek" / "index.json");
  EXPECT_NE(index.find("!clip door twitch_username (Twitch)"), std::string::npos) << index;
  EXPECT_NE(index.find("!clip door CrispyLegs (Kick)"), std::string::npos) << index;
  // The status text names both connections, with lowercased channel names, and the two clips.
  EXPECT_TRUE(p.has_line("[test] status=Twitch: verbonden met #mijnkanaal · Kick: verbonden met mijnkick · 2 clips"))
      << p.all_err();
  const std::string sent = twitch.lines();
  // The double logs each received frame as recv "...".
  EXPECT_NE(sent.find("recv \"PASS QUALENBORT\""), std::string::npos) << sent;
  EXPECT_NE(sent.find("recv \"JOIN #mijnkanaal\""), std::string::npos) << sent;
  EXPECT_NE(kick.lines().find("chatrooms.2507974.v2"), std::string::npos) << kick.out;
  // Exactly one channel lookup reached the cloud double.
  EXPECT_EQ(cloud.wait_for("GET", "/api/kick/mijnkick", 1, 1s).size(), 1u);
}

}  // namespace
}  // namespace vorlek::test
