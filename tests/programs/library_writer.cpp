// Test program: rewrites a clip library's index.json and folders.json over
// and over, so that a test can kill it at random moments. Every record title
// and the one folder name hold the round number; after both files of a round
// are saved it prints the round on standard output.
//   library_writer SAVE_DIR
#include <unistd.h>

#include <memory>
#include <string>

#include "../support/library_writer_state.h"
#include "core/store.h"
#include "library/folders.h"
#include "library/library.h"

namespace {

void say(const std::string& line) {
  std::string text = line + "\n";
  ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
  (void)n;
}

bool set_round_of_clips(vorlek::ClipLibrary& lib, long round) {
  {
    std::lock_guard<std::mutex> g(lib.clips_mu);
    lib.clips = vorlek::test::writer_clips(round);
    vorlek::note_all_clips_changed(lib);
  }
  return static_cast<bool>(vorlek::save_index(lib));
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vorlek;
  if (argc != 2) return 2;
  auto store = std::make_shared<SettingsStore>(std::string(argv[1]) + "/settings.json",
                                               json{{"saveDir", argv[1]}});
  ClipLibrary lib(store);
  load_library(lib);

  std::string folder_id = "f0";
  long round = 0;
  {
    std::lock_guard<std::mutex> g(lib.clips_mu);
    if (!lib.clips.empty()) round = std::stol(lib.clips.begin()->at("title").get<std::string>());
  }
  {
    std::lock_guard<std::mutex> g(lib.folders_mu);
    if (lib.folders.empty()) lib.folders = test::writer_folders(0);
  }
  // Bring both files to the same round before counting on.
  if (!set_round_of_clips(lib, round) || !rename_folder(lib, folder_id, std::to_string(round))) return 1;
  say("start " + std::to_string(round));
  for (;;) {
    ++round;
    if (!set_round_of_clips(lib, round) || !rename_folder(lib, folder_id, std::to_string(round))) return 1;
    say(std::to_string(round));
  }
}
