// The automatic clip logic on an injected clock: bursts and their labels,
// wins, deaths, the global cooldown, the seconds handed over and the
// settings it reads.
#include "triggers/autoclip.h"

#include <gtest/gtest.h>

#include "core/store.h"
#include "support/test_util.h"

namespace vorlek {
namespace {
using namespace std::chrono_literals;

// One clip handed to the callback, recorded with the delay that schedule saw just before it.
struct Handed {
  std::string game, label;
  double seconds = 0;
  double delay = 0;  // how long the clip waited before it was handed over
};

// Wires an AutoClipState to a settings store in a temporary directory, a clock that only at()
// moves, a schedule that runs its job at once, and one handler that sorts every action into clips
// or events.
struct AutoFixture {
  test::TempDir dir;
  std::shared_ptr<SettingsStore> store = load_settings_from(dir / "settings.json");
  // The state keeps the store itself, so settings written later still take effect, as the last
  // test shows.
  std::shared_ptr<AutoClipState> st = std::make_shared<AutoClipState>(store);
  AutoClipState::Clock::time_point t0 = AutoClipState::Clock::now();
  AutoClipState::Clock::time_point now = t0;
  double pending_delay = 0;
  std::vector<Handed> clips;
  std::vector<json> events;

  explicit AutoFixture(json auto_clip = json::object()) {
    store->set("autoClip", auto_clip);
    // The clock reads the fixture's now by reference, so each at() moves the time that every later
    // call sees.
    st->now = [this] { return now; };
    // The delay is noted and the clip handed over at once.
    st->schedule = [this](double delay, std::function<void()> run) {
      pending_delay = delay;
      run();
    };
    // fill puts the same handler in every slot. AutoClip actions become clips. Any other action
    // must hold json, or std::get throws.
    st->callback.fill([this](const AutoAction& a) {
      if (auto* c = std::get_if<AutoClip>(&a)) {
        clips.push_back({c->game, c->label, c->seconds, pending_delay});
      } else {
        events.push_back(std::get<json>(a));
      }
    });
  }
  // Fractional seconds are converted to the clock's own duration type, so 7.6 becomes t0 plus 7.6
  // s in clock ticks.
  void at(double seconds) { now = t0 + std::chrono::duration_cast<AutoClipState::Clock::duration>(std::chrono::duration<double>(seconds)); }
};

// Kills at 0, 1 and 2.5 s form one burst. With post 5 the burst falls due at 7.5 s: 7.4 is too
// early and 7.6 flushes it. The clip length is pre 15 plus the first kill's age of 7.6, rounded to
// 8, giving 23.
TEST(AutoClip, KillsOfOneGameMakeOneBurstClip) {
  AutoFixture f;  // pre 15, post 5
  for (double t : {0.0, 1.0, 2.5}) {
    f.at(t);
    autoclip_register_kill(*f.st, "CS2", t == 1.0 ? std::optional<std::string>("headshot") : std::nullopt);
  }
  ASSERT_EQ(f.events.size(), 3u);
  EXPECT_EQ(f.events[0], (json{{"count", 1}, {"game", "CS2"}, {"type", "kill"}}));
  EXPECT_EQ(f.events[2]["count"], 3);
  f.at(7.4);  // the last kill is 4.9 s old
  autoclip_flush_due(*f.st);
  EXPECT_TRUE(f.clips.empty());
  f.at(7.6);  // as the flusher sees it, up to 250 ms after the deadline
  autoclip_flush_due(*f.st);
  ASSERT_EQ(f.clips.size(), 1u);
  EXPECT_EQ(f.clips[0].game, "CS2");
  EXPECT_EQ(f.clips[0].label, "Triple kill \xC2\xB7 headshot");
  EXPECT_EQ(f.clips[0].seconds, 15 + 8);  // pre + age rounded (7.6 -> 8)
  EXPECT_EQ(f.clips[0].delay, 0);
  // The burst is gone after its flush, so a second flush adds nothing.
  autoclip_flush_due(*f.st);
  EXPECT_EQ(f.clips.size(), 1u);
}

// Five or more kills are all "ACE". Tags follow the name in std::set order, so "Ronde gewonnen"
// comes before "headshot" because uppercase bytes sort first. auto_clip_seconds caps its result at
// 300 and rounds 17.5 up to 18.
TEST(AutoClip, BurstNamesAndLabelOrder) {
  const std::set<std::string> none;
  EXPECT_EQ(burst_label(1, none), "Kill");
  EXPECT_EQ(burst_label(2, none), "Double kill");
  EXPECT_EQ(burst_label(3, none), "Triple kill");
  EXPECT_EQ(burst_label(4, none), "Quadra kill");
  EXPECT_EQ(burst_label(5, none), "ACE");
  EXPECT_EQ(burst_label(6, none), "ACE");
  EXPECT_EQ(burst_label(3, {"headshot", "Ronde gewonnen"}), "Triple kill \xC2\xB7 Ronde gewonnen \xC2\xB7 headshot");
  EXPECT_EQ(auto_clip_seconds(2, 400), 300);
  EXPECT_EQ(auto_clip_seconds(0, 17.5), 18);
}

// multiOnly drops a one-kill burst when it is flushed, but the kill event was already sent when
// the kill was registered.
TEST(AutoClip, MultiOnlyDropsASingleKillButKeepsItsEvent) {
  AutoFixture f(json{{"multiOnly", true}});
  autoclip_register_kill(*f.st, "CS2");
  f.at(6);
  autoclip_flush_due(*f.st);
  EXPECT_EQ(f.events.size(), 1u);
  EXPECT_TRUE(f.clips.empty());
}

// A kill in a different game flushes the running burst at once and starts a new one. The Dota kill
// at 1 s falls due at 6 s, which is 5 s after the CS2 clip and so clears the 4 s cooldown.
TEST(AutoClip, AKillOfAnotherGameFlushesTheRunningBurst) {
  AutoFixture f;
  autoclip_register_kill(*f.st, "CS2");
  f.at(1);
  autoclip_register_kill(*f.st, "Dota 2");
  ASSERT_EQ(f.clips.size(), 1u);
  EXPECT_EQ(f.clips[0].game, "CS2");
  EXPECT_EQ(f.clips[0].label, "Kill");
  EXPECT_EQ(f.events.back(), (json{{"count", 1}, {"game", "Dota 2"}, {"type", "kill"}}));
  // With post 5 the Dota burst ends 6 s after the CS2 clip: past the cooldown.
  f.at(6);
  autoclip_flush_due(*f.st);
  ASSERT_EQ(f.clips.size(), 2u);
  EXPECT_EQ(f.clips[1].game, "Dota 2");
}

// CS2 is flushed at 0.5 s. The Dota burst falls due at 2.5 s, only 2 s later, so it is dropped,
// yet the burst is still cleared.
TEST(AutoClip, ShortPostBurstAfterAFlushFallsInTheCooldown) {
  AutoFixture f(json{{"post", 2}});
  autoclip_register_kill(*f.st, "CS2");
  f.at(0.5);
  autoclip_register_kill(*f.st, "Dota 2");  // flushes CS2: accepted
  f.at(2.5);
  autoclip_flush_due(*f.st);  // 2 s after the flush: dropped
  ASSERT_EQ(f.clips.size(), 1u);
  // The burst is read under the state's mutex.
  std::lock_guard<std::mutex> g(f.st->mu);
  EXPECT_FALSE(f.st->burst.has_value());
}

// A win during a burst tags it "Ronde gewonnen" whatever the win's game. Without a burst, a
// label-only win does nothing. A full win makes a "Gewonnen" clip with delay 5 and length 15 + 2 ×
// 5 = 25. A given label replaces "Gewonnen".
TEST(AutoClip, WinsLabelABurstOrMakeAClipOfTheirOwn) {
  AutoFixture f;
  autoclip_register_kill(*f.st, "CS2");
  autoclip_register_win(*f.st, "Dota 2", std::nullopt, false);  // any game's burst takes the label
  EXPECT_TRUE(f.clips.empty());
  f.at(5);
  autoclip_flush_due(*f.st);
  ASSERT_EQ(f.clips.size(), 1u);
  EXPECT_EQ(f.clips[0].label, "Kill \xC2\xB7 Ronde gewonnen");

  f.at(20);
  autoclip_register_win(*f.st, "CS2", std::nullopt, true);  // only labels: nothing without a burst
  EXPECT_EQ(f.clips.size(), 1u);
  autoclip_register_win(*f.st, "CS2", std::nullopt, false);
  ASSERT_EQ(f.clips.size(), 2u);
  EXPECT_EQ(f.clips[1].label, "Gewonnen");
  EXPECT_EQ(f.clips[1].delay, 5);
  EXPECT_EQ(f.clips[1].seconds, 15 + 2 * 5);
  f.at(30);
  autoclip_register_win(*f.st, "Dota 2", std::string("Overwinning"), false);
  EXPECT_EQ(f.clips.back().label, "Overwinning");
}

// A death always sends an event. It makes a clip only when deaths is on, with delay 2 and length 2
// + pre 10 + post 3 = 15.
TEST(AutoClip, DeathsSendAnEventAndClipOnlyWhenSwitchedOn) {
  AutoFixture off;
  autoclip_register_death(*off.st, "CS2");
  EXPECT_EQ(off.events, (std::vector<json>{{{"game", "CS2"}, {"type", "death"}}}));
  EXPECT_TRUE(off.clips.empty());

  AutoFixture on(json{{"deaths", true}, {"pre", 10}, {"post", 3}});
  autoclip_register_death(*on.st, "LoL");
  ASSERT_EQ(on.clips.size(), 1u);
  EXPECT_EQ(on.clips[0].label, "Death");
  EXPECT_EQ(on.clips[0].delay, 2);
  EXPECT_EQ(on.clips[0].seconds, 2 + 10 + 3);
}

// The cooldown counts from the last accepted clip, in any game. a at 0 is accepted, b at 3.9 is
// dropped, c at exactly 4.0 is accepted, and d at 7.9 is only 3.9 s after c, so it is dropped.
TEST(AutoClip, OneGlobalCooldownOfFourSeconds) {
  AutoFixture f;
  autoclip_trigger_clip(*f.st, "CS2", "a", 10, 0);
  f.at(3.9);
  autoclip_trigger_clip(*f.st, "FiveM", "b", 10, 0);
  f.at(4.0);
  autoclip_trigger_clip(*f.st, "FiveM", "c", 10, 0);
  f.at(7.9);
  autoclip_trigger_clip(*f.st, "LoL", "d", 10, 0);  // counted from c, not a
  ASSERT_EQ(f.clips.size(), 2u);
  EXPECT_EQ(f.clips[0].label, "a");
  EXPECT_EQ(f.clips[1].label, "c");
}

// Per the table: the defaults are pre 15 and post 5. pre is capped at 60 and post is raised to 2.
// Numeric text such as "20" is read, and other text falls back to the default. Only a boolean
// false disables, whether in autoClip or in remote features, so "false" and 0 do not. A non-object
// autoClip gives the defaults, and kills stays on unless it is boolean false.
TEST(AutoClip, SettingsReadFreshWithDefaultsAndClamps) {
  struct Case {
    json auto_clip;
    json remote;
    bool enabled;
    double pre, post;
  };
  const Case cases[] = {
      {json(), json(), true, 15, 5},
      {{{"pre", 100}, {"post", 0}}, json(), true, 60, 2},
      {{{"pre", "20"}, {"post", 1}}, json(), true, 20, 2},
      {{{"pre", "x"}, {"kills", "no"}}, json(), true, 15, 5},
      {{{"enabled", false}}, json(), false, 15, 5},
      {{{"enabled", "false"}}, json(), true, 15, 5},
      {{{"enabled", true}}, {{"features", {{"autoclip", false}}}}, false, 15, 5},
      {json::array(), {{"features", {{"autoclip", 0}}}}, true, 15, 5},
  };
  for (const auto& c : cases) {
    AutoClipSettings s = autoclip_settings_from(c.auto_clip, c.remote);
    EXPECT_EQ(s.enabled, c.enabled) << c.auto_clip << c.remote;
    EXPECT_EQ(s.pre, c.pre) << c.auto_clip;
    EXPECT_EQ(s.post, c.post) << c.auto_clip;
    EXPECT_TRUE(s.kills);
  }

  // Per game, only a boolean false switches a game off, and unlisted games stay on. A remote
  // switch-off disables every game.
  AutoFixture f(json{{"games", {{"cs2", false}, {"dota", "false"}}}});
  EXPECT_FALSE(autoclip_game_enabled(*f.st, "cs2"));
  EXPECT_TRUE(autoclip_game_enabled(*f.st, "dota"));
  EXPECT_TRUE(autoclip_game_enabled(*f.st, "lol"));
  f.store->set("remote", {{"features", {{"autoclip", false}}}});
  EXPECT_FALSE(autoclip_game_enabled(*f.st, "lol"));
  f.store->set("remote", nullptr);
  // With kills off, a registered kill does not even send an event.
  f.store->set("autoClip", {{"kills", false}});
  autoclip_register_kill(*f.st, "CS2");
  EXPECT_TRUE(f.events.empty());
}

}  // namespace
}  // namespace vorlek
