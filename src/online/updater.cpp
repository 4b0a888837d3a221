/*
 * Checks the service's update descriptor and downloads a newer installer into a private folder;
 * the installer is handed to Updater only once its SHA-512 matches. Updater keeps a status object
 * under status_mu_ and the installer path under installer_mu_. Each status change is reported to
 * update_status_hook as a copy taken under the lock, and update_ready_hook gets the version once
 * the installer is in place. check_for_update lets only one check run at a time through
 * begin_check, and update_check_loop calls it 8 s after start and then every 2 hours.
 */
#include "online/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "core/log.h"
#include "core/paths.h"
#include "core/store.h"
#include "core/sys.h"
#include "core/text.h"
#include "core/thread_group.h"
#include "online/api.h"
#include "platform/http_client.h"

namespace vorlek {
namespace fs = std::filesystem;

// Starting state: idle, this build's version, nothing available, progress 0 and no error.
json initial_update_status() {
  return json{{"status", "idle"}, {"version", VORLEK_VERSION}, {"available", nullptr}, {"progress", 0}, {"error", nullptr}};
}

Updater::Updater(std::shared_ptr<SettingsStore> settings_store)
    : settings(std::move(settings_store)), status_(initial_update_status()) {}

json Updater::status() const {
  std::lock_guard<std::mutex> g(status_mu_);
  return status_;
}

// The patch is merged member by member at the top level. The hook gets a copy outside the lock, so
// a slow listener does not hold up readers of the status.
void Updater::set_status(const json& patch) {
  json copy;
  {
    std::lock_guard<std::mutex> g(status_mu_);
    if (patch.is_object()) status_.update(patch);
    copy = status_;
  }
  update_status_hook.report(copy);
}

bool Updater::ready() const {
  std::lock_guard<std::mutex> g(status_mu_);
  auto it = status_.find("status");
  return it != status_.end() && it->is_string() && it->get<std::string>() == "ready";
}

bool Updater::begin_check() {
  json copy;
  {
    std::lock_guard<std::mutex> g(status_mu_);
    const json& s = status_["status"];
    // Checking, downloading or ready blocks a new check, and any other status allows one. Testing
    // and setting checking under one lock keeps two threads from both starting.
    if (s == "downloading" || s == "ready" || s == "checking") return false;
    status_["status"] = "checking";
    status_["error"] = nullptr;
    copy = status_;
  }
  update_status_hook.report(copy);
  return true;
}

std::optional<fs::path> Updater::installer() const {
  std::lock_guard<std::mutex> g(installer_mu_);
  return installer_;
}

void Updater::set_installer(std::optional<fs::path> path) {
  std::lock_guard<std::mutex> g(installer_mu_);
  installer_ = std::move(path);
}

// ---------------------------------------------------------------------------
// The descriptor and versions

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trim_char(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

// A plain unsigned decimal number, an optional leading "+" allowed.
std::optional<std::uint64_t> plain_number(std::string_view s) {
  // from_chars accepts no '+', so it is removed by hand; "+12" gives 12, while "12a", "" and "-1"
  // give none.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::string> yml_value(std::string_view text, std::string_view key) {
  // Only a line that starts with the key followed directly by ':' counts, and the first such line
  // wins. Example: "version: '1.4.2'" gives 1.4.2 after trimming spaces, then single quotes, then
  // double quotes.
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find('\n', at);
    std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ':') {
      return std::string(trim_char(trim_char(trim(line.substr(key.size() + 1)), '\''), '"'));
    }
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return std::nullopt;
}

std::vector<std::uint64_t> parse_version(std::string_view text) {
  // Leading v's are dropped, then up to three parts split at '.' or '-' are read, and a part that
  // is not a plain number counts as 0. Example: "v1.10.0-beta" gives 1,10,0 and "1.2-rc1" gives
  // 1,2,0.
  std::string_view s = trim(text);
  while (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  std::vector<std::uint64_t> out;
  std::size_t at = 0;
  while (out.size() < 3) {
    std::size_t end = s.find_first_of(".-", at);
    out.push_back(plain_number(s.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at)).value_or(0));
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return out;
}

bool version_newer(std::string_view candidate, std::string_view own) {
  // Lexicographic order of the lists: the first difference decides, and a
  // longer list beats its own prefix.
  const std::vector<std::uint64_t> mine = parse_version(own), theirs = parse_version(candidate);
  // Example: own 1.2 is [1,2] and candidate 1.2.0 is [1,2,0], so 1.2.0 counts as newer; 1.10 beats
  // 1.9 because 10 > 9.
  return std::lexicographical_compare(mine.begin(), mine.end(), theirs.begin(), theirs.end());
}

bool version_text_allowed(std::string_view v) {
  // The version becomes part of the installer's file name, so it is at most 64 characters, starts
  // with a letter or digit and has no '/', which keeps the name inside the download folder.
  if (v.empty() || v.size() > 64) return false;
  const auto alnum = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alnum(v.front())) return false;
  return std::all_of(v.begin(), v.end(), [&](char c) { return alnum(c) || c == '.' || c == '+' || c == '-' || c == '_'; });
}

std::string installer_url(std::string_view updates, std::string_view path) {
  // A path starting with "http" is taken whole; the caller checks it with http_url_allowed
  // afterwards.
  if (path.substr(0, 4) == "http") return std::string(path);
  std::string url = std::string(updates) + "/";
  std::size_t at = 0;
  for (;;) {
    std::size_t end = path.find('/', at);
    std::string piece = percent_encode(path.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    // Each segment is encoded on its own so the '/' between segments survives, and any '+' in the
    // encoded text becomes %20.
    for (char c : piece) url += c == '+' ? std::string("%20") : std::string(1, c);
    if (end == std::string_view::npos) break;
    url += '/';
    at = end + 1;
  }
  return url;
}

std::string updates_address(const SettingsStore& store) { return server_url(store) + "/updates"; }

Sha512Base64::Sha512Base64() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha512(), nullptr);
}

