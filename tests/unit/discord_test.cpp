// Discord presence without a socket: what the program shows (the content
// table), how an activity becomes Discord's SET_ACTIVITY command and a frame,
// the status line's sentences, and the user name in the profile address.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/sys.h"
#include "online/discord.h"
#include "online/discord_presence.h"

namespace vorlek {
namespace {

// Image and button addresses are built on this base, as "/assets/…" and "/u/…".
constexpr const char* kServer = "https://vorlek.app";

// Only the server and start time are set; every other input keeps its default.
PresenceInputs base_inputs() {
  PresenceInputs in;
  in.server = kServer;
  in.program_start_ms = 1'700'000'000'000;
  return in;
}

// Recording outranks a fresh clip and a fresh clip outranks buffering; the count shows only while
// something runs or a clip was just made, with "clip" for one and "clips" otherwise; a status that
// is no object reads like idle, and the badge image appears exactly when its hover text does.
TEST(DiscordPresenceContent, SecondLineBadgeAndCountFollowTheRecorderAndTheLastClip) {
  const json buffering = {{"state", "buffering"}, {"recording", false}};
  const json recording = {{"state", "buffering"}, {"recording", true}};
  const json idle = {{"state", "idle"}, {"recording", false}};
  struct Case {
    const char* name;
    json status;
    bool just_clipped;
    std::uint32_t clips;
    std::string state;
    std::optional<std::string> small_text;
  };
  const std::vector<Case> cases = {
      {"buffer, no clip yet", buffering, false, 0, "Klaar om te clippen", std::nullopt},
      {"buffer, one clip", buffering, false, 1, "Klaar om te clippen · 1 clip", std::nullopt},
      {"buffer, three clips", buffering, false, 3, "Klaar om te clippen · 3 clips", std::nullopt},
      {"recording wins over a fresh clip", recording, true, 2, "🔴 Neemt op · 2 clips", "Neemt op"},
      {"fresh first clip", buffering, true, 1, "🎬 Net een clip gemaakt · 1 clip", "Net geclipt"},
      {"fresh clip, buffer stopped", idle, true, 1, "🎬 Net een clip gemaakt · 1 clip", "Net geclipt"},
      {"nothing runs: no count", idle, false, 4, "Clips bekijken", std::nullopt},
      {"status not an object", json("buffering"), false, 1, "Clips bekijken", std::nullopt},
  };
  for (const auto& c : cases) {
    PresenceInputs in = base_inputs();
    in.recorder_status = c.status;
    in.just_clipped = c.just_clipped;
    in.clips_saved = c.clips;
    const PresenceActivity a = presence_activity(in);
    EXPECT_EQ(a.state, c.state) << c.name;
    EXPECT_EQ(a.small_text, c.small_text) << c.name;
    EXPECT_EQ(a.small_image.has_value(), c.small_text.has_value()) << c.name;
    if (a.small_image) {
      EXPECT_EQ(*a.small_image, "https://vorlek.app/assets/rec.png") << c.name;
    }
  }
}

TEST(DiscordPresenceContent, GameCounterImagesAndButtons) {
  PresenceInputs in = base_inputs();
  PresenceActivity a = presence_activity(in);
  EXPECT_EQ(a.details, "Vorlek");
  EXPECT_EQ(a.start_ms, in.program_start_ms);
  EXPECT_EQ(a.large_image, "https://vorlek.app/assets/discord.png");
  EXPECT_EQ(a.large_text, "Vorlek · vorlek.app");
  ASSERT_EQ(a.buttons, (std::vector<PresenceButton>{{"Download Vorlek", kServer}}));

  in.game = "Counter-Strike 2";
  in.game_since_ms = 1'700'000'123'000;
  in.user = {{"username", "de jan/+.."}};
  // The large override is used as given, leading space included, while a blank small override is
  // ignored.
  in.remote = {{"discord_rpc_large", " https://cdn.example/big.png"}, {"discord_rpc_small", "   "}};
  in.recorder_status = {{"recording", true}};
  a = presence_activity(in);
  EXPECT_EQ(a.details, "Counter-Strike 2");
  EXPECT_EQ(a.start_ms, 1'700'000'123'000u);
  EXPECT_EQ(a.large_image, " https://cdn.example/big.png");  // used as it is
  EXPECT_EQ(a.small_image, "https://vorlek.app/assets/rec.png");  // blank override ignored
  // The name is one path segment: a space is %20 (a "+" would stay a plus in a path).
  ASSERT_EQ(a.buttons, (std::vector<PresenceButton>{{"Bekijk mijn clips", "https://vorlek.app/u/de%20jan%2F%2B.."},
                                                    {"Download Vorlek", kServer}}));

  // A game without a recorded start counts from the program's start; a user
  // without a text name gets no profile button.
  in.game_since_ms.reset();
  // A numeric user name gives no profile button, and with no game start the timer counts from the
  // program's start.
  in.user = {{"username", 42}};
  a = presence_activity(in);
  EXPECT_EQ(a.start_ms, in.program_start_ms);
  EXPECT_EQ(a.buttons.size(), 1u);
}

// Unreserved characters stay; "." and ".." are fully encoded so a name cannot act as a dot
// segment, "..x" stays as it is, and non-ASCII is encoded per UTF-8 byte in upper-case hex.
TEST(DiscordPresenceContent, PathSegmentEncoding) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Mason", "Mason"},        {"a b", "a%20b"},   {"a+b", "a%2Bb"},      {"x/y?z#", "x%2Fy%3Fz%23"},
      {"é", "%C3%A9"},           {"..", "%2E%2E"},   {".", "%2E"},          {"a.b-c_d~e", "a.b-c_d~e"},
      {"..x", "..x"},            {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(percent_encode_path_segment(in), out) << in;
}

// The start is cut to whole seconds, 1700000000999 ms giving 1700000000; the nonce is the time
// value in decimal followed by the suffix; keys appear in alphabetical order.
TEST(DiscordFrames, ActivityBecomesDiscordsCommandByteForByte) {
  PresenceActivity a;
  a.details = "Vorlek";
  a.state = "Klaar om te clippen · 1 clip";
  a.large_image = "https://vorlek.app/assets/discord.png";
  a.large_text = "Vorlek · vorlek.app";
  a.buttons = {{"Download Vorlek", "https://vorlek.app"}};
  a.start_ms = 1'700'000'000'999;
  const json payload = discord_activity_payload(a, 4242, 1700000000123, "0a1b2c");
  EXPECT_EQ(payload.dump(),
            R"({"args":{"activity":{"assets":{"large_image":"https://vorlek.app/assets/discord.png",)"
            R"("large_text":"Vorlek · vorlek.app"},"buttons":[{"label":"Download Vorlek","url":"https://vorlek.app"}],)"
            R"("details":"Vorlek","instance":false,"state":"Klaar om te clippen · 1 clip",)"
            R"("timestamps":{"start":1700000000}},"pid":4242},"cmd":"SET_ACTIVITY","nonce":"17000000001230a1b2c"})");
  // With no activity the payload carries null, which clears the presence.
  EXPECT_EQ(discord_activity_payload(std::nullopt, 7, 5, "abcdef").dump(),
            R"({"args":{"activity":null,"pid":7},"cmd":"SET_ACTIVITY","nonce":"5abcdef"})");

  // The expected fifteen bytes end in the seven-byte JSON text.
  const std::string frame = encode_discord_frame(DiscordOp::pong, json{{"x", 1}});
  EXPECT_EQ(frame, std::string("\x04\x00\x00\x00\x07\x00\x00\x00{\"x\":1}", 15));
}

// Details are cut to 128 characters and state to 128 code points, so 127 'x' plus two emoji keep
// one whole emoji; at most two buttons stay, labels are cut to 32, a 999 ms start still gives
// start 0, and small text without an image is dropped.
TEST(DiscordFrames, CutsLimitsAndOptionalParts) {
  const std::string long_details(200, 'd');
  const std::string emoji_line = std::string(127, 'x') + "🎬🎬";  // a cut never splits the emoji
  PresenceActivity a;
  a.details = long_details;
  a.state = emoji_line;
  a.buttons = {{std::string(40, 'L'), "u1"}, {"b", "u2"}, {"c", "u3"}};
  a.small_text = "alleen tekst";
  a.start_ms = 999;
  json act = discord_activity_payload(a, 1, 1, "000000")["args"]["activity"];
  EXPECT_EQ(act["details"], std::string(128, 'd'));
  EXPECT_EQ(act["state"], std::string(127, 'x') + "🎬");
  ASSERT_EQ(act["buttons"].size(), 2u);
  EXPECT_EQ(act["buttons"][0]["label"], std::string(32, 'L'));
  EXPECT_EQ(act["timestamps"], json({{"start", 0}}));
  EXPECT_FALSE(act["assets"].contains("small_text"));  // no badge, no hover text
  EXPECT_FALSE(act["assets"].contains("small_image"));

  // A start of 0 drops the timestamps, no buttons drops the key, and an image without text gets
  // empty text.
  a.start_ms = 0;
  a.buttons.clear();
  a.small_image = "https://x/rec.png";
  a.small_text.reset();
  act = discord_activity_payload(a, 1, 1, "000000")["args"]["activity"];
  EXPECT_FALSE(act.contains("timestamps"));
  EXPECT_FALSE(act.contains("buttons"));
  EXPECT_EQ(act["assets"]["small_text"], "");

  // The reduced form swaps the large image for "logo" and drops the buttons and the small badge,
  // keeping details, state, large text and start.
  const PresenceActivity r = reduced_activity(PresenceActivity{"d", "s", "img", "t", {{"l", "u"}}, "si", "st", 5});
  EXPECT_EQ(r, (PresenceActivity{"d", "s", "logo", "t", {}, std::nullopt, std::nullopt, 5}));
}

// Only "verbonden" reports ok; "fout:" appends whatever follows it, and any other word, the empty
// word or a different case gets "Starten…", with state echoing the word given.
TEST(DiscordStatus, EachWordHasItsSentence) {
  const std::vector<std::tuple<std::string, bool, std::string>> cases = {
      {"uit", false, "Staat uit."},
      {"geen-id", false, "Geen Discord-app ingesteld op de server (Admin → Website → Discord Application ID)."},
      {"geen-discord", false,
       "Discord-app op je pc niet gevonden. Open Discord (de app, niet in de browser) en wacht een paar seconden."},
      {"verbinden", false, "Bezig met verbinden met Discord…"},
      {"verbonden", true,
       "Verbonden met Discord. Zie je niks? Zet in Discord bij Instellingen → Activiteitsprivacy \"Activiteitsstatus "
       "delen\" aan."},
      {"fout:Invalid asset", false, "Discord weigert de status: Invalid asset"},
      {"fout:", false, "Discord weigert de status: "},
      {"start", false, "Starten…"},
      {"", false, "Starten…"},
      {"Verbonden", false, "Starten…"},
  };
  for (const auto& [word, ok, text] : cases) {
    EXPECT_EQ(discord_status_answer(word), json({{"ok", ok}, {"state", word}, {"text", text}})) << word;
  }
}

}  // namespace
}  // namespace vorlek
