/*
 * Keeps one named secret in the Secret Service's default collection, or in a 0600 file when that
 * collection can't be reached, is locked or returns an error. Each load or store holds the vault's
 * mutex and arms a Deadline whose cancellable goes to every libsecret call it makes. It first runs
 * keyring_usable, and that check, plus any later libsecret error, sets used_keyring_. A successful
 * keyring write or clear deletes the file, and load moves a secret found only in the file into the
 * keyring. The fallback warning is logged once per vault.
 */
#include "platform/keyring.h"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <system_error>
#include <thread>

#include "core/files.h"
#include "core/log.h"
#include "core/paths.h"

namespace vorlek::platform {
namespace fs = std::filesystem;
namespace {

const SecretSchema* vorlek_schema() {
  // Built once; every lookup, store and clear here matches on its single string attribute "key",
  // set to the vault's name, and the entry with a null name ends the attribute list.
  static const SecretSchema schema = {"app.vorlek.Vorlek.Secret",
                                      SECRET_SCHEMA_NONE,
                                      {{"key", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// Cancels a keyring call that takes longer than `wait`, so a service that
// hangs (or wants to show a prompt) never holds up the caller.
class Deadline {
 public:
  // The watcher thread waits up to `wait` for done_; if the time runs out first it cancels, and
  // every libsecret call still using get() then fails with a cancellation error.
  explicit Deadline(std::chrono::milliseconds wait) : cancellable_(g_cancellable_new()) {
    thread_ = std::thread([this, wait] {
      std::unique_lock<std::mutex> g(mu_);
      if (!cv_.wait_for(g, wait, [&] { return done_; })) g_cancellable_cancel(cancellable_);
    });
  }
  // done_ is set under the lock, so the watcher can't miss the wake-up; the join comes before the
  // unref because the thread may still be cancelling the object.
  ~Deadline() {
    {
      std::lock_guard<std::mutex> g(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
    g_object_unref(cancellable_);
  }
  GCancellable* get() const { return cancellable_; }

 private:
  GCancellable* cancellable_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// Clears the error so the same GError* can be passed to the next GLib call, which needs it null.
std::string take_error(GError*& error, const char* fallback) {
  std::string text = error && error->message ? error->message : fallback;
  g_clear_error(&error);
  return text;
}

// The keyring is usable when the Secret Service answers and its default
// collection exists and is unlocked: anything else would need a prompt.
bool keyring_usable(GCancellable* cancel, std::string& why) {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, cancel, &error);
  if (!service) {
    why = take_error(error, "geen Secret Service");
    return false;
  }
  // A null collection with no error means the service answered but has no default alias.
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancel, &error);
  g_object_unref(service);
  if (!collection) {
    why = error ? take_error(error, "") : "geen standaard-sleutelbos";
    return false;
  }
  const bool locked = secret_collection_get_locked(collection);
  g_object_unref(collection);
  if (locked) why = "sleutelbos is vergrendeld";
  return !locked;
}

}  // namespace

SecretVault::SecretVault(std::string name, fs::path fallback_dir, std::chrono::milliseconds keyring_wait)
    : name_(std::move(name)), fallback_dir_(std::move(fallback_dir)), keyring_wait_(keyring_wait) {}

fs::path SecretVault::fallback_file() const { return fallback_dir_ / (name_ + ".secret"); }

std::optional<std::string> SecretVault::read_fallback() const {
  // Reads the whole file, retrying on EINTR; a read error keeps what came before it.
  const int fd = ::open(fallback_file().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // An empty or missing file counts as no secret.
  if (out.empty()) return std::nullopt;
  return out;
}

// An empty secret deletes the file; fs::remove reports no error for a missing file, so that case
// also returns true.
bool SecretVault::write_fallback(const std::string& secret) {
  std::error_code ec;
  if (secret.empty()) {
    fs::remove(fallback_file(), ec);
    return !ec;
  }
  // A failure to create the folder is not checked here; the write's own result decides.
  fs::create_directories(fallback_dir_, ec);
  return write_file_replacing(fallback_file(), secret, 0600).ok();
}

void SecretVault::note_fallback(const std::string& why) {
  if (fallback_logged_) return;
  fallback_logged_ = true;
  log_warn("[sleutelbos] geen bruikbare sleutelbos ({}); de sessie staat in {} (alleen voor jou leesbaar)", why,
           path_to_string(fallback_file()));
}

// Falls back to the file when the keyring can't be used or the lookup fails; used_keyring_ records
// which side answered.
std::optional<std::string> SecretVault::load() {
  std::lock_guard<std::mutex> g(mu_);
  Deadline deadline(keyring_wait_);
  std::string why;
  used_keyring_ = keyring_usable(deadline.get(), why);
  if (!used_keyring_) {
    auto from_file = read_fallback();
    if (from_file) note_fallback(why);
    return from_file;
  }
  GError* error = nullptr;
  gchar* found = secret_password_lookup_sync(vorlek_schema(), deadline.get(), &error, "key", name_.c_str(), nullptr);
  if (error) {
    why = take_error(error, "");
    used_keyring_ = false;
    auto from_file = read_fallback();
    if (from_file) note_fallback(why);
    return from_file;
  }
  if (found) {
    std::string value(found);
    secret_password_free(found);
    return value;
  }
  // A secret written while no keyring answered moves into the keyring now.
  auto from_file = read_fallback();
  // The keyring answered but holds nothing, so a file copy is stored there. On success the file is
  // deleted, its removal result unchecked; on failure the file stays. Either way the file's value
  // is returned.
  if (from_file) {
    const gboolean stored = secret_password_store_sync(vorlek_schema(), SECRET_COLLECTION_DEFAULT,
                                                       ("Vorlek " + name_).c_str(), from_file->c_str(),
                                                       deadline.get(), &error, "key", name_.c_str(), nullptr);
    if (stored) {
      write_fallback("");
      log_info("[sleutelbos] sessie van {} naar de sleutelbos verplaatst", path_to_string(fallback_file()));
    } else {
      g_clear_error(&error);
    }
  }
  return from_file;
}

bool SecretVault::store(const std::string& secret) {
  std::lock_guard<std::mutex> g(mu_);
  Deadline deadline(keyring_wait_);
  std::string why;
  used_keyring_ = keyring_usable(deadline.get(), why);
  if (used_keyring_) {
    GError* error = nullptr;
    gboolean ok = FALSE;
    // Success is judged by the absence of an error, not the return value, so clearing a secret
    // that was never stored counts as done.
    if (secret.empty()) {
      secret_password_clear_sync(vorlek_schema(), deadline.get(), &error, "key", name_.c_str(), nullptr);
      ok = error == nullptr;
    } else {
      ok = secret_password_store_sync(vorlek_schema(), SECRET_COLLECTION_DEFAULT, ("Vorlek " + name_).c_str(),
                                      secret.c_str(), deadline.get(), &error, "key", name_.c_str(), nullptr);
    }
    if (ok) {
      write_fallback("");  // never a second copy beside the keyring
      return true;
    }
    why = take_error(error, "opslaan mislukt");
    used_keyring_ = false;
  }
  // Clearing to the file logs nothing; only a real secret landing on disk is worth the warning.
  if (!secret.empty()) note_fallback(why);
  return write_fallback(secret);
}

bool SecretVault::used_keyring() const {
  std::lock_guard<std::mutex> g(mu_);
  return used_keyring_;
}

}  // namespace vorlek::platform
