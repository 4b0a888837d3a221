/*
 * Tests the settings store and the path helpers it depends on. It covers how the data folder and
 * the default save folder are derived from XDG variables and user-dirs.dirs, and how load_settings
 * lays the file over the defaults, sets aside unusable files, drops a byte order mark and keeps
 * the file at mode 0600. It also checks the typed readers, the key filtering of update and set,
 * the ordering of concurrent saves, and how get_settings replaces the token with a loggedIn flag.
 * FixedHome pins the Videos folder so the golden file is the same on every machine.
 */
#include "core/store.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/paths.h"
#include "support/test_util.h"

namespace vorlek {
namespace {
namespace fs = std::filesystem;
using test::DataHome;
using test::read_file;
using test::ScopedEnv;
using test::write_file;

// A data home whose Videos folder is fixed, so saveDir is the same on every
// machine: /home/tester/Videos/Vorlek.
struct FixedHome {
  DataHome home;
  // Members are built in declaration order, so home exists before its root is used for the config
  // path.
  ScopedEnv config{"XDG_CONFIG_HOME", (home.root() / "config").string()};
  // Unsets the variable so that only the user-dirs.dirs file decides the Videos folder.
  ScopedEnv videos{"XDG_VIDEOS_DIR", std::nullopt};
  FixedHome() { write_file(home.root() / "config" / "user-dirs.dirs", "XDG_VIDEOS_DIR=\"/home/tester/Videos\"\n"); }
  fs::path settings() const { return home.data() / "settings.json"; }
};

std::vector<std::string> names_in(const fs::path& dir, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    // rfind with position 0 only matches at the start, so this is a prefix test.
    if (name.rfind(prefix, 0) == 0) out.push_back(name);
  }
  return out;
}

unsigned file_mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // Keeps only the permission bits, so the result compares directly with octal modes such as 0600.
  return st.st_mode & 0777;
}

TEST(Store, FreshStartWritesTheGoldenDefaults) {
  FixedHome h;
  auto store = load_settings();
  EXPECT_EQ(store->path(), h.settings());
  // The golden file is compared byte for byte, so any change to defaults, key order or formatting
  // must also update it.
  std::string golden = read_file(fs::path(VORLEK_SOURCE_DIR) / "tests/unit/golden/settings_fresh.json");
  EXPECT_EQ(read_file(h.settings()), golden);

  json defaults = default_settings();
  EXPECT_EQ(defaults.size(), 70u);
  EXPECT_EQ(defaults["autoClip"].size(), 8u);
  // saveDir is null in the defaults; load_settings fills it with the default folder, as the next
  // check shows.
  EXPECT_TRUE(defaults["saveDir"].is_null());
  EXPECT_EQ(store->get_string("saveDir"), "/home/tester/Videos/Vorlek");
  // The prefix catches both temporary files and set-aside bad- files.
  EXPECT_EQ(names_in(h.home.data(), "settings.json.").size(), 0u);  // no temporary or set-aside file
}

TEST(Store, DataDirFollowsXdgDataHome) {
  DataHome h;
  EXPECT_EQ(data_dir(), h.data());
  // Asking for data_dir also leaves the folder created.
  EXPECT_TRUE(fs::is_directory(h.data()));
  {
    ScopedEnv relative("XDG_DATA_HOME", "relative/share");  // not absolute: ignored, like the XDG rules say
    EXPECT_EQ(data_dir(), h.root() / ".local/share/Vorlek");
  }
  {
    ScopedEnv unset("XDG_DATA_HOME", std::nullopt);
    EXPECT_EQ(data_dir(), h.root() / ".local/share/Vorlek");
  }
}

