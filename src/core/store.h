// The settings store: one JSON object in memory behind one mutex, mirrored in
// <data>/settings.json and saved at every write.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/json.h"

namespace vorlek {

// The cloud service's built-in base address (the default of `serverUrl`).
inline constexpr const char* kDefaultServerUrl = "https://vorlek.app";

// Every key the program knows with its default value (a fresh object each call).
json default_settings();

// A JSON number as a double; a numeric string (trimmed) parsed; true 1.0,
// false 0.0; anything else the fallback.
double json_as_f64(const json& value, double fallback);

class SettingsStore {
 public:
  SettingsStore(std::filesystem::path path, json values);

  // Readers copy under the lock and convert after releasing it.
  json get(std::string_view key) const;                      // null when absent
  std::string get_string(std::string_view key) const;        // "" for null; non-strings as compact JSON
  bool get_bool(std::string_view key) const;
  double get_f64(std::string_view key, double fallback) const;
  json snapshot() const;                                     // the whole object

  // Writers accept only the keys of default_settings() plus updateTries and
  // rpcClientId; other keys are dropped silently. Each write saves at once.
  void update(const json& patch);
  void set(std::string_view key, json value);
  // Writes the file through a unique temporary file and a rename. False when
  // the file could not be written (the values in memory stay).
  bool save();

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  mutable std::mutex lock_;
  json values_;          // object; keys sorted by nlohmann's map
  std::mutex save_lock_; // one save from snapshot to rename at a time
};

// Loads <data>/settings.json over the defaults, fills saveDir, saves once, and
// returns the store. A file that cannot be read or is not a JSON object (a
// leading UTF-8 byte-order mark is accepted) is moved aside as
// settings.json.bad-<ms> and logged before the defaults replace it; a missing
// file is simply the first start.
std::shared_ptr<SettingsStore> load_settings();
// Same, for a given file (tests).
std::shared_ptr<SettingsStore> load_settings_from(const std::filesystem::path& file);

// "settings:get": the snapshot with `token` replaced by `loggedIn`.
json get_settings(const SettingsStore& store);

}  // namespace vorlek
