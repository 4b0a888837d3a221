// Decisions of the application core's completion: which follow-ups a
// settings change asks for, the unsafe save folders, the tray menu per
// recorder state, the installer's attempt counter, the hotkey watchdog's
// count, the remote-sync rounds, the update-restart wait, the Discord-watch
// restart and the restart after a failure standing down.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "app/apply_settings.h"
#include "app/background.h"
#include "app/quit.h"
#include "app/record_mode.h"
#include "app/service_hooks.h"
#include "app/tray.h"
#include "core/ctx.h"
#include "core/dispatch.h"
#include "core/events.h"
#include "core/store.h"
#include "recorder/buffer.h"
#include "recorder/encoders.h"
#include "support/recorder_fakes.h"

namespace vorlek {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The patch is merged onto the defaults with a top-level update, so each case states only the keys
// it changes, and a nested value replaces the default whole.
SettingsFollowUps follow_ups_of(const json& patch) {
  json before = default_settings();
  json after = before;
  after.update(patch);
  return settings_follow_ups(before, after);
}

TEST(ApplySettings, EachCaptureKeyRestartsTheRecorderAndNothingElse) {
  const json changes = {{"gameProfiles", {{"CS2", {{"fps", 60}}}}},
                        {"captureSource", "game"},
                        {"fps", 144},
                        {"resolution", "720p"},
                        {"quality", "low"},
                        {"monitorId", "a0o1"},
                        {"systemAudio", false},
                        {"mic", true},
                        {"micDeviceId", "usb-mic"},
                        {"desktopVolume", 0.25},
                        {"encoder", "h264_vaapi"},
                        {"clipSeconds", 45},
                        {"audioSource", "system"},
                        {"discordAudio", "mixed"},
                        {"extraApps", {"obs"}},
                        {"camera", true},
                        {"cameraDeviceId", "cam-2"}};
  // An object literal keeps only one entry per key, so this count catches a duplicated key
  // silently shrinking the list below 17.
  ASSERT_EQ(changes.size(), 17u);
  SettingsFollowUps only_capture;
  only_capture.capture = true;
  for (auto it = changes.begin(); it != changes.end(); ++it) {
    SCOPED_TRACE(it.key());
    json patch = {{it.key(), it.value()}};
    // The lambda builds defaults-plus-patch inline; the assert makes a test value that happens to
    // equal the default fail with a clear message instead of as a wrong follow-up.
    ASSERT_TRUE(setting_changed(default_settings(), [&] { json a = default_settings(); a.update(patch); return a; }(),
                                it.key()))
        << "the test's value equals the default";
    EXPECT_EQ(follow_ups_of(patch), only_capture);
  }
}

TEST(ApplySettings, PatchesAndTheirFollowUps) {
  struct Case {
    const char* name;
    json patch;
    SettingsFollowUps expected;
  };
  // with starts from an all-false SettingsFollowUps and lets the lambda set the expected flags.
  auto with = [](auto set) {
    SettingsFollowUps f;
    set(f);
    return f;
  };
  const json d = default_settings();
  // Each patch must raise exactly its flags: hotkeyClip raises hotkeys and discord, while
  // micVolume, trackVolumes and allowVirtualCam raise none. In the last case, adding 0.0 turns the
  // default fps into a floating value, and that type change alone counts as a capture change.
  const Case cases[] = {
      {"same values", {{"fps", d["fps"]}, {"hotkeyClip", d["hotkeyClip"]}}, {}},
      {"micVolume, trackVolumes, allowVirtualCam are read at the next start",
       {{"micVolume", 0.3}, {"trackVolumes", {{"mic", 0.5}}}, {"allowVirtualCam", true}},
       {}},
      {"hotkeyClip", {{"hotkeyClip", "F9"}}, with([](auto& f) { f.hotkeys = f.discord = true; })},
      {"hotkeyScreenshot", {{"hotkeyScreenshot", "F7"}}, with([](auto& f) { f.hotkeys = true; })},
      {"hotkeyRecord", {{"hotkeyRecord", "F6"}}, with([](auto& f) { f.hotkeys = true; })},
      {"extraClips", {{"extraClips", {{{"key", "F2"}, {"seconds", 10}}}}}, with([](auto& f) { f.hotkeys = true; })},
      {"clipHold", {{"clipHold", !d["clipHold"].get<bool>()}}, with([](auto& f) { f.hotkeys = true; })},
      {"voiceClip", {{"voiceClip", !d["voiceClip"].get<bool>()}}, with([](auto& f) { f.voice = true; })},
      {"voicePhrase", {{"voicePhrase", "pak hem"}}, with([](auto& f) { f.voice = true; })},
      {"keyOverlay", {{"keyOverlay", !d["keyOverlay"].get<bool>()}}, with([](auto& f) { f.key_overlay = true; })},
      {"storageLimitGB", {{"storageLimitGB", 7}}, with([](auto& f) { f.storage_limit = true; })},
      {"discordPresence", {{"discordPresence", !d["discordPresence"].get<bool>()}},
       with([](auto& f) { f.discord = true; })},
      {"serverUrl", {{"serverUrl", "http://127.0.0.1:9"}}, with([](auto& f) { f.server_url = true; })},
      {"saveDir", {{"saveDir", "/tmp/elders"}}, with([](auto& f) { f.save_dir = true; })},
      {"autoStart", {{"autoStart", !d["autoStart"].get<bool>()}}, with([](auto& f) { f.autostart = true; })},
      {"recordMode", {{"recordMode", "manual"}}, with([](auto& f) { f.record_mode = true; })},
      {"fps as 60.0 against 60: another kind of number",
       {{"fps", d["fps"].get<double>() + 0.0}},
       with([](auto& f) { f.capture = true; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(follow_ups_of(c.patch), c.expected);
  }
}

TEST(ApplySettings, ChangedComparesKindsTypesAndPresence) {
  struct Case {
    json before, after;
    bool changed;
  };
  // A value is changed when its JSON type differs even if it compares equal numerically (30 and
  // 30.0, 1 and true), when it goes from absent to present even as null, or when a nested array or
  // object differs anywhere.
  const Case cases[] = {
      {{{"k", 30}}, {{"k", 30}}, false},
      {{{"k", 30}}, {{"k", 30.0}}, true},       // a whole number and a fraction differ
      {{{"k", 30.0}}, {{"k", 30.0}}, false},
      {{{"k", 30}}, {{"k", "30"}}, true},       // another type
      {{{"k", 1}}, {{"k", true}}, true},
      {json::object(), {{"k", nullptr}}, true},  // absent against present
      {{{"k", {1, 2}}}, {{"k", {1, 2.0}}}, true},
      {{{"k", {{"a", 1}}}}, {{"k", {{"a", 1}}}}, false},
      {{{"k", {{"a", 1}}}}, {{"k", {{"a", 1}, {"b", 2}}}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before.dump() + " -> " + c.after.dump());
    EXPECT_EQ(setting_changed(c.before, c.after, "k"), c.changed);
  }
}

TEST(ApplySettings, UserSetGrowsInByteOrderWithoutRepeats) {
  // Keys of the patch not already listed are appended in the object's sorted byte order, so "Zeta"
  // comes before "mic". A stored value that is not an array starts a fresh list, and an empty
  // patch leaves the list as it was.
  EXPECT_EQ(extend_user_set(json::array({"fps"}), {{"mic", true}, {"fps", 60}, {"Zeta", 1}}),
            json::array({"fps", "Zeta", "mic"}));
  EXPECT_EQ(extend_user_set("not a list", {{"fps", 60}}), json::array({"fps"}));
  EXPECT_EQ(extend_user_set(json::array({"a"}), json::object()), json::array({"a"}));
}

TEST(ApplySettings, SaveFoldersThatWouldOpenEveryFileAreRefused) {
  test::TempDir dir;
  const fs::path home = dir / "home" / "ana";
  fs::create_directories(home / "Videos");
  // The symlink lets one case reach the home folder through another name, and ".." does the same,
  // so the refusal must hold after the path is resolved.
  fs::create_symlink(home, dir / "link-to-home");
  struct Case {
    std::string folder;
    bool refused;
  };
  // Refused: the root, home written in any spelling, anything above home, and relative paths.
  // Allowed: folders below home even if they don't exist yet, a sibling that only shares home's
  // prefix, and the empty string.
  const Case cases[] = {
      {"/", true},
      {"//", true},
      {home.string(), true},
      {home.string() + "/", true},
      {home.string() + "/Videos/..", true},
      {(dir / "link-to-home").string(), true},
      {(dir / "home").string(), true},  // above the home folder
      {(home / "Videos").string(), false},
      {(home / "Videos" / "Vorlek").string(), false},  // not made yet
      {home.string() + "-old", false},
      {"", false},  // empty: the default folder
      {"clips", true},  // relative
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    auto err = unsafe_save_dir_error(c.folder, home);
    EXPECT_EQ(err.has_value(), c.refused);
    if (err) {
      // Every refusal carries the same user-facing message, checked by a fragment of it.
      EXPECT_NE(err->find("Kies een"), std::string::npos);
    }
  }
}

// "settings:set" keeps every later cloud request (and the token with it)
// off the network in clear: an address that is not https, except plain http
// to this machine, stores nothing of the patch.
TEST(ApplySettings, ServerAddressesThatWouldGoOutInClearAreRefused) {
  test::DataHome home;
  AppCtx ctx;
  ctx.store = load_settings_from(home.data() / "settings.json");
  ChannelTable table;
  register_settings_channels(table);
  struct Case {
    json value;
    bool stored;
  };
  const Case cases[] = {
      {"https://clips.example", true},
      {"https://clips.example:8443/", true},
      {"http://127.0.0.1:8080", true},
      {"http://localhost:3000", true},
      {"http://[::1]:3000", true},
      {"", true},       // the built-in address
      {nullptr, true},  // the same
      {"http://clips.example", false},
      {"HTTP://clips.example", false},
      {"http://127.0.0.1.clips.example", false},
      {"ws://clips.example", false},
      {"javascript:alert(1)", false},
      {"clips.example", false},
      {5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    // Both keys are reset before each case, so a value stored by an earlier case can't pass as
    // this one's result.
    ctx.store->set("serverUrl", "https://start.example");
    ctx.store->set("clipSound", true);
    Result<json> answer = dispatch_ipc_call(ctx, table, "settings:set",
                                            json::array({{{"serverUrl", c.value}, {"clipSound", false}}}));
    EXPECT_EQ(answer.ok(), c.stored);
    if (c.stored) {
      EXPECT_EQ(ctx.store->get("serverUrl"), c.value);
      continue;
    }
    EXPECT_EQ(answer.error(), "Het serveradres moet met https:// beginnen (http:// kan alleen naar deze computer).");
    EXPECT_EQ(ctx.store->get_string("serverUrl"), "https://start.example");
    EXPECT_TRUE(ctx.store->get_bool("clipSound"));
  }
}

// A shortcut that another program holds: the patch is stored and every
// later step still runs (here the autostart entry); the answer is the
// settings, and the problem is its own warning toast.
TEST(ApplySettings, AHeldShortcutIsAWarningAfterEveryStep) {
  test::DataHome home;
  test::ScopedEnv config("XDG_CONFIG_HOME", (home.root() / "config").string());
  AppCtx ctx;
  ctx.store = load_settings_from(home.data() / "settings.json");
  ctx.store->set("autoStart", false);
  int registered = 0;
  // The fake registrar returns an error text, which the code under test must turn into a warning
  // toast instead of a failed answer.
  ctx.actions.register_hotkeys = [&]() -> std::optional<std::string> {
    ++registered;
    return std::string("F7 is al in gebruik door een ander programma");
  };
  std::vector<json> toasts;
  std::mutex mu;
  set_event_sink([&](EventTarget, const std::string& name, const json& payload) {
    std::lock_guard<std::mutex> g(mu);
    if (name == "toast") toasts.push_back(payload);
  });
  Result<json> answer = apply_settings(ctx, {{"hotkeyClip", "F7"}, {"autoStart", true}, {"token", "stolen"}});
  // The sink is cleared before the asserts, so no later event can reach the lambda's captured
  // locals after this test's frame is gone.
  set_event_sink(nullptr);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ((*answer)["hotkeyClip"], "F7");
  EXPECT_EQ(registered, 1);
  // token in the patch is not stored, and it is also missing from userSet below, which lists only
  // the stored keys in sorted order.
  EXPECT_EQ(ctx.store->get_string("token"), "");
  EXPECT_EQ(ctx.store->get("userSet"), json::array({"autoStart", "hotkeyClip"}));
  EXPECT_TRUE(fs::exists(home.root() / "config" / "autostart" / "vorlek.desktop"));
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_EQ(toasts[0]["kind"], "warn");
  EXPECT_EQ(toasts[0]["sub"], "F7 is al in gebruik door een ander programma");

  // An unsafe save folder stores nothing of the patch.
  Result<json> refused = apply_settings(ctx, {{"saveDir", "/"}, {"hotkeyClip", "F6"}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(ctx.store->get_string("hotkeyClip"), "F7");
  // The count staying at 1 shows the refused patch never reached hotkey registration.
  EXPECT_EQ(registered, 1);
}

TEST(Tray, MenuTooltipAndEnabledEntriesFollowTheRecorder) {
  test::DataHome home;
  auto store = load_settings_from(home.data() / "settings.json");
  store->set("hotkeyClip", "F8");
  store->set("hotkeyScreenshot", "");
  store->set("hotkeyRecord", "F10");
  struct Case {
    json status;
    std::string tooltip;
    bool clip_enabled;
    std::string rec_text;
    std::string buffer_text;
  };
  // off and starting give the same tooltip and a disabled clip entry. A game shows only when it is
  // a string, a non-boolean recording such as "yes" counts as not recording, and a fractional
  // clipSeconds prints as 12.5s.
  const Case cases[] = {
      {{{"state", "off"}, {"recording", false}, {"clipSeconds", 30}, {"game", nullptr}},
       "Vorlek \xE2\x80\x94 Buffer uit", false, "Opname starten (F10)", "Replay-buffer aanzetten"},
      {{{"state", "starting"}, {"recording", false}, {"clipSeconds", 30}},
       "Vorlek \xE2\x80\x94 Buffer uit", false, "Opname starten (F10)", "Replay-buffer aanzetten"},
      {{{"state", "buffering"}, {"recording", false}, {"clipSeconds", 30}, {"game", "CS2"}},
       "Vorlek \xE2\x80\x94 Buffer actief (30s) \xC2\xB7 CS2", true, "Opname starten (F10)", "Replay-buffer uitzetten"},
      {{{"state", "buffering"}, {"recording", true}, {"clipSeconds", 30}, {"game", "Dota 2"}},
       "Vorlek \xE2\x80\x94 Opname loopt \xC2\xB7 Dota 2", true, "Opname stoppen", "Replay-buffer uitzetten"},
      {{{"state", "buffering"}, {"recording", "yes"}, {"clipSeconds", 12.5}},
       "Vorlek \xE2\x80\x94 Buffer actief (12.5s)", true, "Opname starten (F10)", "Replay-buffer uitzetten"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status.dump());
    TrayState s = tray_state_from(c.status, *store);
    EXPECT_EQ(s.tooltip, c.tooltip);
    auto entries = tray_menu_entries(s);
    ASSERT_EQ(entries.size(), 11u);
    std::vector<std::string> ids, labels;
    for (const auto& e : entries) {
      // Separators are recorded as "-", so one vector checks both the order and where the
      // separators fall.
      ids.push_back(e.separator ? "-" : e.id);
      labels.push_back(e.label);
      // Only the clip entry's enabled flag depends on the status; every other entry must be
      // enabled in every case.
      if (e.id != "clip") {
        EXPECT_TRUE(e.enabled) << e.id;
      }
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"open", "-", "clip", "shot", "rec", "-", "buffer", "dir", "upd", "-",
                                             "quit"}));
    EXPECT_EQ(labels[0], "Vorlek openen");
    EXPECT_EQ(labels[2], "Clip opslaan (F8)");
    EXPECT_EQ(entries[2].enabled, c.clip_enabled);
    EXPECT_EQ(labels[3], "Screenshot ()");  // an empty shortcut leaves the brackets empty
    EXPECT_EQ(labels[4], c.rec_text);
    EXPECT_EQ(labels[6], c.buffer_text);
    EXPECT_EQ(labels[7], "Clipmap openen");
    EXPECT_EQ(labels[8], "Naar updates zoeken");
    EXPECT_EQ(labels[10], "Afsluiten");
  }
}

TEST(Quit, InstallerAttemptsCountPerVersion) {
  struct Case {
    json stored;
    std::string version;
    json expected;
  };
  // The same version increments the count, and a new version restarts at 1. A count that is a
  // string, negative or fractional also restarts at 1: the stored "1" gives 1, not 2. So does a
  // stored value that is not an object.
  const Case cases[] = {
      {nullptr, "2.4.0", {{"version", "2.4.0"}, {"count", 1}}},
      {{{"version", "2.4.0"}, {"count", 1}}, "2.4.0", {{"version", "2.4.0"}, {"count", 2}}},
      {{{"version", "2.4.0"}, {"count", 2}}, "2.5.0", {{"version", "2.5.0"}, {"count", 1}}},
      {{{"version", "2.4.0"}, {"count", "1"}}, "2.4.0", {{"version", "2.4.0"}, {"count", 1}}},
      {{{"version", "2.4.0"}, {"count", -3}}, "2.4.0", {{"version", "2.4.0"}, {"count", 1}}},
      {{{"version", "2.4.0"}, {"count", 1.5}}, "2.4.0", {{"version", "2.4.0"}, {"count", 1}}},
      {"2.4.0", "2.4.0", {{"version", "2.4.0"}, {"count", 1}}},
      {{{"version", ""}, {"count", 0}}, "", {{"version", ""}, {"count", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.dump());
    EXPECT_EQ(next_update_tries(c.stored, c.version), c.expected);
  }
  EXPECT_EQ(installer_command("/tmp/vorlek-update/Vorlek-Setup-2.4.0"),
            (std::vector<std::string>{"/tmp/vorlek-update/Vorlek-Setup-2.4.0", "/S", "/R", "/ARGS", "--updated"}));
}

TEST(Background, HotkeyWatchdogExpectsTheConfiguredShortcuts) {
  test::DataHome home;
  auto store = load_settings_from(home.data() / "settings.json");
  struct Case {
    const char *clip, *shot, *rec;
    bool hold;
    std::size_t expected;
  };
  // Only non-empty main shortcuts count. With clipHold the clip key drops out of the count, so
  // F8/F7/F6 with hold gives 2, and F8 with hold and two empty keys gives 0.
  const Case cases[] = {
      {"F8", "F7", "F6", false, 3},
      {"F8", "F7", "F6", true, 2},  // with hold-to-clip the poller watches the clip key
      {"", "F7", "F6", false, 2},
      {"F8", "", "", true, 0},
  };
  for (const auto& c : cases) {
    store->update({{"hotkeyClip", c.clip}, {"hotkeyScreenshot", c.shot}, {"hotkeyRecord", c.rec}, {"clipHold", c.hold}});
    EXPECT_EQ(configured_hotkey_count(*store), c.expected) << c.clip << c.shot << c.rec << c.hold;
  }
  // A round registers again only while fewer main shortcuts are registered
  // than configured.
  store->update({{"hotkeyClip", "F8"}, {"hotkeyScreenshot", "F7"}, {"hotkeyRecord", ""}, {"clipHold", false}});
  // With F8 and F7 configured, 0 or 1 registered triggers exactly one registration call; 2 or 4
  // registered triggers none.
  for (const auto& [registered, again] : {std::pair<std::size_t, bool>{0, true}, {1, true}, {2, false}, {4, false}}) {
    int calls = 0;
    AreaActions act;
    act.registered_hotkey_count = [n = registered] { return n; };
    act.register_hotkeys = [&] {
      ++calls;
      return std::optional<std::string>();
    };
    EXPECT_EQ(register_lost_hotkeys(act, *store), again) << registered;
    EXPECT_EQ(calls, again ? 1 : 0) << registered;
  }
}

TEST(Background, RemoteSyncRounds) {
  auto round = [](unsigned long long n, bool known) {
    RemoteSyncRound r = remote_sync_round(n, known);
    return std::make_pair(r.fetch_me, r.fetch_app_config);
  };
  // At round 0 both fetches happen, at 20 only the profile, at 30 only the app config, at 60 both
  // again, and at 1 neither.
  EXPECT_EQ(round(0, true), std::make_pair(true, true));
  EXPECT_EQ(round(1, true), std::make_pair(false, false));
  EXPECT_EQ(round(20, true), std::make_pair(true, false));
  EXPECT_EQ(round(30, true), std::make_pair(false, true));
  EXPECT_EQ(round(60, true), std::make_pair(true, true));
  EXPECT_EQ(round(7, false), std::make_pair(false, true));  // every round until Discord has an id
}

TEST(UpdateHooks, RestartWaitsForGameAndRecordingAndStandsDownWhenQuitting) {
  struct Round {
    bool ready, quitting, recording, game;
  };
  struct Case {
    const char* name;
    std::vector<Round> rounds;
    int sleeps;
    bool quit;
  };
  const Case cases[] = {
      {"nothing in the way", {{true, false, false, false}}, 1, true},
      {"a game, then none",
       {{true, false, false, true}, {true, false, false, true}, {true, false, false, false}},
       3,
       true},
      {"a long recording, then none", {{true, false, true, false}, {true, false, false, false}}, 2, true},
      {"the user quit meanwhile", {{true, false, false, true}, {true, true, false, false}}, 2, false},
      {"no longer ready", {{true, false, true, false}, {false, false, false, false}}, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t i = 0;
    int sleeps = 0, announced = 0, quits = 0;
    UpdateRestartWorld w;
    // The fake sleep moves to the next round: the n-th sleep selects round n-1. The round count
    // therefore caps how many sleeps a case may take, and every wait must be 20 s.
    w.sleep = [&](std::chrono::milliseconds d) {
      EXPECT_EQ(d, 20s);
      i = static_cast<std::size_t>(sleeps++);
      ASSERT_LT(i, c.rounds.size());
    };
    w.update_ready = [&] { return c.rounds[i].ready; };
    w.quitting = [&] { return c.rounds[i].quitting; };
    w.long_recording = [&] { return c.rounds[i].recording; };
    w.game_running = [&] { return c.rounds[i].game; };
    w.announce = [&] { ++announced; };
    w.quit = [&] { ++quits; };
    announce_update_restart(w);
    EXPECT_EQ(sleeps, c.sleeps);
    EXPECT_EQ(quits, c.quit ? 1 : 0);
    // Announcing must happen exactly when quitting happens, so a stand-down announces nothing.
    EXPECT_EQ(announced, quits);
  }
}

struct BufferFixture : test::RecorderFixture {
  // The fake encoder process only stays alive, giving the recorder a running child without real
  // capture.
  test::FakeFfmpeg ff{"exec sleep 30"};
  BufferFixture() {
    reset_encoder_cache_for_tests();
    // The encoder cache is cleared and pre-filled with libx264 before each case, then cleared
    // again after the recorder stops, so cases don't share a probed encoder list.
    test::write_file(encoder_cache_path(), R"({"encoders":["libx264"],"version":"2.3.2"})");
  }
  ~BufferFixture() {
    stop_recorder(*rec);
    reset_encoder_cache_for_tests();
  }
};

TEST(DiscordWatch, RestartsOnlyWhenDiscordHasItsOwnTrackOnARunningBuffer) {
  struct Case {
    bool per_app;
    const char* discord_audio;
    bool buffering;
    bool long_recording;
    bool restart;
  };
  // The first case meets every condition. Each later case flips exactly one of them (track mode
  // mixed or off, no per-app audio, buffer off, a long recording running), and any single flip
  // suppresses the restart.
  const Case cases[] = {
      {true, "separate", true, false, true},
      {true, "mixed", true, false, false},
      {true, "off", true, false, false},
      {false, "separate", true, false, false},
      {true, "separate", false, false, false},
      {true, "separate", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.discord_audio) + (c.per_app ? " per-app" : "") + (c.buffering ? " buffering" : "") +
                 (c.long_recording ? " recording" : ""));
    test::RecorderFixture f;
    f.store->set("discordAudio", c.discord_audio);
    {
      // The state fields are written under state_mu, the same lock the recorder's own code uses to
      // guard them.
      std::lock_guard<std::mutex> g(f.rec->state_mu);
      f.rec->state.per_app_audio = c.per_app;
      f.rec->state.state = c.buffering ? "buffering" : "off";
      if (c.long_recording) f.rec->state.long_recording = std::make_shared<LongRecording>();
    }
    EXPECT_EQ(discord_change_needs_restart(*f.rec, *f.store), c.restart);
  }
}

// The buffer failed and asked for a restart 1.5 s later; what the user did
// in between wins.
TEST(RecordMode, RestartAfterAFailureDoesNotUndoTheUser) {
  struct Case {
    const char* name;
    const char* mode_before;
    std::function<void(BufferFixture&)> meanwhile;
    const char* after;
  };
  const Case cases[] = {
      {"nothing happened", "always", [](BufferFixture&) {}, "buffering"},
      {"the user stopped the buffer", "always", [](BufferFixture& f) { stop_recorder(*f.rec); }, "off"},
      {"the user switched to manual", "always", [](BufferFixture& f) { f.store->set("recordMode", "manual"); }, "off"},
      {"manual all along (the user's own buffer failed)", "manual", [](BufferFixture&) {}, "buffering"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BufferFixture f;
    f.store->set("recordMode", c.mode_before);
    {
      std::lock_guard<std::mutex> g(f.rec->state_mu);
      f.rec->state.state = "starting";  // left so by the handled failure
    }
    // The check is taken before the meanwhile step, so anything the user does afterwards shows up
    // as a difference when the restart is decided.
    RestartCheck check = restart_check_since(*f.rec, *f.store);
    c.meanwhile(f);
    // Stopping the buffer or switching from always to manual both leave it off. A buffer that was
    // started manually restarts, because its mode never changed.
    sync_buffer_to_record_mode(*f.rec, [] { return false; }, check);
    EXPECT_EQ(recorder_state_name(*f.rec), c.after);
  }
}

}  // namespace
}  // namespace vorlek
