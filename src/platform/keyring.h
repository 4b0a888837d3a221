// Secrets of the program (the cloud session token) in the desktop keyring
// through the Secret Service (libsecret), on the session bus. Where no
// keyring answers (no bus, no service, no unlocked default collection), a
// file of mode 0600 in the data folder holds them instead; that is said once
// in the log. Nothing here ever prompts the user: a locked keyring counts as
// no keyring.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace vorlek::platform {

class SecretVault {
 public:
  // `name` tells the secret apart in the keyring (attribute "key") and names
  // the fallback file <fallback_dir>/<name>.secret.
  SecretVault(std::string name, std::filesystem::path fallback_dir,
              std::chrono::milliseconds keyring_wait = std::chrono::seconds(5));

  // The stored secret; none when there is none. A secret found only in the
  // fallback file moves into the keyring once one answers.
  std::optional<std::string> load();
  // Stores the secret, or removes it for an empty text. False when neither
  // the keyring nor the file took it.
  bool store(const std::string& secret);

  // Whether the last operation reached the keyring (tests, log).
  bool used_keyring() const;

 private:
  std::filesystem::path fallback_file() const;
  bool write_fallback(const std::string& secret);
  std::optional<std::string> read_fallback() const;
  void note_fallback(const std::string& why);

  std::string name_;
  std::filesystem::path fallback_dir_;
  std::chrono::milliseconds keyring_wait_;
  mutable std::mutex mu_;
  bool used_keyring_ = false;
  bool fallback_logged_ = false;
};

}  // namespace vorlek::platform
