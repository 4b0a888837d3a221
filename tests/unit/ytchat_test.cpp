// The YouTube chat reader: references to video ids and handles, the pages and
// poll replies of the shared fixtures, and the reader's loop against a
// scripted site (no network, no clock: its waits are recorded).
#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "online/ytchat.h"
#include "support/game_posts.h"

namespace vorlek::test {
namespace {

// Each case expects exactly one of a video id or a handle. An 11-byte id is accepted after "v=",
// after "youtu.be/", after "/live/" or on its own once the spaces are trimmed. Any other reference
// is taken as a handle, with "@" put in front when it is missing.
TEST(YtChatReference, VideoIdsAndHandles) {
  struct Case {
    const char* reference;
    const char* video_id;
    const char* handle;
  };
  // Worked case: "watch?v=dchqdFOW8EIxyz" keeps only the first 11 bytes, "dchqdFOW8EI", so
  // characters that follow an id are dropped rather than making it fail.
  const Case cases[] = {
      {"https://www.youtube.com/watch?v=dchqdFOW8EI&t=42s", "dchqdFOW8EI", ""},
      {"https://www.youtube.com/watch?v=dchqdFOW8EIxyz", "dchqdFOW8EI", ""},
      {"https://youtu.be/dchqdFOW8EI?si=abc", "dchqdFOW8EI", ""},
      {"https://www.youtube.com/live/dchqdFOW8EI?feature=share", "dchqdFOW8EI", ""},
      {"  dchqdFOW8EI  ", "dchqdFOW8EI", ""},
      {"@abcdefghij", "", "@abcdefghij"},  // 11 bytes, but a handle
      {"mijnkanaal", "", "@mijnkanaal"},
      {"@mijnkanaal", "", "@mijnkanaal"},
      {"https://www.youtube.com/@mijnkanaal/", "", "@mijnkanaal"},
      {"https://www.youtube.com/@mijnkanaal/live", "", "@mijnkanaal"},
      {"youtube.com/channel/UC123", "", "channel"},
      {"", "", "@"},
      // A short id after "v=" falls through to the other rules.
      {"https://www.youtube.com/watch?v=kort", "", "@watch?v=kort"},
      // A short link with a short id skips the "/live/" rule.
      {"https://youtu.be/abc youtu.be/x/live/dchqdFOW8EI", "", "@youtu.be"},
  };
  // The reference is streamed into each failure message, so a failing row names its own input.
  for (const Case& c : cases) {
    ChatTarget t = chat_target_of(c.reference);
    EXPECT_EQ(t.video_id, c.video_id) << c.reference;
    EXPECT_EQ(t.handle, c.handle) << c.reference;
  }
  // An id cut inside a multi-byte character is taken as bytes, not refused.
  EXPECT_EQ(chat_target_of("v=abcdefghij\xC3\xA9").video_id.size(), 11u);
}

// video_id_in_live_page reads the id from the page's canonical link, and only when that link lies
// under the given site.
TEST(YtChatPages, LivePageAndMarkers) {
  const std::string page = read_file(fixture_path("youtube-chat/lina_live-page.html"));
  EXPECT_EQ(video_id_in_live_page(page, "https://www.youtube.com"), "dchqdFOW8EI");
  // The same page yields nothing against another origin, because the link must begin with the site
  // passed in.
  EXPECT_EQ(video_id_in_live_page(page, "http://127.0.0.1:8080"), std::nullopt);
  // A four-character id after "v=" is not taken as an id, so no value comes back.
  EXPECT_EQ(video_id_in_live_page("<link rel=\"canonical\" href=\"https://www.youtube.com/watch?v=kort\">",
                                  "https://www.youtube.com"),
            std::nullopt);

  // scrape_after_marker returns the text between the end of the marker and the next terminator
  // character. Here that is "AIza-1".
  EXPECT_EQ(scrape_after_marker(R"({"INNERTUBE_API_KEY":"AIza-1","x":1})", "\"INNERTUBE_API_KEY\":\"", '"'), "AIza-1");
  // A value that is cut off before its closing quote is refused, not returned in part.
  EXPECT_EQ(scrape_after_marker(R"({"INNERTUBE_API_KEY":"AIza)", "\"INNERTUBE_API_KEY\":\"", '"'), std::nullopt);
  // A missing marker also gives nullopt, so callers must handle both failures the same way.
  EXPECT_EQ(scrape_after_marker("niets", "\"continuation\":\"", '"'), std::nullopt);
}

// Every value is percent-encoded before it is placed in a path or query. For example, "/" becomes
// %2F, "?" %3F, "&" %26, "=" %3D and "#" %23, while the dots of ".." stay literal. A handle or id
// therefore cannot add path segments or query parameters.
TEST(YtChatPages, AddressesEncodeWhatTheyCarry) {
  const std::string site = "https://www.youtube.com";
  EXPECT_EQ(channel_live_url(site, "@mijn kanaal"), site + "/@mijn%20kanaal/live");
  EXPECT_EQ(channel_live_url(site, "@a/../b?x"), site + "/@a%2F..%2Fb%3Fx/live");
  EXPECT_EQ(live_chat_url(site, "ab&c=d#e"), site + "/live_chat?is_popout=1&v=ab%26c%3Dd%23e");
  EXPECT_EQ(chat_poll_url(site, "AIza&x=1"), site + "/youtubei/v1/live_chat/get_live_chat?key=AIza%26x%3D1&prettyPrint=false");
  // The body carries the client version and the continuation inside a fixed WEB client context
  // with "hl":"nl".
  EXPECT_EQ(chat_poll_body("2.2024", "c1"),
            R"({"context":{"client":{"clientName":"WEB","clientVersion":"2.2024","hl":"nl"}},"continuation":"c1"})");
}

// Each fixture reply is read into text lines, the next continuation and a wait. Every one of these
// fixtures gives 10000 ms and does not end the chat.
TEST(YtChatReplies, FixtureReplies) {
  struct Case {
    const char* file;
    json lines;
    const char* next;
    int wait_ms;
  };
  const Case cases[] = {
      {"lina_get_live_chat.normal.json",
       json::array({{{"roles", json::array()}, {"text", "Hello, World!"}, {"user", "authorName"}}}),
       "test-continuation:01", 10000},
      {"lina_get_live_chat.from-moderator.json",
       json::array({{{"roles", {"moderator"}}, {"text", "Hello, World!"}, {"user", "authorName"}}}),
       "test-continuation:01", 10000},
      {"lina_get_live_chat.from-member.json",
       json::array({{{"roles", {"subscriber"}}, {"text", "Hello, World!"}, {"user", "authorName"}}}),
       "test-continuation:01", 10000},
      // A super chat is no text message.
      {"lina_get_live_chat.super-chat.json", json::array(), "test-continuation:01", 10000},
      {"lina_get_live_chat.no-chat.json", json::array(), "test-continuation:01", 10000},
      {"pytchat_speed_speedtest_empty.json", json::array(), "continuation", 10000},
  };
  for (const Case& c : cases) {
    // Fixture names are resolved under the "youtube-chat/" directory.
    ChatReply r = read_chat_reply(fixture_json(std::string("youtube-chat/") + c.file));
    EXPECT_FALSE(r.ended) << c.file;
    // The lines are wrapped in json, so the whole array, with roles, text and user per line, is
    // compared in one step.
    EXPECT_EQ(json(r.lines), c.lines) << c.file;
    EXPECT_EQ(r.next, std::optional<std::string>(c.next)) << c.file;
    EXPECT_EQ(r.wait_ms, c.wait_ms) << c.file;
  }
  // A message whose only run is a custom emoji still produces one line, but with empty text.
  ChatReply emoji = read_chat_reply(fixture_json("youtube-chat/lina_get_live_chat.custom-emoji.json"));
  ASSERT_EQ(emoji.lines.size(), 1u);
  EXPECT_EQ(emoji.lines[0]["text"], "");  // an emoji run adds nothing
}

TEST(YtChatReplies, WaitsRolesAndEnds) {
  // Builds the smallest reply the reader accepts: one continuation of the given kind that holds
  // the given data.
  const auto reply = [](json data, const char* kind = "timedContinuationData") {
    return json{{"continuationContents", {{"liveChatContinuation", {{"continuations", {{{kind, data}}}}}}}}};
  };
  struct Wait {
    json timeout;
    int ms;
  };
  // Worked waits: 500 is raised to 1500 and 20000 is capped at 10000, while 4000 is kept. A
  // missing, negative, fractional (2500.5) or string timeout falls back to 3000.
  for (const Wait& w : {Wait{500, 1500}, Wait{20000, 10000}, Wait{4000, 4000}, Wait{json(), 3000},
                        Wait{-5, 3000}, Wait{2500.5, 3000}, Wait{"4000", 3000}}) {
    json data{{"continuation", "n"}};
    // A null timeout leaves the key out entirely, which tests the absent case rather than a JSON
    // null.
    if (!w.timeout.is_null()) data["timeoutMs"] = w.timeout;
    EXPECT_EQ(read_chat_reply(reply(data)).wait_ms, w.ms) << w.timeout;
  }
  // A reloadContinuationData entry gives the next continuation just as the timed kind does.
  ChatReply reload = read_chat_reply(reply({{"continuation", "r"}, {"timeoutMs", 2000}}, "reloadContinuationData"));
  EXPECT_EQ(reload.next, "r");
  // An unknown continuation kind gives no next continuation and the default 3000 ms wait, but it
  // does not end the chat.
  ChatReply none = read_chat_reply(reply({{"x", 1}}, "otherData"));
  EXPECT_EQ(none.next, std::nullopt);
  EXPECT_EQ(none.wait_ms, 3000);
  // A reply without continuationContents, or one that is not an object at all, counts as the end
  // of the chat.
  EXPECT_TRUE(read_chat_reply(json{{"responseContext", json::object()}}).ended);
  EXPECT_TRUE(read_chat_reply(json::array()).ended);

  // The lambda is called at once, so badge holds the MODERATOR badge.
  const json badge = [](const char* icon) {
    return json{{"liveChatAuthorBadgeRenderer", {{"icon", {{"iconType", icon}}}}}};
  }("MODERATOR");
  // A badge with a custom thumbnail and no icon stands for a member.
  const json member{{"liveChatAuthorBadgeRenderer", {{"customThumbnail", {{"thumbnails", json::array()}}}}}};
  const json owner{{"liveChatAuthorBadgeRenderer", {{"icon", {{"iconType", "OWNER"}}}}}};
  const json verified{{"liveChatAuthorBadgeRenderer", {{"icon", {{"iconType", "VERIFIED"}}}}}};
  const json other{{"liveChatAuthorBadgeRenderer", {{"icon", {{"iconType", "CROWN"}}}}}};
  // Worked line: the badges moderator, member, CROWN, owner and verified give the roles moderator,
  // subscriber, broadcaster and vip, in badge order, and the CROWN badge is dropped. Every leading
  // "@" is stripped from the name. The text runs are joined, and the emoji run adds nothing,
  // giving "!clip " + "nu".
  json line = chat_line_of({{"authorName", {{"simpleText", "@@kijker1"}}},
                            {"authorBadges", {badge, member, other, owner, verified}},
                            {"message", {{"runs", {{{"text", "!clip "}}, {{"emoji", json::object()}}, {{"text", "nu"}}}}}}});
  EXPECT_EQ(line, (json{{"roles", {"moderator", "subscriber", "broadcaster", "vip"}}, {"text", "!clip nu"}, {"user", "kijker1"}}));
  // A renderer with no author name falls back to the user "kijker".
  EXPECT_EQ(chat_line_of(json::object())["user"], "kijker");
}

// ---------------------------------------------------------------------------
// The loop against a scripted site.

struct Site {
  std::deque<Result<std::string>> gets;   // answers to the GETs, in order
  std::deque<Result<std::string>> posts;  // answers to the POSTs, in order
  std::vector<std::string> asked;         // "GET url" / "POST url body"
  // The milliseconds passed to each wait, in the order of the calls.
  std::vector<std::int64_t> waits;
  std::vector<json> events;               // [name, payload]
  std::uint64_t live = 1;                 // the current generation
  // When the number of waits reaches this count, the generation moves on, so that wait returns
  // false and the reader stops.
  std::size_t max_waits = 100;