Sha512Base64::~Sha512Base64() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha512Base64::update(const void* data, std::size_t size) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, size);
}

std::string Sha512Base64::finish() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &n);
  // Base64 needs 4 characters for each started group of 3 bytes, so SHA-512's 64 bytes give 88
  // characters, which are compared as text with the descriptor's sha512.
  std::string out(4 * ((n + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), md, static_cast<int>(n));
  out.resize(written > 0 ? static_cast<std::size_t>(written) : 0);
  return out;
}

// ---------------------------------------------------------------------------
// Check and download

namespace {

std::string first_chars(const std::string& text, std::size_t n) {
  // Cut on a character boundary, so the stored text stays UTF-8.
  std::size_t count = 0, at = 0;
  while (at < text.size() && count < n) {
    unsigned char c = static_cast<unsigned char>(text[at]);
    // The lead byte gives the length: below 0x80 one byte, 0xC0 to 0xDF two, 0xE0 to 0xEF three,
    // and 0xF0 and up four; a stray continuation byte counts as one. Example: "é" is two bytes and
    // one character.
    at += c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    ++count;
  }
  // min guards against a cut sequence at the end whose stated length runs past the text.
  return text.substr(0, std::min(at, text.size()));
}

// The download folder: private to this user and unpredictable, so nobody
// else can plant or swap the installer that quitting starts. One per run.
Result<fs::path> download_folder() {
  static std::mutex mu;
  static fs::path made;
  std::lock_guard<std::mutex> g(mu);
  std::error_code ec;
  // Made once and reused while it still exists as a folder; if it is gone, a new one is made.
  if (!made.empty() && fs::is_directory(made, ec)) return made;
  const char* tmp = std::getenv("TMPDIR");
  // Uses TMPDIR when it is set and not empty, else the system temp folder. mkdtemp replaces the
  // XXXXXX and creates the folder with access for its owner only.
  std::string templ = path_to_string((tmp && *tmp ? fs::path(tmp) : fs::temp_directory_path(ec)) / "vorlek-update-XXXXXX");
  if (::mkdtemp(templ.data()) == nullptr) return Err{std::strerror(errno)};
  made = templ;
  return made;
}

std::string error_of(int err) { return std::error_code(err, std::generic_category()).message(); }

// One download of the installer into `part`, hashed as it is written.
struct Download {
  Download(Updater& u, fs::path part_file) : updater(u), part(std::move(part_file)) {}
  Updater& updater;
  fs::path part;
  int fd = -1;
  Sha512Base64 digest;
  std::uint64_t received = 0;
  std::uint64_t expected = 0;
  double reported = 0;
  bool began = false;
  std::optional<std::string> own_error;  // a text that stands as it is

