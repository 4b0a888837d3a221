// A clip library over a fresh save folder, for the library's tests.
#pragma once

#include <sys/time.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/json.h"
#include "core/store.h"
#include "library/library.h"
#include "support/test_util.h"

namespace vorlek::test {

struct LibraryFixture {
  DataHome home;  // the library's log lines stay in the test's folder
  TempDir root;
  std::filesystem::path dir = root / "clips";
  std::shared_ptr<SettingsStore> store;
  std::shared_ptr<ClipLibrary> lib;
  int changes = 0;  // "lib:changed" announcements

  explicit LibraryFixture(json settings = json::object()) {
    std::filesystem::create_directories(dir);
    settings["saveDir"] = dir.string();
    if (!settings.contains("storageLimitGB")) settings["storageLimitGB"] = 0;
    store = std::make_shared<SettingsStore>(root / "settings.json", settings);
    lib = std::make_shared<ClipLibrary>(store);
    lib->changed_hook.fill([this] { ++changes; });
    RecordTexts::check_every_write = true;
  }

  std::filesystem::path meta() const { return dir / ".vorlek"; }

  // A media file in the save folder, its last write `age_s` seconds ago.
  std::filesystem::path file(const std::string& name, const std::string& bytes = "x", int age_s = 3600) const {
    std::filesystem::path p = dir / name;
    write_file(p, bytes);
    set_age(p, age_s);
    return p;
  }

  static void set_age(const std::filesystem::path& p, int age_s) {
    struct timeval now {};
    gettimeofday(&now, nullptr);
    struct timeval times[2] = {{now.tv_sec - age_s, 0}, {now.tv_sec - age_s, 0}};
    utimes(p.c_str(), times);
  }

  // Puts a record straight into the map (no files, no save).
  void put(const json& record) {
    std::lock_guard<std::mutex> g(lib->clips_mu);
    lib->clips[record["id"].get<std::string>()] = record;
    note_clip_changed(*lib, record["id"].get<std::string>());
  }

  json on_disk() const { return json::parse(read_file(meta() / "index.json")); }
  json in_memory() const {
    std::lock_guard<std::mutex> g(lib->clips_mu);
    return lib->clips;
  }
};

}  // namespace vorlek::test
