// Discord on the real `vorlek`. A double of the Discord client listens on
// discord-ipc-0 in the program's runtime folder: the settings line follows
// the worker's real state, "Opnieuw verbinden" connects again, the presence
// shows the running buffer and then the clip just saved, and switching
// presence off clears it in Discord. Separately: a program named like Discord
// started and ended while the buffer runs restarts the buffer, whose Discord
// track then carries that program's sound, and is silent again after it.
// Screenshot: <build>/e2e-shots/discord-settings.png.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "core/json.h"
#include "doubles/discord_ipc.h"
#include "support/cloud_double.h"
#include "support/e2e_session.h"
#include "support/media_checks.h"
#include "support/process_util.h"
#include "support/pulse_daemon.h"

namespace vorlek::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Frame = DiscordIpcDouble::Frame;

auto activity_where(const std::function<bool(const json&)>& match) {
  return [match](const Frame& f) {
    if (f.op != 1 || !f.payload.is_object() || f.payload.value("cmd", json()) != "SET_ACTIVITY") return false;
    return match(f.payload["args"]["activity"]);
  };
}

// The frame is Discord's: header with opcode 1 and the payload's length,
// then compact JSON with its keys in order (parsing and writing it again
// gives the same bytes).
void expect_exact_frame(const Frame& f) {
  EXPECT_EQ(f.raw, DiscordIpcDouble::frame_bytes(1, f.payload.dump()));
}

class DiscordE2E : public E2ETest {};