  ~Download() {
    if (fd >= 0) ::close(fd);
  }

  Result<void> begin(const HttpResponse& head) {
    if (head.status >= 400) return Err{"HTTP " + std::to_string(head.status)};
    // A missing or malformed length becomes 0, which means no early size check and no progress;
    // the request's max_body is still set to the same cap.
    expected = plain_number(head.header("content-length")).value_or(0);
    if (expected > kUpdateInstallerCap) return Err{"installer te groot"};
    // O_TRUNC drops an older .part, O_NOFOLLOW refuses a symbolic link in its place, and O_CLOEXEC
    // keeps the descriptor out of programs started later.
    fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0700);
    if (fd < 0) {
      own_error = error_of(errno);
      return Err{*own_error};
    }
    began = true;
    return {};
  }

  bool chunk(const char* data, std::size_t size) {
    for (std::size_t done = 0; done < size;) {
      // Writes until the whole chunk is out. EINTR retries, and a write of zero bytes is taken as
      // a full disk.
      ssize_t n = ::write(fd, data + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        own_error = error_of(n < 0 ? errno : ENOSPC);
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    digest.update(data, size);
    received += size;
    if (expected > 0) {
      const double fraction = static_cast<double>(received) / static_cast<double>(expected);
      // Progress goes out only after it grew by more than 2 points, which gives at most about 50
      // status updates per download.
      if (fraction > reported + 0.02) {
        reported = fraction;
        updater.set_status({{"progress", fraction}});
      }
    }
    return true;
  }
};

Result<void> check_and_download_update(Updater& updater) {
  SettingsStore& store = *updater.settings;
  const std::string updates = updates_address(store);

  HttpRequest ask;
  // The time parameter gives each request a new address, so a cached older descriptor is not
  // served; the body is capped at kUpdateDescriptorCap.
  ask.url = updates + "/latest.yml?t=" + std::to_string(now_ms());
  ask.max_body = kUpdateDescriptorCap;
  Result<HttpResponse> got = api_agent().send(ask);
  if (!got) return Err{"Updateserver niet bereikbaar: " + got.error()};
  if (got->status >= 400) return Err{"Updateserver niet bereikbaar: HTTP " + std::to_string(got->status)};
  const std::string& yml = got->body;
  if (to_valid_utf8(yml) != yml) return Err{"latest.yml is geen geldige UTF-8-tekst"};

  std::optional<std::string> version = yml_value(yml, "version");
  if (!version) return Err{"latest.yml zonder versie"};
  std::optional<std::string> path = yml_value(yml, "path");
  if (!path) return Err{"latest.yml zonder bestand"};
  const std::string sha512 = yml_value(yml, "sha512").value_or("");

  if (!version_newer(*version, VORLEK_VERSION)) {
    store.set("updateTries", nullptr);
    updater.set_status({{"status", "uptodate"}});
    return {};
  }
  const json tries = store.get("updateTries");
  // A version already tried twice is skipped and reported as up to date with a skipped member, not
  // as an error.
  if (tries.is_object() && tries.value("version", json()) == *version) {
    const json& count = tries.value("count", json());
    if (count.is_number_integer() && count.get<std::int64_t>() >= 2) {
      updater.set_status({{"status", "uptodate"}, {"skipped", *version}});
      log_warn("[update] {} al 2x geïnstalleerd zonder resultaat, overgeslagen", *version);
      return {};
    }
  }
  // What quitting will run must be what the maker published: a digest to
  // check it by, an address nobody on the way can change, and a name that
  // stays inside the download folder.
  if (sha512.empty()) return Err{"latest.yml zonder controlegetal (sha512): update geweigerd"};
  if (!version_text_allowed(*version)) return Err{"latest.yml met ongeldige versie"};
  const std::string url = installer_url(updates, *path);
  if (!http_url_allowed(url)) return Err{"Download geweigerd: geen beveiligd adres (https)"};

  updater.set_status({{"status", "downloading"}, {"available", *version}, {"progress", 0}});

  Result<fs::path> folder = download_folder();
  if (!folder) return Err{folder.error()};
  // The final name is Vorlek-Setup-<version>; the data goes to that name plus .part and is renamed
  // only after the digest matches.
  const fs::path target = *folder / ("Vorlek-Setup-" + *version);
  Download d(updater, fs::path(path_to_string(target) + ".part"));

  HttpRequest fetch;
  fetch.url = url;
  fetch.timeout = std::chrono::seconds(1800);
  fetch.max_body = kUpdateInstallerCap;
  HttpBodySink sink;
  // begin runs with the reply's head and chunk for each piece of body; d lives on this stack until
  // send returns.
  sink.begin = [&d](const HttpResponse& head) { return d.begin(head); };
  sink.chunk = [&d](const char* data, std::size_t size) { return d.chunk(data, size); };
  Result<HttpResponse> done = api_agent().send(fetch, sink);
  if (d.fd >= 0) {
    // close can report a delayed write error, so a failing close counts when nothing else went
    // wrong first.
    if (::close(d.fd) != 0 && done && !d.own_error) d.own_error = error_of(errno);
    d.fd = -1;
  }
  // Whatever went wrong, nothing half-written stays behind.
  std::error_code ec;
  const auto fail = [&](std::string text) -> Result<void> {
    fs::remove(d.part, ec);
    return Err{std::move(text)};
  };
  // Errors are checked in this order: a file error from Download stands as it is. Next comes a
  // failed request, told apart by whether the file was opened. Last comes a reply that never
  // opened the file, reported by its HTTP status.
  if (d.own_error) return fail(*d.own_error);
  if (!done) return fail((d.began ? "Download onderbroken: " : "Download mislukt: ") + done.error());
  if (!d.began) return fail("Download mislukt: HTTP " + std::to_string(done->status));
  // The Base64 digest must equal the descriptor's text exactly, or the partial file is removed.
  if (d.digest.finish() != sha512) {
    return fail("Update beschadigd (controlegetal klopt niet). Wordt later opnieuw geprobeerd.");
  }
  // The rename within one folder makes the installer appear whole or not at all.
  fs::rename(d.part, target, ec);
  if (ec) return fail(ec.message());

  // The path is set before the status becomes ready, so a reader who sees ready also finds the
  // path.
  updater.set_installer(target);
  updater.set_status({{"status", "ready"}, {"progress", 1}});
  updater.update_ready_hook.report(*version);
  return {};
}

}  // namespace

json check_for_update(Updater& updater, bool manual) {
  if (!updater.settings) return updater.status();
  // Automatic checks obey autoUpdate, while a manual one always goes ahead.
  if (!manual && !updater.settings->get_bool("autoUpdate")) return updater.status();
  // While another check runs or an installer is ready, the current status comes back without a
  // request.
  if (!updater.begin_check()) return updater.status();
  Result<void> r = check_and_download_update(updater);
  if (!r) {
    log_warn("[update] {}", r.error());
    // The error is stored cut to 300 characters on UTF-8 boundaries.
    updater.set_status({{"status", "error"}, {"error", first_chars(r.error(), 300)}});
  }
  return updater.status();
}

void update_check_loop(std::shared_ptr<Updater> updater) {
  // First check 8 s after start, then one every 2 hours; a stop during either wait ends the loop.
  if (!sleep_unless_stopped(std::chrono::seconds(8))) return;
  for (;;) {
    (void)check_for_update(*updater, false);
    if (!sleep_unless_stopped(std::chrono::hours(2))) return;
  }
}

}  // namespace vorlek