TEST(Store, DefaultSaveDirFollowsUserDirs) {
  struct Case {
    const char* name;
    std::optional<std::string> file_line;  // line in user-dirs.dirs
    std::optional<std::string> env;        // XDG_VIDEOS_DIR variable
    std::string expected;                  // relative to HOME unless absolute
  };
  // A line in the file beats the variable, and $HOME is expanded. A value of just "$HOME/" is
  // treated as disabled and falls back to Videos.
  const std::vector<Case> cases = {
      {"absolute in file", "XDG_VIDEOS_DIR=\"/srv/clips\"", std::nullopt, "/srv/clips/Vorlek"},
      {"$HOME in file", "XDG_VIDEOS_DIR=\"$HOME/Films\"", std::nullopt, "Films/Vorlek"},
      {"file wins over variable", "XDG_VIDEOS_DIR=\"/srv/a\"", "/srv/b", "/srv/a/Vorlek"},
      {"variable without file", std::nullopt, "/srv/b", "/srv/b/Vorlek"},
      {"disabled ($HOME) falls back", "XDG_VIDEOS_DIR=\"$HOME/\"", std::nullopt, "Videos/Vorlek"},
      {"nothing set", std::nullopt, std::nullopt, "Videos/Vorlek"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DataHome h;
    ScopedEnv config("XDG_CONFIG_HOME", (h.root() / "config").string());
    ScopedEnv env("XDG_VIDEOS_DIR", c.env);
    // The leading comment line checks that comment lines are skipped when the file is parsed.
    if (c.file_line) write_file(h.root() / "config" / "user-dirs.dirs", "# comment\n" + *c.file_line + "\n");
    fs::path expected = c.expected[0] == '/' ? fs::path(c.expected) : h.root() / c.expected;
    EXPECT_EQ(default_save_dir(), expected);
  }
}

TEST(Store, TypedReadersConvertWhatTheyFind) {
  struct Case {
    json value;
    bool as_bool;
    std::string as_string;
    double as_f64;  // with fallback -1
  };
  // get_bool is false only for null, false, 0, the empty string and exactly "false", so "False",
  // "0" and " false" are true. get_f64 takes numbers, booleans as 1 or 0, and text that parses
  // completely after blanks are trimmed; trailing junk, nan and inf fall back to the default.
  const std::vector<Case> cases = {
      {nullptr, false, "", -1},
      {true, true, "true", 1.0},
      {false, false, "false", 0.0},
      {0, false, "0", 0.0},
      {0.5, true, "0.5", 0.5},
      {30, true, "30", 30.0},
      {"", false, "", -1},
      {"false", false, "false", -1},
      {"False", true, "False", -1},
      {"0", true, "0", 0.0},
      {"no", true, "no", -1},
      {" false", true, " false", -1},
      {" \t2.5\n", true, " \t2.5\n", 2.5},
      {"\xC2\xA0" "2.5\xE3\x80\x80", true, "\xC2\xA0" "2.5\xE3\x80\x80", 2.5},  // Unicode blanks trimmed too
      {"abc", true, "abc", -1},
      {"2.5x", true, "2.5x", -1},
      {"+3", true, "+3", 3.0},
      {"1e3", true, "1e3", 1000.0},
      {"nan", true, "nan", -1},
      {"inf", true, "inf", -1},
      {json::array(), true, "[]", -1},
      {json::object(), true, "{}", -1},
      {json{{"a", 1}}, true, "{\"a\":1}", -1},
  };
  json values = json::object();
  for (std::size_t i = 0; i < cases.size(); ++i) values["k" + std::to_string(i)] = cases[i].value;
  test::TempDir dir;
  SettingsStore store(dir / "settings.json", values);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::string key = "k" + std::to_string(i);
    SCOPED_TRACE(cases[i].value.dump());
    EXPECT_EQ(store.get(key), cases[i].value);
    EXPECT_EQ(store.get_bool(key), cases[i].as_bool);
    EXPECT_EQ(store.get_string(key), cases[i].as_string);
    // The store reader and the free json_as_f64 must agree on every case.
    EXPECT_EQ(store.get_f64(key, -1), cases[i].as_f64);
    EXPECT_EQ(json_as_f64(cases[i].value, -1), cases[i].as_f64);
  }
  EXPECT_TRUE(store.get("absent").is_null());
  EXPECT_FALSE(store.get_bool("absent"));
  EXPECT_EQ(store.get_string("absent"), "");
  EXPECT_EQ(store.get_f64("absent", 7), 7);
}

