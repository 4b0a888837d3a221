// Helpers shared by the test tiers: temporary folders, environment overrides,
// running a command and reading its output.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vorlek::test {

// A fresh folder made with mkdtemp, removed with its contents at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets (or unsets, with nullopt) an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Points HOME and XDG_DATA_HOME / XDG_CONFIG_HOME / XDG_CACHE_HOME at a
// temporary folder, so the data folder, settings, log, autostart entry and
// caches of the code under test stay inside it.
class DataHome {
 public:
  DataHome();
  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path data() const { return dir_.path() / "data" / "Vorlek"; }

 private:
  TempDir dir_;
  ScopedEnv xdg_;
  ScopedEnv config_;
  ScopedEnv cache_;
  ScopedEnv home_;
};

struct RunResult {
  int exit_code = -1;  // -1 when killed by a signal or timed out
  int signal = 0;
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Runs argv (no shell) with optional stdin text, extra environment and a time
// limit; collects stdout and stderr.
RunResult run(const std::vector<std::string>& argv, const std::string& stdin_text = {},
              const std::vector<std::pair<std::string, std::string>>& env = {},
              std::chrono::milliseconds timeout = std::chrono::seconds(60));

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& bytes);

// True when the program is on PATH.
bool have_program(const std::string& name);

}  // namespace vorlek::test
