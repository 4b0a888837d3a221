/*
 * Exercises the log writer through log_info, log_warn and log_line. Each test makes a fresh
 * DataHome, so log_path() points into a new data folder. The tests then read main.log back to
 * check four things: the line format and local-time stamp, the size rule that moves a large file
 * to main.old.log, that a failed open drops lines without throwing, and that lines from parallel
 * threads stay whole.
 */
#include "core/log.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <algorithm>
#include <map>
#include <set>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_util.h"

namespace vorlek {
namespace {
namespace fs = std::filesystem;
using test::DataHome;
using test::read_file;
using test::write_file;

// 4 MiB is 4,194,304 bytes; the rotation test writes files of exactly this size and one byte more
// to find the boundary.
constexpr std::size_t kFourMiB = 4 * 1024 * 1024;

// Splits on line feeds; a trailing line feed yields no empty last entry, so the count equals the
// number of lines written.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(Log, LineFormatAndLevelsInLocalTime) {
  DataHome home;
  // Read before logging so the loop further down can list every whole second the stamp may carry.
  std::time_t before = std::time(nullptr);
  log_info("[proc] 2 achtergebleven proces(sen) gestopt");
  log_warn("waarschuwing {} {}", 1, "twee");
  log_line(LogLevel::info, "eerste\ntweede");

  fs::path path = home.data() / "logs" / "main.log";
  ASSERT_EQ(log_path(), path);
  std::string text = read_file(path);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\r'), std::string::npos);

  auto lines = lines_of(text);
  ASSERT_EQ(lines.size(), 4u);  // a message with a line feed gives two physical lines
  // Group 1 is the stamp up to seconds, with milliseconds matched but not captured; group 2 is the
  // level and group 3 the message.
  const std::regex stamp(R"(^\[(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})\.\d{3}\] \[(info|warn)\] (.*)$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, stamp)) << lines[0];
  EXPECT_EQ(m[2], "info");
  EXPECT_EQ(m[3], "[proc] 2 achtergebleven proces(sen) gestopt");
  ASSERT_TRUE(std::regex_match(lines[1], m, stamp)) << lines[1];
  EXPECT_EQ(m[2], "warn");
  EXPECT_EQ(m[3], "waarschuwing 1 twee");
  ASSERT_TRUE(std::regex_match(lines[2], m, stamp));
  EXPECT_EQ(m[3], "eerste");
  EXPECT_EQ(lines[3], "tweede");

  // The stamp is local time: it matches the local clock read around the call.
  ASSERT_TRUE(std::regex_match(lines[0], m, stamp));
  std::string logged = m[1];
  std::set<std::string> allowed;
  // If the calls straddle a second, say before reads 12:00:00 and this bound 12:00:01, both
  // strings are allowed, so timing cannot fail the check.
  for (std::time_t t = before; t <= std::time(nullptr); ++t) {
    tm local{};
    localtime_r(&t, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
    allowed.insert(buf);
  }
  EXPECT_TRUE(allowed.count(logged)) << logged;
}

TEST(Log, RotatesOnlyAboveFourMiB) {
  DataHome home;
  fs::path logs = home.data() / "logs";
  fs::create_directories(logs);
  fs::path log = logs / "main.log";
  fs::path old = logs / "main.old.log";

  // Exactly 4 MiB: appended to, not rotated.
  write_file(log, std::string(kFourMiB, 'a'));
  // A file of exactly 4,194,304 bytes is not above the limit, so the line is appended and the size
  // grows past it.
  log_info("blijft");
  EXPECT_FALSE(fs::exists(old));
  EXPECT_GT(fs::file_size(log), kFourMiB);

  // One byte more: moved to main.old.log (replacing the one there), the new
  // line starts a fresh main.log.
  write_file(log, std::string(kFourMiB + 1, 'b'));
  write_file(old, "vorige generatie\n");
  log_warn("nieuw begin");
  // main.old.log now holds the former main.log of 4,194,305 bytes, not the short file written
  // there before.
  EXPECT_EQ(fs::file_size(old), kFourMiB + 1);
  std::string fresh = read_file(log);
  EXPECT_EQ(lines_of(fresh).size(), 1u);
  EXPECT_NE(fresh.find("] [warn] nieuw begin\n"), std::string::npos);
}

TEST(Log, UnwritableLogDropsTheLine) {
  DataHome home;
  const fs::path logs = home.data() / "logs";
  // A folder where the file should be: the open fails and the caller goes on.
  fs::create_directories(logs / "main.log");
  // Neither call may throw, even though opening a directory as the log file fails.
  EXPECT_NO_THROW(log_info("verloren"));
  EXPECT_NO_THROW(log_warn("ook {}", "verloren"));
  // The line went nowhere else: no rotation, no file beside it.
  std::vector<std::string> names;
  // The listing shows the dropped lines were not written to a side file and no rotation ran.
  for (const auto& e : fs::directory_iterator(logs)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"main.log"});
  EXPECT_TRUE(fs::is_directory(logs / "main.log"));
  EXPECT_TRUE(fs::is_empty(logs / "main.log"));
  // Once the file can be written again the log works, without the lost lines.
  fs::remove_all(logs / "main.log");
  log_info("weer terug");
  const std::string text = read_file(logs / "main.log");
  EXPECT_NE(text.find("] [info] weer terug\n"), std::string::npos) << text;
  // The lines logged while blocked are gone for good; nothing keeps them for a later write.
  EXPECT_EQ(text.find("verloren"), std::string::npos) << text;
}

TEST(Log, ConcurrentWritersNeverInterleave) {
  DataHome home;
  constexpr int kThreads = 8;
  constexpr int kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Each thread repeats its own letter 150 times, so a line mixing writers breaks the regex or
      // carries another thread's letter.
      std::string payload(150, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) log_info("t{} n{} {}", t, i, payload);
    });
  }
  for (auto& th : threads) th.join();

  auto lines = lines_of(read_file(log_path()));
  // 8 threads times 500 lines must give exactly 4000 lines, one per call.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  const std::regex line(R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] \[info\] t(\d) n(\d+) ([a-h]{150})$)");
  std::map<int, std::vector<bool>> seen;
  for (const auto& l : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    int t = std::stoi(m[1]);
    EXPECT_EQ(m[3].str(), std::string(150, static_cast<char>('a' + t)));
    auto& got = seen[t];
    // Sized per thread on first use; marking by the n index lets the count below catch any index
    // that never appeared.
    got.resize(kLines);
    got[std::stoi(m[2])] = true;
  }
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(std::count(seen[t].begin(), seen[t].end(), true), kLines) << "thread " << t;
  }
}

}  // namespace
}  // namespace vorlek
