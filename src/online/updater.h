// The updater: every two hours (and when the user asks) it reads the update
// descriptor "latest.yml" from the cloud service, and when it names a newer
// version it downloads that version's installer, checks its SHA-512 while
// writing it, and reports it ready. Installing happens when the program
// quits, which starts the ready installer (see the README's update
// contract). The pages follow `UpdateStatus` through "upd:status".
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/hook_slot.h"
#include "core/json.h"

namespace vorlek {

class SettingsStore;

// The most the descriptor and an installer may weigh.
inline constexpr std::uint64_t kUpdateDescriptorCap = 64u * 1024;
inline constexpr std::uint64_t kUpdateInstallerCap = 1024ull * 1024 * 1024;

class Updater {
 public:
  explicit Updater(std::shared_ptr<SettingsStore> settings = nullptr);

  // A copy of the whole status.
  json status() const;
  // Merges `patch` into the status, then reports the whole new status.
  void set_status(const json& patch);
  // True when the status is exactly "ready".
  bool ready() const;

  std::optional<std::filesystem::path> installer() const;
  void set_installer(std::optional<std::filesystem::path> path);

  // Moves to "checking" (error cleared) unless a check or download runs or
  // an update is ready; test and change under one hold of the lock, so two
  // checks that start together never both run.
  bool begin_check();

  std::shared_ptr<SettingsStore> settings;
  HookSlot<const json&> update_status_hook;
  HookSlot<const std::string&> update_ready_hook;  // the new version

 private:
  mutable std::mutex status_mu_;
  json status_;
  mutable std::mutex installer_mu_;
  std::optional<std::filesystem::path> installer_;
};

// {"status": "idle", "version": <this version>, "available": null,
// "progress": 0, "error": null}
json initial_update_status();

// One check: with `manual` false and `autoUpdate` off, or while a check or
// download runs or an update is ready, only the current status. Otherwise
// checks, downloads and verifies; a failure lands in the status as "error".
json check_for_update(Updater& updater, bool manual);
// Thread body: 8 s after start, then a check every two hours.
void update_check_loop(std::shared_ptr<Updater> updater);

// The descriptor's value of `key`: the first line that starts with the key
// directly followed by ":", the rest trimmed and stripped of one pair of
// single quotes, then of double quotes.
std::optional<std::string> yml_value(std::string_view text, std::string_view key);
// Up to three numbers of "v2.4.0-beta.1" ([2, 4, 0]); a piece that is not a
// plain number counts as 0.
std::vector<std::uint64_t> parse_version(std::string_view text);
// True when `candidate` names a later version than `own`.
bool version_newer(std::string_view candidate, std::string_view own);
// A version text that may go into a file name: letters, digits, ".", "+",
// "-" and "_", starting with a letter or digit, at most 64 characters.
bool version_text_allowed(std::string_view version);
// Where the installer is fetched: `path` itself when it starts with "http",
// else under the updates address with each piece percent-encoded.
std::string installer_url(std::string_view updates_address, std::string_view path);
// The cloud service's updates address, "{serverUrl}/updates".
std::string updates_address(const SettingsStore& store);
// SHA-512 in standard base64 with padding, fed piece by piece.
class Sha512Base64 {
 public:
  Sha512Base64();
  ~Sha512Base64();
  Sha512Base64(const Sha512Base64&) = delete;
  Sha512Base64& operator=(const Sha512Base64&) = delete;
  void update(const void* data, std::size_t size);
  std::string finish();

 private:
  void* ctx_;
};

}  // namespace vorlek
