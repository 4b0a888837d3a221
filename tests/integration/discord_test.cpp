// The Discord worker against a double of Discord's local socket: the
// handshake and the activity byte for byte, READY, PING across reads, two
// frames in one read, ERROR with its reduced resends, CLOSE and reconnects,
// switching off, a frame too long to be real, and a socket that belongs to
// another user.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <regex>
#include <thread>

#include "doubles/discord_ipc.h"
#include "online/discord.h"
#include "support/test_util.h"

namespace vorlek {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::DiscordIpcDouble;
using Frame = DiscordIpcDouble::Frame;

constexpr auto kWait = 20s;

bool wait_status(DiscordPresence& d, const std::string& word, std::chrono::milliseconds timeout = kWait) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (d.status() != word) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

auto activity_frame(const std::function<bool(const json&)>& activity_matches) {
  return [activity_matches](const Frame& f) {
    return f.op == 1 && f.payload.is_object() && f.payload.value("cmd", json()) == "SET_ACTIVITY" &&
           activity_matches(f.payload["args"]["activity"]);
  };
}

PresenceActivity sample(const std::string& state) {
  PresenceActivity a;
  a.details = "Vorlek";
  a.state = state;
  a.large_image = "https://vorlek.app/assets/discord.png";
  a.large_text = "Vorlek · vorlek.app";
  a.buttons = {{"Bekijk mijn clips", "https://vorlek.app/u/jan"}, {"Download Vorlek", "https://vorlek.app"}};
  a.small_image = "https://vorlek.app/assets/rec.png";
  a.small_text = "Net geclipt";
  a.start_ms = 1'700'000'000'000;
  return a;
}

class DiscordWorker : public ::testing::Test {
 protected:
  DiscordWorkerOptions options() {
    DiscordWorkerOptions o;
    o.socket_folders = [this] { return std::vector<fs::path>{dir.path() / "nothing-here", dir.path()}; };
    o.lost_retry = 300ms;  // the 20 s of the program, shortened: the road is the same
    return o;
  }
  test::TempDir dir;
};

TEST_F(DiscordWorker, StatusWithoutDiscordWithoutIdAndSwitchedOff) {
  DiscordPresence d(options());
  EXPECT_EQ(d.status(), "start");
  ASSERT_TRUE(wait_status(d, "uit"));
  discord_set_enabled(d, true);
  ASSERT_TRUE(wait_status(d, "geen-id"));
  discord_set_client_id(d, "   ");  // blank counts as none
  discord_set_client_id(d, "123");
  ASSERT_TRUE(wait_status(d, "geen-discord"));
  EXPECT_TRUE(d.client_id_known());
  discord_set_client_id(d, " \t ");
  ASSERT_TRUE(wait_status(d, "geen-id"));
  EXPECT_FALSE(d.client_id_known());
}

TEST_F(DiscordWorker, HandshakeReadyActivityAndNothingTwice) {
  // Not the first number: the worker tries 0 to 9 in every folder.
  DiscordIpcDouble discord(dir / "discord-ipc-3");
  DiscordPresence d(options());
  discord_set_client_id(d, " 1234567890 ");
  discord_set_enabled(d, true);

  ASSERT_TRUE(discord.wait_frame([](const Frame& f) { return f.op == 0; }, kWait));
  EXPECT_EQ(discord.frames()[0].raw,
            DiscordIpcDouble::frame_bytes(0, R"({"client_id":"1234567890","v":1})"));
  ASSERT_TRUE(wait_status(d, "verbonden"));

  // READY without any activity given: one clear, then nothing until one comes.
  auto cleared = discord.wait_frame(activity_frame([](const json& a) { return a.is_null(); }), kWait);
  ASSERT_TRUE(cleared);

  const PresenceActivity a = sample("Klaar om te clippen");
  discord_set_activity(d, a);
  auto sent = discord.wait_frame(activity_frame([](const json& a) { return a.is_object(); }), kWait);
  ASSERT_TRUE(sent);
  const Frame f = discord.frames()[*sent];
  json expected = discord_activity_payload(a, ::getpid(), 0, "");
  expected["nonce"] = f.payload["nonce"];
  EXPECT_EQ(f.raw, DiscordIpcDouble::frame_bytes(1, expected.dump()));
  EXPECT_TRUE(std::regex_match(f.payload["nonce"].get<std::string>(), std::regex("[0-9]{13}[0-9a-f]{6}")));

  // The same activity again sends nothing; the next different one is the
  // very next frame.
  discord_set_activity(d, a);
  discord_set_activity(d, sample("Clips bekijken"));
  auto next = discord.wait_frame([](const Frame& f) { return f.op == 1; }, kWait, *sent + 1);
  ASSERT_TRUE(next);
  EXPECT_EQ(discord.frames()[*next].payload["args"]["activity"]["state"], "Clips bekijken");
  EXPECT_EQ(discord.connections(), 1);

  // The same id does not reconnect; another id reconnects with it.
  discord_set_client_id(d, "1234567890");
  discord_set_client_id(d, "999");
  auto hello = discord.wait_frame([](const Frame& f) { return f.op == 0 && f.connection == 2; }, kWait);
  ASSERT_TRUE(hello);
  EXPECT_EQ(discord.frames()[*hello].payload, json({{"client_id", "999"}, {"v", 1}}));
  EXPECT_EQ(discord.connections(), 2);
}

TEST_F(DiscordWorker, PingAcrossReadsTwoFramesInOneReadAndNoActivityBeforeReady) {
  DiscordIpcDouble discord(dir / "discord-ipc-0");
  discord.set_ready_after_handshake(false);
  DiscordPresence d(options());
  discord_set_client_id(d, "1");
  discord_set_activity(d, sample("Klaar om te clippen"));
  discord_set_enabled(d, true);
  ASSERT_TRUE(discord.wait_frame([](const Frame& f) { return f.op == 0; }, kWait));
  ASSERT_TRUE(wait_status(d, "verbinden"));

  // A ping split in the middle of its header, then in its payload.
  ASSERT_TRUE(discord.send_frame(3, json{{"x", 1}}, 5));
  auto pong = discord.wait_frame([](const Frame& f) { return f.op == 4; }, kWait);
  ASSERT_TRUE(pong);
  EXPECT_EQ(discord.frames()[*pong].raw, DiscordIpcDouble::frame_bytes(4, R"({"x":1})"));
  ASSERT_TRUE(discord.send_raw(DiscordIpcDouble::frame_bytes(3, "not json"), 11));
  pong = discord.wait_frame([](const Frame& f) { return f.op == 4; }, kWait, *pong + 1);
  ASSERT_TRUE(pong);
  EXPECT_EQ(discord.frames()[*pong].raw, DiscordIpcDouble::frame_bytes(4, "null"));
  for (const auto& f : discord.frames()) EXPECT_NE(f.op, 1u) << "an activity before READY";

  // READY and a ping in one read: both handled.
  const std::string ready = DiscordIpcDouble::frame_bytes(1, R"({"cmd":"DISPATCH","evt":"READY","data":{"v":1}})");
  ASSERT_TRUE(discord.send_raw(ready + DiscordIpcDouble::frame_bytes(3, R"({"y":2})")));
  ASSERT_TRUE(discord.wait_frame([](const Frame& f) { return f.op == 4 && f.payload == json{{"y", 2}}; }, kWait));
  ASSERT_TRUE(discord.wait_frame(activity_frame([](const json& a) { return a.is_object(); }), kWait));
  EXPECT_TRUE(wait_status(d, "verbonden"));
}

TEST_F(DiscordWorker, ErrorsGetTwoReducedResendsAndShowInTheStatus) {
  DiscordIpcDouble discord(dir / "discord-ipc-0");
  discord.refuse_activities(3, "Invalid asset");
  DiscordPresence d(options());
  discord_set_client_id(d, "1");
  discord_set_activity(d, sample("Klaar om te clippen"));
  discord_set_enabled(d, true);

  auto reduced = [](const json& a) {
    return a.is_object() && a["assets"] == json{{"large_image", "logo"}, {"large_text", "Vorlek · vorlek.app"}} &&
           !a.contains("buttons");
  };
  auto first = discord.wait_frame(activity_frame(reduced), kWait);
  ASSERT_TRUE(first);
  auto second = discord.wait_frame(activity_frame(reduced), kWait, *first + 1);
  ASSERT_TRUE(second);
  ASSERT_TRUE(wait_status(d, "fout:Invalid asset"));
  // The third refusal (of the second resend) only logs: after a new
  // activity is accepted the status is good again and no third resend came.
  discord_set_activity(d, sample("Clips bekijken"));
  ASSERT_TRUE(discord.wait_frame(
      activity_frame([](const json& a) { return a.is_object() && a["state"] == "Clips bekijken"; }), kWait));
  ASSERT_TRUE(wait_status(d, "verbonden"));
  int reduced_count = 0;
  for (const auto& f : discord.frames()) reduced_count += activity_frame(reduced)(f) ? 1 : 0;
  EXPECT_EQ(reduced_count, 2);
}

TEST_F(DiscordWorker, CloseReconnectSwitchOffAndAnOversizedFrame) {
  DiscordIpcDouble discord(dir / "discord-ipc-0");
  DiscordPresence d(options());
  discord_set_client_id(d, "1");
  discord_set_enabled(d, true);
  ASSERT_TRUE(wait_status(d, "verbonden"));

  // Discord closes: the worker lets go and connects again later.
  ASSERT_TRUE(discord.send_frame(2, json{{"code", 1000}, {"message", "bye"}}));
  ASSERT_TRUE(discord.wait_frame([](const Frame& f) { return f.op == 0 && f.connection == 2; }, kWait));

  // The retry button's reconnect: at once.
  discord_reconnect(d);
  ASSERT_TRUE(discord.wait_frame([](const Frame& f) { return f.op == 0 && f.connection == 3; }, kWait));

  // A header announcing 16 MiB is not Discord: the connection goes.
  ASSERT_TRUE(wait_status(d, "verbonden"));
  ASSERT_TRUE(discord.send_raw(std::string("\x01\x00\x00\x00\x00\x00\x00\x01", 8)));
  ASSERT_TRUE(discord.wait_frame([](const Frame& f) { return f.op == 0 && f.connection == 4; }, kWait));
  ASSERT_TRUE(wait_status(d, "verbonden"));

  // Off: the presence is cleared in Discord, then the socket closed.
  const std::size_t before = discord.frames().size();
  discord_set_enabled(d, false);
  auto clear = discord.wait_frame(activity_frame([](const json& a) { return a.is_null(); }), kWait, before);
  ASSERT_TRUE(clear);
  EXPECT_TRUE(discord.wait_closed(kWait));
  EXPECT_TRUE(wait_status(d, "uit"));
}

// A socket named like Discord's that another user listens on: neither the
// game nor the user's name may reach it, so no handshake is written.
TEST_F(DiscordWorker, SocketOfAnotherUserIsPassedOver) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  fs::permissions(dir.path(), fs::perms::all);
  const fs::path path = dir / "discord-ipc-0";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) ::_exit(3);
    ::chmod(path.c_str(), 0777);
    (void)!::write(ready[1], "r", 1);
    // Per connection: how many bytes its first read got (0: it only closed).
    for (;;) {
      const int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) ::_exit(4);
      char buf[256];
      const ssize_t n = ::read(c, buf, sizeof buf);
      const char got = n > 0 ? 'b' : '0';
      (void)!::write(ready[1], &got, 1);
      ::close(c);
    }
  }
  char b = 0;
  ASSERT_EQ(::read(ready[0], &b, 1), 1);

  DiscordPresence d(options());
  discord_set_client_id(d, "1");
  discord_set_enabled(d, true);
  pollfd report{ready[0], POLLIN, 0};
  ASSERT_EQ(::poll(&report, 1, 30000), 1) << "the worker never connected";
  ASSERT_EQ(::read(ready[0], &b, 1), 1);
  EXPECT_EQ(b, '0') << "the other user's socket received bytes";
  EXPECT_TRUE(wait_status(d, "geen-discord"));
  int status = 0;
  ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
  ::close(ready[0]);
  ::close(ready[1]);
}

}  // namespace
}  // namespace vorlek
