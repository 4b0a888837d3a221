// The League poller against a local HTTPS double with a self-signed
// certificate that serves the live client's real event list: the first-read
// rule, the local player's kills, deaths, objectives and wins, events taken
// once, and a stalled server cut at 1.5 s.
#include "triggers/lol_poller.h"

#include <httplib.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "core/store.h"
#include "support/game_posts.h"

namespace vorlek {
namespace {
using namespace std::chrono_literals;

// The live client's HTTPS interface on 127.0.0.1 with a fresh self-signed
// certificate; the event list is whatever the test sets.
class LiveClientDouble {
 public:
  static const std::string& huge_reply() {
    static const std::string body =
        json{{"Events", json::array()}, {"pad", std::string(16u * 1024 * 1024, 'x')}}.dump();
    return body;
  }

  LiveClientDouble() {
    const auto cert = dir_ / "cert.pem";
    const auto key = dir_ / "key.pem";
    auto made = test::run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                           "/CN=127.0.0.1", "-keyout", key.string(), "-out", cert.string()});
    EXPECT_EQ(made.exit_code, 0) << made.err;
    server_ = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    server_->Get("/liveclientdata/activeplayername", [this](const httplib::Request&, httplib::Response& res) {
      ++requests;
      std::lock_guard<std::mutex> g(mu_);
      res.set_content(name_.dump(), "application/json");
    });
    server_->Get("/liveclientdata/eventdata", [this](const httplib::Request&, httplib::Response& res) {
      ++requests;
      std::lock_guard<std::mutex> g(mu_);
      res.set_content(json{{"Events", events_}}.dump(), "application/json");
    });
    // Replies of valid JSON just over the reader's cap, with a length and
    // streamed without one.
    server_->Get("/huge", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(huge_reply(), "application/json");
    });
    server_->Get("/huge-streamed", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/json", [](std::size_t, httplib::DataSink& sink) {
        const std::string& body = huge_reply();
        for (std::size_t at = 0; at < body.size(); at += 1 << 20) {
          if (!sink.write(body.data() + at, std::min<std::size_t>(1 << 20, body.size() - at))) return false;
        }
        sink.done();
        return true;
      });
    });
    server_->Get("/stall", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(3s);
      res.set_content("{}", "application/json");
    });
    port = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // A stop before the server runs would be lost and the join would hang.
    while (!server_->is_running()) std::this_thread::sleep_for(2ms);
  }
  ~LiveClientDouble() {
    server_->stop();
    thread_.join();
  }
  void set_events(json events) {
    std::lock_guard<std::mutex> g(mu_);
    events_ = std::move(events);
  }
  void add_event(json e) {
    std::lock_guard<std::mutex> g(mu_);
    events_.push_back(std::move(e));
  }

  int port = 0;
  std::atomic<int> requests{0};

 private:
  test::TempDir dir_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  std::mutex mu_;
  json name_ = "LugnutsK#EUW";
  json events_ = json::array();
};

struct PollFixture {
  LiveClientDouble live;
  LiveClient client{live.port};
  test::TempDir dir;
  std::shared_ptr<SettingsStore> store = load_settings_from(dir / "settings.json");
  AutoClipState st{store};
  AutoClipState::Clock::time_point now = AutoClipState::Clock::now();
  std::vector<AutoClip> clips;
  std::vector<json> events;

  PollFixture() {
    st.now = [this] { return now; };
    st.schedule = [](double, std::function<void()> run) { run(); };
    st.callback.fill([this](const AutoAction& a) {
      if (auto* c = std::get_if<AutoClip>(&a)) {
        clips.push_back(*c);
      } else {
        events.push_back(std::get<json>(a));
      }
    });
    std::lock_guard<std::mutex> g(st.mu);
    st.lol_active = true;
  }
  void poll() {
    now += 10s;  // past the cooldown between two polls
    lol_poll_once(st, [this](const std::string& path) { return client.fetch(path); });
  }
  std::vector<std::string> kinds() {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e["type"].get<std::string>());
    return out;
  }
};

json champion_kill(int id, const char* killer, const char* victim) {
  return {{"EventID", id}, {"EventName", "ChampionKill"}, {"KillerName", killer}, {"VictimName", victim}};
}