TEST(Store, FileValuesLayOverDefaultsAndWritersFilterKeys) {
  FixedHome h;
  // The saveDir value 5 is a number, so it is kept and not replaced by the default.
  write_file(h.settings(), R"({"foo": 1, "fps": 30, "saveDir": 5, "autoClip": {"enabled": true, "pre": 9}})");
  auto store = load_settings();
  EXPECT_EQ(store->get("fps"), 30);
  EXPECT_EQ(store->get_string("saveDir"), "5");  // not a text: left as it is
  EXPECT_EQ(store->get("foo"), 1);               // unknown keys from the file stay and are saved back
  EXPECT_EQ(store->get("clipSeconds"), 30);      // defaults not in the file are added
  // The merged result is written back at load, so the file matches the snapshot.
  EXPECT_EQ(json::parse(read_file(h.settings())), store->snapshot());

  // update applies only the keys it accepts: foo, though present from the file, stays 1, and lang
  // is not added.
  store->update({{"foo", 2}, {"lang", "nl"}});
  EXPECT_EQ(store->get("foo"), 1);
  EXPECT_FALSE(store->snapshot().contains("lang"));

  store->update({{"updateTries", {{"version", "2.4.0"}, {"count", 1}}}, {"rpcClientId", "123"}, {"fps", 144}});
  EXPECT_EQ(store->get("updateTries")["count"], 1);
  EXPECT_EQ(store->get_string("rpcClientId"), "123");
  EXPECT_EQ(store->get("fps"), 144);

  store->set("autoClip", {{"enabled", false}});  // replaced whole, not merged
  EXPECT_EQ(store->get("autoClip"), json({{"enabled", false}}));
  // set also drops a key it does not know.
  store->set("nope", true);
  EXPECT_FALSE(store->snapshot().contains("nope"));

  json on_disk = json::parse(read_file(h.settings()));
  EXPECT_EQ(on_disk, store->snapshot());
  EXPECT_EQ(on_disk["foo"], 1);
}

TEST(Store, EmptyOrNullSaveDirGetsTheDefault) {
  // An empty string, null or a missing saveDir all get the default folder.
  for (const char* text : {R"({"saveDir": ""})", R"({"saveDir": null})", "{}"}) {
    SCOPED_TRACE(text);
    FixedHome h;
    write_file(h.settings(), text);
    EXPECT_EQ(load_settings()->get_string("saveDir"), "/home/tester/Videos/Vorlek");
  }
}

TEST(Store, UnusableFileIsKeptAsideBeforeDefaultsReplaceIt) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Each of these contents cannot be used as a settings object, including bytes that are not valid
  // UTF-8.
  const std::vector<Case> cases = {
      {"truncated", R"({"fps": 30, "clipSec)"},
      {"empty array", "[]"},
      {"number", "5"},
      {"empty file", ""},
      {"invalid UTF-8", "{\"chatKick\": \"\xFF\xFE\"}"},
  };
  const std::string fresh = read_file(fs::path(VORLEK_SOURCE_DIR) / "tests/unit/golden/settings_fresh.json");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixedHome h;
    write_file(h.settings(), c.bytes);
    auto store = load_settings();
    // The bad file is replaced by the fresh defaults.
    EXPECT_EQ(read_file(h.settings()), fresh);
    auto aside = names_in(h.home.data(), "settings.json.bad-");
    ASSERT_EQ(aside.size(), 1u);
    std::string stamp = aside[0].substr(std::string("settings.json.bad-").size());
    EXPECT_FALSE(stamp.empty());
    EXPECT_TRUE(std::all_of(stamp.begin(), stamp.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) << aside[0];
    // The original bytes survive unchanged in the copy set aside, whose suffix is all digits.
    EXPECT_EQ(read_file(h.home.data() / aside[0]), c.bytes);
    std::string log = read_file(h.home.data() / "logs" / "main.log");
    EXPECT_NE(log.find("[warn] [instellingen]"), std::string::npos) << log;
    // The warning names the set-aside file, so the user can find it.
    EXPECT_NE(log.find(aside[0]), std::string::npos) << log;
  }
}

