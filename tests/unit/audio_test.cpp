// Which audio sources a buffer start records, and how the helper's listings
// become the pages' lists.
#include "recorder/audio.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log.h"
#include "support/test_util.h"

namespace vorlek {

// gtest calls PrintTo to show AudioSource values in failure messages. It sits in namespace vorlek,
// outside the anonymous namespace, so that argument-dependent lookup finds it next to AudioSource.
void PrintTo(const AudioSource& s, std::ostream* os) {
  *os << s.key << "/" << s.label << json(s.helper_args).dump();
}

namespace {

// Builds the audio settings with their defaults. update replaces whole top-level keys, so a patch
// value of null or of the wrong type overrides the default rather than removing it. A patch that
// is not an object leaves the defaults unchanged.
json defaults_with(const json& patch) {
  json s = {{"systemAudio", true}, {"audioSource", "game"}, {"discordAudio", "separate"}, {"mic", false},
            {"micDeviceId", "default"}, {"extraApps", json::array()}};
  if (patch.is_object()) s.update(patch);
  return s;
}

TEST(AudioCaptureArgs, SourcesFromTheSettings) {
  // The only listed microphone. Its id "studio" is what lets the "a listed microphone" case keep
  // its choice.
  const json mics = json::parse(R"([{"id":"studio","name":"Studio","default":true}])");
  struct Case {
    std::string what;
    json patch;
    std::optional<std::string> game;
    bool per_app;
    std::vector<AudioSource> want;
  };
  // With discordAudio "separate", Discord gets a track of its own that includes its process. The
  // system track then excludes discord.exe. With "mix" the system track is a plain --system and
  // there is no Discord track.
  const AudioSource discord{"discord", "Discord", {"--include", "discord.exe"}};
  const AudioSource system_excl{"system", "Systeem", {"--exclude", "discord.exe"}};
  // Per the cases: a non-text discordAudio or a null one acts as "separate". Null systemAudio
  // counts as off, and text counts as on. Extra apps drop non-texts and names that match Discord
  // or the game with or without .exe, ignoring case. "a.EXE.exe" is labelled "a" and "b.exe.EXE"
  // is labelled "b.exe". Without per-app capture there is one loopback track and extraApps is
  // ignored. A non-text micDeviceId becomes "default".
  const std::vector<Case> cases = {
      {"defaults with a game", json::object(), "game", true, {{"game", "Game", {"--include", "game"}}, discord}},
      {"defaults without a game", json::object(), std::nullopt, true, {system_excl, discord}},
      {"audioSource system with a game", {{"audioSource", "system"}}, "game", true, {system_excl, discord}},
      {"discord mixed in", {{"discordAudio", "mix"}}, std::nullopt, true, {{"system", "Systeem", {"--system"}}}},
      {"discord off", {{"discordAudio", "off"}}, std::nullopt, true, {system_excl}},
      {"discordAudio not a text", {{"discordAudio", 3}}, std::nullopt, true, {system_excl, discord}},
      {"discordAudio absent", {{"discordAudio", nullptr}}, std::nullopt, true, {system_excl, discord}},
      {"system sound off", {{"systemAudio", false}}, "game", true, {discord}},
      {"systemAudio null is off", {{"systemAudio", nullptr}}, "game", true, {discord}},
      {"systemAudio a text is on", {{"systemAudio", "ja"}, {"discordAudio", "off"}}, std::nullopt, true,
       {system_excl}},
      {"extra apps",
       {{"extraApps", {"Discord.exe", "OBS64.EXE", "game.exe", 7, "discord"}}},
       "game",
       true,
       {{"game", "Game", {"--include", "game"}}, discord, {"app:OBS64.EXE", "OBS64", {"--include", "OBS64.EXE"}}}},
      {"extra app labels", {{"extraApps", {"a.EXE.exe", "b.exe.EXE", "c"}}, {"discordAudio", "off"}}, std::nullopt, true,
       {system_excl, {"app:a.EXE.exe", "a", {"--include", "a.EXE.exe"}},
        {"app:b.exe.EXE", "b.exe", {"--include", "b.exe.EXE"}}, {"app:c", "c", {"--include", "c"}}}},
      {"no per-app capture", {{"extraApps", {"x"}}, {"mic", true}}, "game", false,
       {{"all", "Geluid", {"--loopback"}}, {"mic", "Microfoon", {"--mic", "default"}}}},
      {"no per-app capture, no system sound", {{"systemAudio", false}}, "game", false, {}},
      {"a listed microphone", {{"mic", true}, {"micDeviceId", "studio"}, {"discordAudio", "off"}}, std::nullopt,
       true, {system_excl, {"mic", "Microfoon", {"--mic", "studio"}}}},
      {"micDeviceId not a text", {{"mic", true}, {"micDeviceId", 5}, {"systemAudio", false}, {"discordAudio", "off"}},
       std::nullopt, true, {{"mic", "Microfoon", {"--mic", "default"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int asked = 0;
    // The last argument lists the microphones. Counting its calls checks that one
    // audio_capture_args call asks for the listing at most once.
    auto got = audio_capture_args(defaults_with(c.patch), c.game, c.per_app, [&] {
      ++asked;
      return mics;
    });
    EXPECT_EQ(got, c.want);
    EXPECT_LE(asked, 1);
  }
}

TEST(AudioCaptureArgs, AMicrophoneThatIsGoneFallsBackToTheDefault) {
  // The fallback message is written to the log at log_path() under this DataHome, and the test
  // reads it back from there.
  test::DataHome home;
  // Both ids miss. The listing's own entry with an empty id does not count as a match for "", so
  // that id too falls back to "default".
  for (const std::string id : {"", "usb-headset"}) {
    SCOPED_TRACE(id);
    auto got = audio_capture_args(
        defaults_with({{"mic", true}, {"micDeviceId", id}, {"systemAudio", false}, {"discordAudio", "off"}}),
        std::nullopt, true,
        [] { return json::parse(R"([{"id":"","name":"x","default":false},{"id":"studio"}])"); });
    EXPECT_EQ(got, (std::vector<AudioSource>{{"mic", "Microfoon", {"--mic", "default"}}}));
    // The logged message names the id that was asked for.
    EXPECT_NE(test::read_file(log_path()).find("Microfoon " + id + " niet gevonden, standaardmicrofoon gebruikt"),
              std::string::npos);
  }
}

TEST(AudioListings, AppsAreMergedFilteredAndSorted) {
  // One JSON value per line. Text that is not JSON, and JSON that is not an object, such as the
  // closing array, add no app.
  const std::string listing =
      "{\"pid\":10,\"name\":\"game.exe\",\"active\":false}\n"
      "not json\n"
      "{\"pid\":11,\"name\":\"game.exe\",\"active\":true}\n"
      "{\"pid\":12,\"name\":\"svchost.exe\",\"active\":true}\n"
      "{\"pid\":13,\"name\":\"AudioDG.exe\",\"active\":true}\n"
      "{\"pid\":14,\"name\":\"vorlek\",\"active\":true}\n"
      "{\"pid\":15,\"name\":\"\",\"active\":true}\n"
      "{\"pid\":16,\"active\":true}\n"
      "{\"pid\":17,\"name\":\"Zoom\",\"active\":\"yes\"}\n"
      "{\"pid\":18,\"name\":\"spotify\",\"active\":true}\n"
      "{\"pid\":19,\"name\":\"Bar\",\"active\":false}\n"
      "[1,2]\n";
  // Entries with the same name merge, and the merged entry is active if any of them is (pid 10
  // false plus pid 11 true gives true). svchost.exe, AudioDG.exe and vorlek are left out, as are
  // empty or missing names. A non-boolean active counts as false. Active apps come first, then the
  // list follows name order.
  EXPECT_EQ(audio_apps_from_listing(listing), json::parse(R"([
      {"name":"game.exe","active":true},{"name":"spotify","active":true},
      {"name":"Bar","active":false},{"name":"Zoom","active":false}])"));
  // An empty listing gives an empty array, not null.
  EXPECT_EQ(audio_apps_from_listing(""), json::array());
}

TEST(AudioListings, MicrophonesKeepTheHelpersOrderAndFillGapsWithNull) {
  // Unlike the app listing, the microphone listing keeps a JSON line that is not an object.
  const std::string listing =
      "{\"id\":\"b\",\"name\":\"Beta\",\"default\":false}\n"
      "garbage\n"
      "{\"id\":\"a\",\"name\":\"Alfa\",\"default\":true,\"extra\":1}\n"
      "{\"name\":\"no id\"}\n"
      "42";
  // The helper's order is kept and extra keys are dropped. Missing fields become null. The bare 42
  // becomes an all-null entry, while "garbage", which is not JSON, is skipped.
  EXPECT_EQ(microphones_from_listing(listing), json::parse(R"([
      {"id":"b","name":"Beta","default":false},
      {"id":"a","name":"Alfa","default":true},
      {"id":null,"name":"no id","default":null},
      {"id":null,"name":null,"default":null}])"));
}

}  // namespace
}  // namespace vorlek