TEST(LolPoller, WatchingBeginsInARunningMatch) {
  PollFixture f;
  f.live.set_events(test::fixture_json("lol/eventdata_ranked_late.json")["Events"]);  // 88 events, LugnutsK's Ace among them
  f.poll();
  f.poll();
  EXPECT_TRUE(f.events.empty());
  EXPECT_TRUE(f.clips.empty());
  {
    std::lock_guard<std::mutex> g(f.st.mu);
    EXPECT_EQ(f.st.lol_last_event_id, 87);
    EXPECT_EQ(f.st.lol_player, "LugnutsK#EUW");
    EXPECT_TRUE(f.st.last_seen.count("lol"));
  }
  f.live.add_event(champion_kill(88, "LugnutsK#NA1", "kelnex"));  // another tag, the same player
  f.live.add_event(champion_kill(89, "kelnex", "Meroqie"));
  f.poll();
  f.poll();
  EXPECT_EQ(f.kinds(), std::vector<std::string>{"kill"});
}

TEST(LolPoller, AMatchFromItsStart) {
  PollFixture f;
  json events = test::fixture_json("lol/eventdata_ranked_late.json")["Events"];
  f.live.set_events(json::array({events[0]}));  // GameStart only
  f.poll();
  {
    std::lock_guard<std::mutex> g(f.st.mu);
    EXPECT_EQ(f.st.lol_last_event_id, 0);
  }
  f.live.add_event(champion_kill(1, "LugnutsK", "hamedu"));
  f.live.add_event(champion_kill(2, "hamedu", "LugnutsK"));
  f.live.add_event(champion_kill(3, "hamedu", "kelnex"));
  f.live.add_event({{"EventName", "ChampionKill"}, {"KillerName", "LugnutsK"}, {"VictimName", "x"}});  // no id
  f.poll();
  EXPECT_EQ(f.kinds(), (std::vector<std::string>{"kill", "death"}));
  // The event without an id left the last id alone: the next events count.
  f.live.add_event({{"EventID", 4}, {"EventName", "BaronKill"}, {"KillerName", "LugnutsK"}, {"Stolen", "False"}});
  f.poll();
  f.live.add_event({{"EventID", 5}, {"EventName", "BaronKill"}, {"KillerName", "LugnutsK"}, {"Stolen", "True"}});
  f.poll();
  f.live.add_event({{"EventID", 6}, {"EventName", "DragonKill"}, {"KillerName", "LugnutsK"}, {"Stolen", "False"}});
  f.poll();
  f.live.add_event({{"EventID", 7}, {"EventName", "GameEnd"}, {"Result", "Lose"}});
  f.poll();
  f.live.add_event({{"EventID", 8}, {"EventName", "GameEnd"}, {"Result", "Win"}});
  f.poll();
  f.poll();  // the same list again: nothing new
  std::vector<std::string> labels;
  for (const auto& c : f.clips) labels.push_back(c.label);
  // The kill's burst was flushed by nobody here; the clips are the objectives and the win.
  EXPECT_EQ(labels, (std::vector<std::string>{"Baron", "Baron gestolen", "Draak"}));
  std::lock_guard<std::mutex> g(f.st.mu);
  ASSERT_TRUE(f.st.burst);
  EXPECT_EQ(f.st.burst->labels, std::set<std::string>{"Overwinning"});
}

TEST(LolPoller, SwitchedOffOrInactiveSendsNothing) {
  PollFixture f;
  f.store->set("autoClip", {{"games", {{"lol", false}}}});
  f.poll();
  f.store->set("autoClip", json::object());
  {
    std::lock_guard<std::mutex> g(f.st.mu);
    f.st.lol_active = false;
  }
  f.poll();
  EXPECT_EQ(f.live.requests.load(), 0);
}

TEST(LolPoller, StalledServerIsCutAtOneAndAHalfSeconds) {
  LiveClientDouble live;
  LiveClient client(live.port);
  const auto t = std::chrono::steady_clock::now();
  EXPECT_FALSE(client.fetch("/stall"));
  const auto took = std::chrono::steady_clock::now() - t;
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 2800ms);
  EXPECT_EQ(client.fetch("/liveclientdata/activeplayername"), json("LugnutsK#EUW"));
  LiveClient nobody(1);  // nothing listens there
  EXPECT_FALSE(nobody.fetch("/liveclientdata/eventdata"));
}

// A reply is held to 16 MiB, as the cloud client holds its answers: more
// counts as no reply, whether its length was announced or not.
TEST(LolPoller, RepliesOverTheCapCountAsNone) {
  LiveClientDouble live;
  LiveClient client(live.port);
  EXPECT_FALSE(client.fetch("/huge"));
  EXPECT_FALSE(client.fetch("/huge-streamed"));
  EXPECT_EQ(client.fetch("/liveclientdata/activeplayername"), json("LugnutsK#EUW"));
}

}  // namespace
}  // namespace vorlek