TEST_F(DiscordE2E, SettingsLineRetryAndThePresenceOfBufferAndClip) {
  fs::create_directories(s.root() / "run");
  DiscordIpcDouble discord(s.root() / "run" / "discord-ipc-0");
  fs::create_directories(s.settings_file().parent_path());
  write_file(s.settings_file(), json{{"rpcClientId", "1234567890"},
                                     {"recordMode", "always"},
                                     {"systemAudio", false},
                                     {"mic", false},
                                     {"fps", 30},
                                     {"resolution", "720"},
                                     {"quality", "low"},
                                     {"saveDir", (s.root() / "clips").string()},
                                     {"linkAfterClip", false},
                                     {"overlay", false},
                                     {"autoStart", false}}
                                    .dump());
  VorlekProcess p({}, s.env(R"JS(
const until = async (fn, ms = 60000) => { for (let t = 0; t < ms; t += 100) { if (fn()) return true; await sleep(100); } return false; };
(async () => {
  await until(() => typeof state !== 'undefined' && typeof showPanel === 'function' && !document.getElementById('splash'));
  go('settings');
  showPanel('sneltoetsen');
  const line = () => (document.getElementById('sDcState') || {}).textContent || '';
  if (!await until(() => line().includes('Verbonden met Discord'))) { await log('never connected: ' + line()); return; }
  await log('connected: ' + line());

  document.getElementById('sDcRetry').click();
  await until(() => line() === 'Opnieuw verbinden…', 5000);
  await until(() => line().includes('Verbonden met Discord'));
  await log('connected again: ' + line());

  if (!await until(() => state.rec && state.rec.state === 'buffering' && Date.now() - state.rec.bufferSince > 7000, 90000)) {
    await log('no buffer: ' + JSON.stringify(state.rec)); return;
  }
  let clip = null;
  for (let i = 0; i < 10 && !clip; i++) {
    clip = await vor.rec.save(5).catch(() => null);
    if (!clip) await sleep(5500);
  }
  await log('saved ' + !!clip);

  document.querySelector('.panel[data-panel="sneltoetsen"] [data-s="discordPresence"]').nextElementSibling.click();
  await until(() => state.settings.discordPresence === false);
  await until(() => line() === 'Staat uit.', 30000);
  await log('off: ' + line());
  await log('done');
})();
)JS"));

  ASSERT_TRUE(p.wait_line("[test] connected: ", 120s)) << p.all_err();
  EXPECT_TRUE(p.has_line("✓ Verbonden met Discord. Zie je niks? Zet in Discord bij Instellingen → Activiteitsprivacy "
                         "\"Activiteitsstatus delen\" aan."));
  auto hello = discord.wait_frame([](const Frame& f) { return f.op == 0; }, 5s);
  ASSERT_TRUE(hello);
  EXPECT_EQ(discord.frames()[*hello].raw, DiscordIpcDouble::frame_bytes(0, R"({"client_id":"1234567890","v":1})"));

  // The click reconnects at once (a lost connection would wait 20 s).
  ASSERT_TRUE(p.wait_line("[test] connected again: ", 60s)) << p.all_err();
  auto again = discord.wait_frame([](const Frame& f) { return f.op == 0 && f.connection == 2; }, 30s);
  ASSERT_TRUE(again) << "no second handshake";
  EXPECT_EQ(discord.frames()[*again].raw, discord.frames()[*hello].raw);

  // The buffer runs: the presence says so, with the download button.
  auto ready = discord.wait_frame(
      activity_where([](const json& a) { return a.is_object() && a["state"] == "Klaar om te clippen"; }), 120s);
  ASSERT_TRUE(ready) << p.all_err();
  s.screenshot("discord-settings");
  const Frame rf = discord.frames()[*ready];
  expect_exact_frame(rf);
  EXPECT_EQ(rf.payload["args"]["pid"], p.pid());
  const json act = rf.payload["args"]["activity"];
  EXPECT_EQ(act["details"], "Vorlek");
  EXPECT_EQ(act["buttons"], json::parse(R"([{"label":"Download Vorlek","url":"https://vorlek.app"}])"));
  EXPECT_EQ(act["assets"], json::parse(R"({"large_image":"https://vorlek.app/assets/discord.png",)"
                                       R"("large_text":"Vorlek · vorlek.app"})"));
  EXPECT_TRUE(act["timestamps"]["start"].is_number_unsigned());

  // A saved clip: the just-clipped line with the count and the badge.
  ASSERT_TRUE(p.wait_line("[test] saved true", 180s)) << p.all_err();
  auto clipped = discord.wait_frame(activity_where([](const json& a) {
                                      return a.is_object() && a["state"] == "🎬 Net een clip gemaakt · 1 clip";
                                    }),
                                    30s);
  ASSERT_TRUE(clipped) << p.all_err();
  expect_exact_frame(discord.frames()[*clipped]);
  EXPECT_EQ(discord.frames()[*clipped].payload["args"]["activity"]["assets"]["small_text"], "Net geclipt");
  EXPECT_EQ(discord.frames()[*clipped].payload["args"]["activity"]["assets"]["small_image"],
            "https://vorlek.app/assets/rec.png");

  // Off: cleared in Discord, the socket closed, the line says so.
  ASSERT_TRUE(p.wait_line("[test] done", 60s)) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] off: Staat uit."));
  EXPECT_TRUE(discord.wait_frame(activity_where([](const json& a) { return a.is_null(); }), 5s, *clipped));
  EXPECT_TRUE(discord.wait_closed(10s));
}

// A first start without an id: the service's configuration names one, and
// the presence connects with it and shows its activity in the same run. With
// the id known, the configuration is fetched only every 30th round of the
// sync (the rounds are shortened; the notification poll counts them), and a
// changed id reaches Discord at the next fetch.
TEST_F(DiscordE2E, TheIdFromTheServiceConnectsInTheSameRunAndSlowsTheConfigurationFetch) {
  fs::create_directories(s.root() / "run");
  DiscordIpcDouble discord(s.root() / "run" / "discord-ipc-0");
  CloudDouble cloud;
  cloud.add_user("speler", "geheim");
  cloud.patch_state({{"sessions", {{"sessie-speler-1", "speler"}}},
                     {"app_config", {{"discord_rpc_id", "555666777"}, {"app", json::object()}}}});
  json settings = signed_in_settings(cloud, "sessie-speler-1", "speler");
  settings.update({{"recordMode", "manual"},
                   {"linkAfterClip", false},
                   {"overlay", false},
                   {"autoStart", false},
                   {"autoUpdate", false}});
  fs::create_directories(s.settings_file().parent_path());
  write_file(s.settings_file(), settings.dump());
  auto env = s.env();
  env.emplace_back("VORLEK_TEST_REMOTE_SYNC_MS", "200");
  VorlekProcess p({}, env);

  const auto handshake = [](const std::string& id) {
    return [id](const Frame& f) { return f.op == 0 && f.payload.is_object() && f.payload.value("client_id", "") == id; };
  };
  const auto idle_activity_on = [](int connection) {
    return [connection](const Frame& f) {
      return f.connection == connection &&
             activity_where([](const json& a) { return a.is_object() && a["state"] == "Clips bekijken"; })(f);
    };
  };
  auto hello = discord.wait_frame(handshake("555666777"), 120s);
  ASSERT_TRUE(hello) << p.all_err();
  // Every round from the next one on knows the id.
  // The sync's own poll; the page asks for notifications with other queries.
  const auto sync_poll = [](const json& r) { return r["target"] == "/api/notifications?since=0"; };
  std::size_t polls_then = 0;
  for (const auto& r : cloud.log()) polls_then += sync_poll(r);
  const Frame first = discord.frames()[*hello];
  EXPECT_EQ(first.raw, DiscordIpcDouble::frame_bytes(0, R"({"client_id":"555666777","v":1})"));
  auto shown = discord.wait_frame(idle_activity_on(first.connection), 60s, *hello);
  ASSERT_TRUE(shown) << p.all_err();
  expect_exact_frame(discord.frames()[*shown]);
  EXPECT_EQ(json::parse(read_file(s.settings_file()))["rpcClientId"], "555666777");

  // The service names another id: it applies at the next fetch.
  cloud.patch_state({{"app_config", {{"discord_rpc_id", "888999000"}}}});
  auto changed = discord.wait_frame(handshake("888999000"), 120s, *hello);
  ASSERT_TRUE(changed) << p.all_err();
  EXPECT_TRUE(discord.wait_frame(idle_activity_on(discord.frames()[*changed].connection), 60s, *changed))
      << p.all_err();

  // Which rounds fetched the configuration: the number of notification polls
  // before a fetch is its round.
  std::vector<std::size_t> fetch_rounds;
  std::size_t polls = 0;
  for (const auto& r : cloud.log()) {
    if (sync_poll(r)) ++polls;
    if (r["path"] == "/api/app-config") fetch_rounds.push_back(polls);
  }
  std::size_t later = 0;
  for (std::size_t round : fetch_rounds) {
    if (round <= polls_then) continue;
    ++later;
    EXPECT_EQ(round % 30, 0u) << "fetched in round " << round;
  }
  EXPECT_GE(later, 1u);
  EXPECT_EQ(json::parse(read_file(s.settings_file()))["rpcClientId"], "888999000");
}

// How many lines of the program's log (logs/main.log in its data folder) hold `text`.
int count_lines(const fs::path& log, const std::string& text) {
  std::error_code ec;
  if (!fs::exists(log, ec)) return 0;
  const std::string all = read_file(log);
  int n = 0;
  for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
  return n;
}

bool wait_count(VorlekProcess& p, const fs::path& log, const std::string& text, int n, std::chrono::seconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (count_lines(log, text) < n) {
    if (!p.running() || std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(200ms);
  }
  return true;
}

// The buffer's FFmpeg once the program has started it (a child of the
// program other than `not`): its pid and command line.
std::optional<std::pair<pid_t, std::string>> wait_buffer_ffmpeg(VorlekProcess& p, pid_t not_pid,
                                                                std::chrono::seconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (p.running() && std::chrono::steady_clock::now() < end) {
    auto found = buffer_ffmpeg(p.pid());
    if (found.first > 0 && found.first != not_pid) return found;
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

// How often ` a ` stands in a command line.
int count_of(const std::string& command, const std::string& a) {
  int n = 0;
  const std::string word = " " + a + " ";
  for (auto at = command.find(word); at != std::string::npos; at = command.find(word, at + 1)) ++n;
  return n;
}

// The finished pieces of the newest buffer folder, oldest first.
std::vector<fs::path> newest_pieces(const fs::path& buffer_root) {
  std::optional<fs::path> newest;
  fs::file_time_type newest_time{};
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(buffer_root, ec)) {
    const auto t = fs::last_write_time(e.path(), ec);
    if (e.is_directory() && (!newest || t > newest_time)) {
      newest = e.path();
      newest_time = t;
    }
  }
  std::vector<fs::path> pieces;
  if (!newest) return pieces;
  std::ifstream list(*newest / "list.csv");
  for (std::string l; std::getline(list, l);) {
    if (!l.empty()) pieces.push_back(*newest / l.substr(0, l.find(',')));
  }
  return pieces;
}

// The newest buffer folder's first finished piece, once it has two.
std::optional<fs::path> newest_piece(const fs::path& buffer_root, std::chrono::seconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    auto pieces = newest_pieces(buffer_root);
    if (pieces.size() >= 2) return pieces[0];
    std::this_thread::sleep_for(250ms);
  }
  return std::nullopt;
}

TEST_F(DiscordE2E, DiscordStartingAndEndingRestartsTheBufferWithItsSound) {
  PulseDaemon pulse;
  fs::create_directories(s.settings_file().parent_path());
  write_file(s.settings_file(), json{{"recordMode", "always"},
                                     {"systemAudio", true},
                                     {"discordAudio", "separate"},
                                     {"mic", false},
                                     {"fps", 30},
                                     {"resolution", "720"},
                                     {"quality", "low"},
                                     {"saveDir", (s.root() / "clips").string()},
                                     {"overlay", false},
                                     {"autoStart", false}}
                                    .dump());
  auto env = s.env();
  env.emplace_back("PULSE_SERVER", pulse.server());
  VorlekProcess p({}, env);
  const fs::path log = s.settings_file().parent_path() / "logs" / "main.log";
  const std::string started = "Buffer start: ";
  ASSERT_TRUE(wait_count(p, log, started, 1, 120s)) << read_file(log);
  ASSERT_EQ(count_lines(log, "audio: [\"system\", \"discord\"]"), 1) << read_file(log);
  const fs::path buffer_root = s.settings_file().parent_path() / "buffer";
  auto first = wait_buffer_ffmpeg(p, -1, 60s);
  ASSERT_TRUE(first) << read_file(log);

  // "Discord": an executable of that name playing a 660 Hz tone.
  const fs::path exe = s.root() / "discord";
  fs::copy_file("/usr/bin/ffmpeg", exe);
  std::optional<BackgroundProcess> app;
  app.emplace(std::vector<std::string>{exe.string(), "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                                       "sine=frequency=660:sample_rate=48000", "-f", "pulse", "discord-call"},
              pulse.env());

  ASSERT_TRUE(wait_count(p, log, "[discord] Discord gestart of gestopt", 1, 60s)) << read_file(log);
  ASSERT_TRUE(wait_count(p, log, started, 2, 120s)) << read_file(log);
  auto second = wait_buffer_ffmpeg(p, first->first, 60s);
  ASSERT_TRUE(second) << "the buffer's FFmpeg was not started again\n" << read_file(log);
  // The system sound, Discord's and the screen: three inputs.
  EXPECT_EQ(count_of(second->second, "-i"), 3);
  EXPECT_EQ(count_of(second->second, "-i"), count_of(first->second, "-i"));
  // The file: picture, the mix, the system sound, Discord's own track.
  // Discord's stream reaches the sound server a moment after its process
  // starts: the first piece that holds its tone has it in Discord's track.
  std::optional<fs::path> piece;
  std::set<fs::path> seen;
  double loudest = 0;
  for (auto end = std::chrono::steady_clock::now() + 90s; !piece && std::chrono::steady_clock::now() < end;) {
    for (const auto& f : newest_pieces(buffer_root)) {
      if (!seen.insert(f).second) continue;
      const double level = tone_level(decode_audio(f, 2), 660);
      loudest = std::max(loudest, level);
      if (level > 0.05) {
        piece = f;
        break;
      }
    }
    if (!piece) std::this_thread::sleep_for(250ms);
  }
  ASSERT_TRUE(piece) << "Discord's track stays silent in " << seen.size() << " pieces (loudest " << loudest << ")\n"
                     << read_file(log);
  const json streams = probe_streams(*piece)["streams"];
  ASSERT_EQ(streams.size(), 4u);
  EXPECT_EQ(streams[3]["tags"].value("title", ""), "Discord");
  EXPECT_LT(tone_level(decode_audio(*piece, 1), 660), 0.01) << "Discord is in the system sound too";

  // It ends: one more restart, and its track is silent again.
  app.reset();
  ASSERT_TRUE(wait_count(p, log, "[discord] Discord gestart of gestopt", 2, 60s)) << read_file(log);
  ASSERT_TRUE(wait_count(p, log, started, 3, 120s)) << read_file(log);
  // A new start removes the folders of the ones before.
  auto third_piece = newest_piece(buffer_root, 60s);
  ASSERT_TRUE(third_piece && third_piece != piece);
  EXPECT_EQ(probe_streams(*third_piece)["streams"].size(), 4u);
  EXPECT_LT(tone_level(decode_audio(*third_piece, 2), 660), 0.01);
}

}  // namespace
}  // namespace vorlek::test
