// The receiver's game rules on real posts: the CS2 capture replayed on its
// own clock, single CS2 posts changed where a case needs it, Dota 2 and
// FiveM posts.
#include "triggers/game_receiver.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/store.h"
#include "support/game_posts.h"

namespace vorlek {
namespace {

// Runs the receiver's rules with no server. Settings go in a temp folder, the clock is moved by
// hand, and scheduled work runs at once. Every callback action is sorted: an AutoClip goes into
// clips, and any other action is a JSON event.
struct RulesFixture {
  test::TempDir dir;
  std::shared_ptr<SettingsStore> store = load_settings_from(dir / "settings.json");
  std::shared_ptr<AutoClipState> st = std::make_shared<AutoClipState>(store);
  AutoClipState::Clock::time_point t0 = AutoClipState::Clock::now();
  AutoClipState::Clock::time_point now = t0;
  std::vector<AutoClip> clips;
  std::vector<json> events;

  RulesFixture() {
    st->now = [this] { return now; };
    // The delay is ignored and the job runs inside the post or flush that scheduled it, so results
    // can be checked straight after that call.
    st->schedule = [](double, std::function<void()> run) { run(); };
    st->callback.fill([this](const AutoAction& a) {
      if (auto* c = std::get_if<AutoClip>(&a)) {
        clips.push_back(*c);
      } else {
        events.push_back(std::get<json>(a));
      }
    });
  }
  // Sets the fake clock to t0 plus s seconds; fractions such as 0.25 are kept.
  void at(double s) { now = t0 + std::chrono::duration_cast<AutoClipState::Clock::duration>(std::chrono::duration<double>(s)); }
  std::vector<std::string> kinds() {
    std::vector<std::string> out;
    // An event's type has its count added when it has one, so {"type":"kill","count":2} becomes
    // "kill2".
    for (const auto& e : events) out.push_back(e["type"].get<std::string>() + (e.contains("count") ? std::to_string(e["count"].get<int>()) : ""));
    return out;
  }
  // Calls handle_game_post directly with the target path. The token check is tested on its own in
  // TokenCheck.
  void post(const char* target, const json& body) { handle_game_post(*st, target, body); }
};

// Starts from the captured kill post and overwrites the round number, round kills, round
// headshots, match kills and deaths, so each case changes only the counts it needs.
json kill_post(int round, std::int64_t round_kills, int hs, std::int64_t match_kills, int deaths = 0) {
  json b = test::fixture_json("cs2/player_kill_1.json");
  b["map"]["round"] = round;
  b["player"]["state"]["round_kills"] = round_kills;
  b["player"]["state"]["round_killhs"] = hs;
  b["player"]["match_stats"]["kills"] = match_kills;
  b["player"]["match_stats"]["deaths"] = deaths;
  return b;
}

TEST(GameReceiverRules, Cs2SessionReplayedOnItsOwnClock) {
  RulesFixture f;
  double t = 0;
  for (const auto& p : test::cs2_session()) {
    // Between posts the flusher runs every 0.25 s of fake time, as it would in the app. t carries
    // over from one post to the next and is never reset.
    for (; t + 0.25 < p.at_s; t += 0.25) {  // the flusher's rounds between two posts
      f.at(t);
      autoclip_flush_due(*f.st);
    }
    f.at(p.at_s);
    f.post("/cs2", p.body);
  }
  // A last flush long after the final post closes any burst that is still open.
  f.at(1000);
  autoclip_flush_due(*f.st);
  // One kill in round 0 (the round won later is no burst any more); the
  // player never died; the won rounds only label running bursts.
  EXPECT_EQ(f.kinds(), std::vector<std::string>{"kill1"});
  ASSERT_EQ(f.clips.size(), 1u);
  EXPECT_EQ(f.clips[0].game, "CS2");
  EXPECT_EQ(f.clips[0].label, "Kill");
  // This is the same length a single-kill clip is expected to have in the other tests.
  EXPECT_EQ(f.clips[0].seconds, 15 + 5);
  std::lock_guard<std::mutex> g(f.st->mu);
  EXPECT_TRUE(f.st->last_seen.count("cs2"));
}

// Kill counts are set to these extremes to show that differences over the whole 64-bit range
// neither overflow nor loop.
constexpr std::int64_t kMax64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin64 = std::numeric_limits<std::int64_t>::min();
// A single post never yields more events than this.
const std::vector<std::string> kFiveKills = {"kill1", "kill2", "kill3", "kill4", "kill5"};

// Within one round, kills are the rise in round_kills. On a round change they are the rise in
// match kills, as in 5 to 6 giving kill1 while round_kills is back at 0. The same state again adds
// nothing, and counts that fall, as in a new match, add nothing either.
TEST(GameReceiverRules, Cs2KillCounting) {
  struct Step {
    json body;
    // Each step's list is the whole event list so far, not only the events from that post.
    std::vector<std::string> kinds;  // events after this post, all so far
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> labels;  // burst labels at the end
  };
  const Case cases[] = {
      {"two kills in one post, then the same state again",
       {{kill_post(3, 0, 0, 5), {}}, {kill_post(3, 2, 0, 7), {"kill1", "kill2"}}, {kill_post(3, 2, 0, 7), {"kill1", "kill2"}}},
       {}},
      {"a headshot kill",
       {{kill_post(3, 0, 0, 5), {}}, {kill_post(3, 1, 0, 6), {"kill1"}}, {kill_post(3, 2, 1, 7), {"kill1", "kill2"}}},
       {"headshot"}},
      {"the first post after start counts one kill", {{kill_post(4, 1, 0, 9), {"kill1"}}}, {}},
      {"a kill credited with the round change (round kills back at 0)",
       {{kill_post(3, 0, 0, 5), {}}, {kill_post(4, 0, 0, 6), {"kill1"}}},
       {}},
      {"two kills in a new round's first post", {{kill_post(3, 0, 0, 5), {}}, {kill_post(4, 2, 0, 7), {"kill1", "kill2"}}}, {}},
      {"a death", {{kill_post(3, 0, 0, 5, 1), {}}, {kill_post(3, 0, 0, 5, 2), {"death"}}}, {}},
      {"a new match counts nothing back", {{kill_post(20, 0, 0, 25), {}}, {kill_post(0, 0, 0, 0), {}}}, {}},
      // Counts no game reaches: one post counts at most the largest
      // multi-kill (5), and differences across the whole 64-bit range
      // neither overflow nor loop.
      {"an absurd jump in the round",
       {{kill_post(3, 0, 0, 5), {}}, {kill_post(3, 2000000000, 0, 2000000005), kFiveKills}},
       {}},
      {"an absurd jump of the match count with the round change",
       {{kill_post(3, 0, 0, 5), {}}, {kill_post(4, 0, 0, kMax64), kFiveKills}},
       {}},
      {"the round count across the whole range",
       {{kill_post(3, kMin64, 0, 0), {}}, {kill_post(3, kMax64, 0, 0), kFiveKills}},
       {}},
      {"the match count across the whole range",
       {{kill_post(3, 0, 0, kMin64), {}}, {kill_post(4, 0, 0, kMax64), kFiveKills}},
       {}},
      {"round and match counts together stay within the bound",
       {{kill_post(3, 0, 0, 5), {}}, {kill_post(3, 3, 0, 2000000000), kFiveKills}},
       {}},
  };
  for (const auto& c : cases) {
    RulesFixture f;
    for (const auto& step : c.steps) {
      f.post("/cs2", step.body);
      EXPECT_EQ(f.kinds(), step.kinds) << c.name;
    }
    std::lock_guard<std::mutex> g(f.st->mu);
    std::vector<std::string> labels;
    // burst is empty when no burst is open. Its labels are a set, so a label added twice appears
    // once.
    if (f.st->burst) labels.assign(f.st->burst->labels.begin(), f.st->burst->labels.end());
    EXPECT_EQ(labels, c.labels) << c.name;
  }
}

TEST(GameReceiverRules, Cs2SpectatedPlayerChangesNothing) {
  RulesFixture f;
  f.post("/cs2", kill_post(3, 0, 0, 5));
  // Only the steamid changes. A post about another player must neither raise events nor move the
  // snapshot off 5 kills.
  json other = kill_post(3, 2, 0, 7);
  other["player"]["steamid"] = "76561190000000000";
  f.post("/cs2", other);
  EXPECT_TRUE(f.events.empty());
  std::lock_guard<std::mutex> g(f.st->mu);
  EXPECT_EQ(f.st->cs2_snapshot["kills"], 5);
}

// The fixture has CT win with the player on CT. "before" is the same post with the round still
// live; as the first post after start, it counts that round's kill.
TEST(GameReceiverRules, Cs2RoundAndMatchWins) {
  RulesFixture f;
  const json over = test::fixture_json("cs2/round_over_ct_win_defused.json");  // CT wins, player is CT
  json before = over;
  before["round"] = {{"phase", "live"}};
  f.post("/cs2", before);  // the first post after start counts its round's kill
  EXPECT_EQ(f.kinds(), std::vector<std::string>{"kill1"});
  f.post("/cs2", over);
  // While the phase stays "over", a repeated post adds no second win label.
  f.post("/cs2", over);  // still "over": nothing more
  {
    std::lock_guard<std::mutex> g(f.st->mu);
    ASSERT_TRUE(f.st->burst);
    EXPECT_EQ(f.st->burst->labels, std::set<std::string>{"Ronde gewonnen"});
  }
  f.at(10);
  autoclip_flush_due(*f.st);
  ASSERT_EQ(f.clips.size(), 1u);
  // The clip label joins the burst's kill label and its win label.
  EXPECT_EQ(f.clips[0].label, "Kill \xC2\xB7 Ronde gewonnen");

  // A round won without a burst: no clip. The match won: a clip of its own.
  f.at(20);
  // This win comes with no open burst, so no clip is made. The game-over win that follows makes
  // its own clip, 5 s longer than a single kill.
  f.post("/cs2", before);
  f.post("/cs2", over);
  EXPECT_EQ(f.clips.size(), 1u);
  json final_round = over;
  final_round["map"]["phase"] = "gameover";
  f.post("/cs2", before);
  f.post("/cs2", final_round);
  ASSERT_EQ(f.clips.size(), 2u);
  EXPECT_EQ(f.clips[1].label, "Wedstrijd gewonnen");
  EXPECT_EQ(f.clips[1].seconds, 15 + 2 * 5);
}

TEST(GameReceiverRules, SwitchedOffGameIsStillSeen) {
  RulesFixture f;
  // Switching cs2 off in the settings stops the rules but not the sighting: last_seen is still
  // updated, while no events are raised and no snapshot is stored.
  f.store->set("autoClip", {{"games", {{"cs2", false}}}});
  f.post("/cs2", kill_post(3, 1, 0, 5));
  EXPECT_TRUE(f.events.empty());
  std::lock_guard<std::mutex> g(f.st->mu);
  EXPECT_TRUE(f.st->last_seen.count("cs2"));
  EXPECT_TRUE(f.st->cs2_snapshot.is_null());
}

TEST(GameReceiverRules, Dota2KillsDeathsAndWin) {
  RulesFixture f;
  // Pregame posts, from provider-only to full state, raise nothing.
  for (const char* name : {"delaunay_pregame_provider_only", "delaunay_hero_selection_player",
                           "delaunay_strategy_time_hero_picked", "delaunay_pre_game_full_state"}) {
    f.post("/dota", test::fixture_json(std::string("dota2/") + name + ".json"));
  }
  EXPECT_TRUE(f.events.empty());
  json game = test::fixture_json("dota2/delaunay_pre_game_full_state.json");  // team "dire"
  game["player"]["kills"] = 2;
  f.post("/dota", game);
  game["player"]["deaths"] = 1;
  f.post("/dota", game);
  // The rise in kills from 0 to 2 gives two kill events and the rise in deaths gives one death.
  // Flushing turns this into one clip labelled as a double kill.
  EXPECT_EQ(f.kinds(), (std::vector<std::string>{"kill1", "kill2", "death"}));
  f.at(10);
  autoclip_flush_due(*f.st);
  ASSERT_EQ(f.clips.size(), 1u);
  EXPECT_EQ(f.clips[0].label, "Double kill");

  f.at(20);
  // A win for the other team makes no clip. The player's own team winning makes one clip, and
  // reposting that same win 10 s later makes no second clip.
  game["map"]["win_team"] = "radiant";
  f.post("/dota", game);
  EXPECT_EQ(f.clips.size(), 1u);  // the other team won
  game["map"]["win_team"] = "dire";
  f.post("/dota", game);
  f.at(30);
  f.post("/dota", game);  // the same win again
  ASSERT_EQ(f.clips.size(), 2u);
  EXPECT_EQ(f.clips[1].label, "Overwinning");

  // A jump no match reaches counts the largest multi-kill, across the whole
  // 64-bit range too.
  for (const auto& [from, to] : {std::pair<std::int64_t, std::int64_t>{0, 2000000000}, {kMin64, kMax64}}) {
    RulesFixture g;
    game["player"]["kills"] = from;
    g.post("/dota", game);
    game["player"]["kills"] = to;
    g.post("/dota", game);
    EXPECT_EQ(g.kinds(), kFiveKills) << from << " -> " << to;
  }
}

TEST(GameReceiverRules, FiveMCommands) {
  RulesFixture f;
  // A kill counts whatever "player" holds. Only a string player adds the label "speler", and a
  // non-string type is ignored.
  f.post("/fivem", {{"type", "kill"}, {"player", false}});
  f.post("/fivem", {{"type", "kill"}, {"player", "Jan"}});
  f.post("/fivem", {{"type", "death"}});
  f.post("/fivem", {{"type", 3}});
  EXPECT_EQ(f.kinds(), (std::vector<std::string>{"kill1", "kill2", "death"}));
  {
    std::lock_guard<std::mutex> g(f.st->mu);
    EXPECT_EQ(f.st->burst->labels, std::set<std::string>{"speler"});
    // The burst is reset so the clip commands below are not merged into it.
    f.st->burst.reset();
  }
  std::string title;
  // The title has 50 pairs of a 2-byte and a 1-byte character.
  for (int i = 0; i < 50; ++i) title += "\xC3\xA9x";  // 100 characters, 150 bytes
  f.post("/fivem", {{"type", "clip"}, {"title", title}, {"seconds", 400}});
  f.at(5);
  f.post("/fivem", {{"type", "clip"}});
  ASSERT_EQ(f.clips.size(), 2u);
  // The 90 bytes are 30 whole pairs, 60 characters, so the cut does not split a character. The
  // requested 400 s is capped at 300.
  EXPECT_EQ(f.clips[0].label, title.substr(0, 90));  // 60 characters
  EXPECT_EQ(f.clips[0].seconds, 300);
  // A clip command with no title or length gets the label "Moment" and the default length.
  EXPECT_EQ(f.clips[1].label, "Moment");
  EXPECT_EQ(f.clips[1].seconds, 2 + 15 + 5);
}

TEST(GameReceiverRules, TokenCheck) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  // The token must match exactly: one extra character, a difference only in case, a missing token
  // or a non-string token each fail. An empty expected token never matches, not even an empty
  // posted one.
  EXPECT_TRUE(post_has_token(test::with_token(json::object(), token), token));
  EXPECT_FALSE(post_has_token(test::with_token(json::object(), token + "0"), token));
  EXPECT_FALSE(post_has_token(test::with_token(json::object(), "0123456789abcdef0123456789abcdeF"), token));
  EXPECT_FALSE(post_has_token(json::object(), token));
  EXPECT_FALSE(post_has_token({{"auth", {{"token", 5}}}}, token));
  EXPECT_FALSE(post_has_token(test::with_token(json::object(), ""), ""));
  // The CS2 capture's own token is not ours.
  EXPECT_FALSE(post_has_token(test::fixture_json("cs2/player_kill_1.json"), token));
}

}  // namespace
}  // namespace vorlek
