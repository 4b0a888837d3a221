// A writer killed at random moments never leaves a broken or mixed library
// file: index.json and folders.json always hold a whole round, the one
// finished last or the one being written.
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <sstream>
#include <thread>

#include "library/files.h"
#include "platform/process.h"
#include "support/library_writer_state.h"
#include "support/process_util.h"
#include "support/test_util.h"

namespace vorlek {
namespace {

namespace fs = std::filesystem;

// The round a file holds, when its bytes are exactly that round's file.
long round_in(const std::string& text, bool index) {
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) return -1;
  std::string title = index ? doc.value("c0000", json::object()).value("title", "") : doc[0].value("name", "");
  if (title.empty()) return -1;
  long round = std::stol(title);
  std::string expected = library_file_text(index ? test::writer_clips(round) : test::writer_folders(round));
  return text == expected ? round : -1;
}

TEST(LibraryCrash, KilledWriterLeavesOldOrNewFiles) {
  test::TempDir dir;
  fs::path meta = dir / ".vorlek";
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> delay_us(0, 80000);
  long finished = 0;  // last round both files were saved for
  int kills_mid_round = 0;
  for (int run = 0; run < 100; ++run) {
    platform::SpawnOptions opts;
    opts.argv = {VORLEK_BINARY_DIR "/tests/library_writer", dir.path().string()};
    opts.out = platform::Stdio::pipe;
    auto child = platform::spawn_child(opts);
    ASSERT_TRUE(child) << child.error();
    // Every other run is killed at a random moment after the writer's first
    // saves, so rounds finish even when a loaded machine starts it slowly.
    std::string head;
    if (run % 2 == 1) {
      char c = 0;
      while (::read(child->stdout_fd(), &c, 1) == 1) {
        head += c;
        if (c == '\n') break;
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    child->kill();
    std::istringstream out(head + test::read_all(child->release_stdout()));
    std::string word;
    long start = -1;
    while (out >> word) {
      if (word == "start") {
        out >> start;
        finished = start;
      } else {
        finished = std::stol(word);
      }
    }
    if (!fs::exists(meta / "folders.json")) continue;  // killed before the first save
    long index = round_in(test::read_file(meta / "index.json"), true);
    long folders = round_in(test::read_file(meta / "folders.json"), false);
    ASSERT_GE(index, 0) << "run " << run;
    ASSERT_GE(folders, 0) << "run " << run;
    // A round that started after the last report may be on disk already.
    EXPECT_TRUE(index == finished || index == finished + 1) << "run " << run << ": " << index << " vs " << finished;
    EXPECT_TRUE(folders == finished || folders == finished + 1) << "run " << run;
    if (index != folders) ++kills_mid_round;
  }
  EXPECT_GT(finished, 0);
  std::printf("rounds finished: %ld, kills between the two saves: %d\n", finished, kills_mid_round);
}

}  // namespace
}  // namespace vorlek