  // The callbacks capture this, so the Site must outlive the reader run that uses the world.
  ChatWorld world() {
    ChatWorld w;
    w.site = [] { return std::string("https://yt.test"); };
    w.get = [this](const std::string& url) -> Result<std::string> {
      asked.push_back("GET " + url);
      // Once the script runs out, a request gets an error rather than an empty answer.
      if (gets.empty()) return Err{"geen antwoord"};
      auto r = gets.front();
      gets.pop_front();
      return r;
    };
    w.post = [this](const std::string& url, const std::string& body) -> Result<std::string> {
      asked.push_back("POST " + url + " " + body);
      if (posts.empty()) return Err{"geen antwoord"};
      auto r = posts.front();
      posts.pop_front();
      return r;
    };
    // The script ends after its last wait: the reader is superseded there.
    w.wait = [this](std::int64_t ms, std::uint64_t gen) {
      waits.push_back(ms);
      // Bumping live makes every later emit and current check for the reader's generation fail as
      // well.
      if (waits.size() >= max_waits) live++;
      return gen == live;
    };
    w.emit = [this](std::uint64_t gen, const std::string& name, const json& payload) {
      // Events from a superseded generation are not recorded.
      if (gen == live) events.push_back(json::array({name, payload}));
    };
    // The reader asks this whether it is still the live generation.
    w.current = [this](std::uint64_t gen) { return gen == live; };
    return w;
  }
};

// The page holds the key "AIza-sleutel", the client version "2.2021" and the first continuation,
// which is "c0" by default.
std::string chat_page(const char* cont = "c0") {
  return std::string(R"(<script>ytcfg.set({"INNERTUBE_API_KEY":"AIza-sleutel","clientVersion":"2.2021"});</script>)") +
         R"({"continuation":")" + cont + R"("})";
}

// Serialises a reply with one text message per text, all from "kijker", plus an invalidation
// continuation. A null next leaves the continuation out.
std::string poll_reply(const std::vector<std::string>& texts, const char* next, int timeout_ms) {
  json actions = json::array();
  for (const auto& t : texts) {
    json renderer = {{"authorName", {{"simpleText", "kijker"}}}};
    renderer["message"]["runs"] = json::array({json{{"text", t}}});
    json action;
    action["addChatItemAction"]["item"]["liveChatTextMessageRenderer"] = renderer;
    actions.push_back(action);
  }
  json cont = {{"timeoutMs", timeout_ms}};
  if (next) cont["continuation"] = next;
  return json{{"continuationContents",
               {{"liveChatContinuation", {{"actions", actions}, {"continuations", {{{"invalidationContinuationData", cont}}}}}}}}}
      .dump();
}

// Flattens each event to "name text", taking the payload itself when it is a string and otherwise
// its "text" field.
std::vector<std::string> names_and_texts(const std::vector<json>& events) {
  std::vector<std::string> out;
  for (const json& e : events) {
    out.push_back(e[0].get<std::string>() + " " + (e[1].is_string() ? e[1].get<std::string>() : e[1]["text"].get<std::string>()));
  }
  return out;
}

TEST(YtChatLoop, ConnectsAndPassesOnOnlyWhatCameAfterTheFirstReply) {
  Site s;
  // The first GET answers the channel's live page with a canonical link on the scripted site; the
  // second answers the chat page.
  s.gets = {std::string("<link rel=\"canonical\" href=\"https://yt.test/watch?v=dchqdFOW8EI\">"), chat_page()};
  // The messages of the first reply are not passed on, and "geen json" is a reply that cannot be
  // parsed.
  s.posts = {poll_reply({"oud bericht"}, "c1", 500), poll_reply({"!clip", "hoi"}, "c2", 20000),
             std::string("geen json"), poll_reply({"laatste"}, nullptr, 4000)};
  // The fifth wait, the one taken without a continuation, ends the run before any new search.
  s.max_waits = 5;
  run_youtube_chat(" @mijnkanaal ", 1, s.world());

  EXPECT_EQ(names_and_texts(s.events),
            (std::vector<std::string>{"chat:ytstate zoeken naar je livestream…",
                                      "chat:ytstate verbonden met de chat van dchqdFOW8EI", "chat:yt !clip", "chat:yt hoi",
                                      "chat:yt laatste"}));
  // Six requests: two GETs and four POSTs. No further GET follows, because the last wait ended the
  // generation.
  ASSERT_EQ(s.asked.size(), 6u);
  EXPECT_EQ(s.asked[0], "GET https://yt.test/@mijnkanaal/live");
  EXPECT_EQ(s.asked[1], "GET https://yt.test/live_chat?is_popout=1&v=dchqdFOW8EI");
  const std::string poll = "POST https://yt.test/youtubei/v1/live_chat/get_live_chat?key=AIza-sleutel&prettyPrint=false ";
  const auto body = [](const char* c) { return chat_poll_body("2.2021", c); };
  EXPECT_EQ(s.asked[2], poll + body("c0"));
  EXPECT_EQ(s.asked[3], poll + body("c1"));
  EXPECT_EQ(s.asked[4], poll + body("c2"));
  EXPECT_EQ(s.asked[5], poll + body("c2"));  // the failed poll is repeated
  // 1.5 s (raised), 10 s (capped), 5 s after the failure, 4 s, then 10 s
  // without a continuation before searching again.
  EXPECT_EQ(s.waits, (std::vector<std::int64_t>{1500, 10000, 5000, 4000, 10000}));
}

// For a video id, each attempt GETs the chat page directly and sends a "zoeken" state before its
// outcome.
TEST(YtChatLoop, FailuresAndTheirWaits) {
  Site s;
  // Three failed chat pages, a page without chat, a channel without stream,
  // then a stream whose chat ends.
  s.gets = {Err{"HTTP 500"}, Err{"HTTP 500"}, Err{"HTTP 503"}, std::string("<html>geen chat</html>")};
  // With four waits the run stops after the page that has no chat.
  s.max_waits = 4;
  run_youtube_chat("dchqdFOW8EI", 1, s.world());
  // Failing chat pages wait 5 s, 10 s and 20 s in turn; a page without chat then waits 30 s.
  EXPECT_EQ(s.waits, (std::vector<std::int64_t>{5000, 10000, 20000, 30000}));
  EXPECT_EQ(names_and_texts(s.events),
            (std::vector<std::string>{
                "chat:ytstate zoeken naar je livestream…", "chat:ytstate chat niet bereikbaar: HTTP 500",
                "chat:ytstate zoeken naar je livestream…", "chat:ytstate chat niet bereikbaar: HTTP 500",
                "chat:ytstate zoeken naar je livestream…", "chat:ytstate chat niet bereikbaar: HTTP 503",
                "chat:ytstate zoeken naar je livestream…",
                "chat:ytstate chat van deze stream niet gevonden (staat de chat aan?)"}));

  // A channel without a stream, then a channel page that fails: a minute each.
  Site t;
  // An offline channel page has no canonical link and so gives "no livestream". A failing channel
  // page reports its error text as the state.
  t.gets = {std::string("<html>offline</html>"), Err{"HTTP 404"}};
  t.max_waits = 2;
  run_youtube_chat("@kanaal", 1, t.world());
  // Both channel outcomes wait a full minute, unlike the rising waits for a video id.
  EXPECT_EQ(t.waits, (std::vector<std::int64_t>{60000, 60000}));
  EXPECT_EQ(names_and_texts(t.events),
            (std::vector<std::string>{"chat:ytstate zoeken naar je livestream…",
                                      "chat:ytstate geen livestream gevonden op dit kanaal",
                                      "chat:ytstate zoeken naar je livestream…", "chat:ytstate HTTP 404"}));
}

// A chat page without a clientVersion makes the poll body use kYoutubeFallbackClientVersion. A
// poll reply without continuationContents then reads as a stopped stream.
TEST(YtChatLoop, FallbackClientVersion) {
  Site s;
  s.gets = {std::string(R"({"INNERTUBE_API_KEY":"k","continuation":"c0"})")};
  s.posts = {std::string(R"({"x":1})")};
  s.max_waits = 1;
  run_youtube_chat("dchqdFOW8EI", 1, s.world());
  // For a video id, the request after the single chat-page GET is the first POST.
  ASSERT_GE(s.asked.size(), 2u);
  EXPECT_NE(s.asked[1].find(chat_poll_body(kYoutubeFallbackClientVersion, "c0")), std::string::npos) << s.asked[1];
  EXPECT_EQ(s.events.back(), json::array({"chat:ytstate", "stream is gestopt, wachten op een nieuwe…"}));
}

// next_chat_generation makes every earlier generation stale. Emits and waits for a stale
// generation are then dropped or cut short.
TEST(YtChatGeneration, ASupersededReaderEmitsNothingAndStopsWaiting) {
  const std::uint64_t old = next_chat_generation();
  int emitted = 0;
  emit_for_generation(old, [&] { emitted++; });
  EXPECT_EQ(emitted, 1);
  // The ten-minute wait must return false as soon as the generation changes, or this join would
  // hang.
  std::thread waiter([&] { EXPECT_FALSE(wait_chat_generation(600000, old)); });
  const std::uint64_t now = next_chat_generation();  // wakes the waiter at once
  waiter.join();
  // Once the generation is superseded, the callback is not run, so the count stays at 1.
  emit_for_generation(old, [&] { emitted++; });
  EXPECT_EQ(emitted, 1);
  EXPECT_FALSE(chat_generation_current(old));
  EXPECT_TRUE(chat_generation_current(now));
  // An empty reference only stops.
  spawn_chat_reader("   ", ChatWorld{});
  // A blank reference still advances the generation, so "now" is no longer current.
  EXPECT_FALSE(chat_generation_current(now));
}

}  // namespace
}  // namespace vorlek::test
