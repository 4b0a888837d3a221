// End-to-end tests of a signed-in user with videos in the save folder: the
// cloud double with the user "speler" under a session token, the program's
// settings pointing at it, and videos made by FFmpeg.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/cloud_double.h"
#include "support/e2e_session.h"
#include "support/test_util.h"

namespace vorlek::test {

class SignedInLibraryE2E : public E2ETest {
 protected:
  static constexpr const char* kToken = "sessie-speler-1";

  std::filesystem::path save_dir() const { return s.root() / "home" / "Videos" / "Vorlek"; }

  // The cloud double with the user "speler" signed in under kToken.
  void sign_in() {
    cloud.add_user("speler", "geheim");
    cloud.patch_state({{"sessions", {{kToken, "speler"}}}});
  }

  // The settings of the first start, signed in; `extra` is merged over them.
  void write_settings(const nlohmann::json& extra) {
    nlohmann::json settings = signed_in_settings(cloud, kToken, "speler");
    settings.merge_patch(
        {{"saveDir", save_dir().string()}, {"linkAfterClip", false}, {"overlay", false}, {"autoStart", false}});
    settings.merge_patch(extra);
    std::filesystem::create_directories(s.settings_file().parent_path());
    write_file(s.settings_file(), settings.dump());
    std::filesystem::create_directories(s.root() / "data" / "Vorlek");
    write_file(s.root() / "data" / "Vorlek" / "encoders.json", R"({"encoders":["libx264"],"version":"2.3.2"})");
  }

  // A test-pattern video in the save folder; `filters` go to FFmpeg as they
  // are (noise makes a file large enough for an upload held part-way).
  void make_video(const std::string& name, const std::string& size = "320x180", double seconds = 2,
                  const std::vector<std::string>& filters = {}) {
    std::filesystem::create_directories(save_dir());
    std::vector<std::string> args = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=" + size + ":r=30",
                                     "-t", std::to_string(seconds)};
    args.insert(args.end(), filters.begin(), filters.end());
    args.insert(args.end(), {"-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast", (save_dir() / name).string()});
    RunResult r = run(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The scan leaves files alone while they may still be written.
    std::filesystem::last_write_time(save_dir() / name,
                                     std::filesystem::last_write_time(save_dir() / name) - std::chrono::minutes(1));
  }

  CloudDouble cloud;
};

}  // namespace vorlek::test