TEST(Store, ByteOrderMarkIsAcceptedAndDropped) {
  FixedHome h;
  write_file(h.settings(), "\xEF\xBB\xBF{\"fps\": 144, \"chatKick\": \"k\xC3\xA9\"}");
  auto store = load_settings();
  EXPECT_EQ(store->get("fps"), 144);
  EXPECT_EQ(store->get_string("chatKick"), "k\xC3\xA9");
  std::string text = read_file(h.settings());
  // The UTF-8 byte order mark is stripped and the file is rewritten, starting directly with the
  // brace.
  EXPECT_EQ(text.rfind("{\n", 0), 0u);  // rewritten without the mark
  EXPECT_NE(text.find("\"chatKick\": \"k\xC3\xA9\""), std::string::npos);  // non-ASCII stays UTF-8
  EXPECT_TRUE(names_in(h.home.data(), "settings.json.").empty());
  EXPECT_FALSE(fs::exists(h.home.data() / "logs" / "main.log"));  // nothing to warn about
}

TEST(Store, SettingsFileIsPrivate) {
  FixedHome h;
  load_settings();
  // A newly created file is readable only by its owner.
  EXPECT_EQ(file_mode(h.settings()), 0600u);

  // A file left readable by others is replaced by a private one at the next start.
  ::chmod(h.settings().c_str(), 0644);
  auto store = load_settings();
  EXPECT_EQ(file_mode(h.settings()), 0600u);
  // Saving after set keeps the 0600 mode.
  store->set("token", "secret");
  EXPECT_EQ(file_mode(h.settings()), 0600u);
}

TEST(Store, ConcurrentWritesLeaveTheLastSnapshotOnDisk) {
  FixedHome h;
  auto store = load_settings();
  const char* keys[] = {"clipSeconds", "fps", "chatCooldown", "storageLimitGB", "micVolume", "desktopVolume"};
  // Rounds of writers released together: a save holding an older snapshot
  // must never land on disk after one holding a newer snapshot.
  for (int round = 0; round < 15; ++round) {
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&, t] {
        ready.fetch_add(1);
        while (ready.load() < 6) std::this_thread::yield();
        store->set(keys[t], round * 10 + t);
      });
    }
    for (auto& th : threads) th.join();
    // The disk file must equal the final snapshot as dump(2) formats it, so a save made from an
    // older snapshot would fail the match.
    ASSERT_EQ(read_file(h.settings()), store->snapshot().dump(2)) << "round " << round;
  }
  EXPECT_EQ(names_in(h.home.data(), "settings.json.").size(), 0u);  // no temporary file left behind
}

TEST(Store, FailedSaveKeepsTheValueInMemory) {
  test::TempDir dir;
  write_file(dir / "not-a-folder", "x");
  // The parent path is a regular file, so every save to this path fails.
  SettingsStore store(dir / "not-a-folder" / "settings.json", default_settings());
  EXPECT_FALSE(store.save());
  store.set("fps", 30.5);
  // The value stays in memory even though the save behind set cannot succeed.
  EXPECT_EQ(store.get_f64("fps", 0), 30.5);
}

TEST(Store, GetSettingsHidesTheToken) {
  struct Case {
    // A discarded value marks a case where the token key is absent.
    json token;  // discarded: key absent
    bool logged_in;
  };
  const std::vector<Case> cases = {
      {nullptr, false},
      {"", true},
      {"abc", true},
      {json(json::value_t::discarded), false},
  };
  for (const auto& c : cases) {
    json values = default_settings();
    if (c.token.is_discarded()) {
      values.erase("token");
    } else {
      values["token"] = c.token;
    }
    test::TempDir dir;
    SettingsStore store(dir / "settings.json", values);
    json page = get_settings(store);
    EXPECT_FALSE(page.contains("token"));
    // loggedIn is true for any string token, even an empty one, and false for null or a missing
    // key.
    EXPECT_EQ(page["loggedIn"], c.logged_in) << c.token.dump();
    // The token is removed and loggedIn added, so the size grows by one only when no token was
    // present.
    EXPECT_EQ(page.size(), values.size() + (c.token.is_discarded() ? 1 : 0));
  }
}

}  // namespace
}  // namespace vorlek
