/*
 * Keeps the settings as one JSON object behind a mutex and mirrors it to a file on every write.
 * Loading merges the file over default_settings(), moves an unreadable file aside, fills saveDir
 * and saves at once; writers filter keys against the defaults and then call save, which blanks the
 * token before writing. Readers copy the value under the lock and convert it afterwards, with
 * numeric text handled by a Unicode-aware trim and a strict decimal parser.
 */
#include "core/store.h"

#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <string>
#include <system_error>
#include <utility>

#include "core/log.h"
#include "core/paths.h"
#include "core/sys.h"

namespace vorlek {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Byte length of the UTF-8 sequence at s[i] when it is well formed, else 0;
// the code point goes to cp.
std::size_t utf8_at(std::string_view s, std::size_t i, char32_t& cp) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The lead byte fixes the length: 0xxxxxxx one byte, 110xxxxx two, 1110xxxx three, 11110xxx
  // four; a stray continuation byte or a lead byte from 0xF8 up gives 0.
  std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  // A sequence cut off by the end of the text counts as malformed, which stops the trim at that
  // point.
  if (len == 0 || i + len > s.size()) return 0;
  cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    unsigned char b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  return len;
}

// Unicode White_Space, not only the ASCII blanks.
bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

std::string_view trim_unicode_space(std::string_view s) {
  char32_t cp = 0;
  while (!s.empty()) {
    std::size_t len = utf8_at(s, 0, cp);
    if (len == 0 || !is_unicode_space(cp)) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    // Step back to the lead byte of the last character.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    // The scan back stops after at most three continuation bytes; unless the bytes from there form
    // exactly one whole character up to the end, trimming stops and a broken tail stays as it is.
    std::size_t len = utf8_at(s, start, cp);
    if (len != s.size() - start || !is_unicode_space(cp)) break;
    s.remove_suffix(len);
  }
  return s;
}

// A plain decimal number, the whole text; "inf", "nan" and out-of-range
// values are not numbers a setting can use.
bool parse_decimal(std::string_view s, double& out) {
  // Drops one leading '+' because from_chars does not accept it; '+-5' and '++5' keep it and then
  // fail, while '+2.5' parses as 2.5.
  if (s.size() > 1 && s[0] == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  if (s.empty()) return false;
  double v = 0;
  // The general format accepts both fixed and exponent forms, so '1e3' gives 1000.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // Trailing text rejects the whole string ('12px' fails); 'inf' and 'nan', which from_chars
  // reads, are refused by the finiteness test, and out-of-range values by the error code.
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return false;
  out = v;
  return true;
}

// Compact form, with invalid UTF-8 replaced rather than thrown on, so get_string does not fail on
// odd stored text.
std::string dump_compact(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

namespace {

enum class ReadResult { ok, missing, failed };

ReadResult read_whole_file(const fs::path& p, std::string& out) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  // Only a missing file counts as a first start; any other open error is a failure that leads to
  // moving the file aside.
  if (fd < 0) return errno == ENOENT ? ReadResult::missing : ReadResult::failed;
  out.clear();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // An interrupted read is retried instead of being taken as a failure.
      if (errno == EINTR) continue;
      ::close(fd);
      return ReadResult::failed;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ReadResult::ok;
}

bool is_writable_key(const std::string& key) {
  // Built once on first use; only its keys matter here.
  static const json defaults = default_settings();
  // updateTries and rpcClientId have no defaults, yet writers may still store them.
  return defaults.contains(key) || key == "updateTries" || key == "rpcClientId";
}

}  // namespace

double json_as_f64(const json& value, double fallback) {
  if (value.is_number()) return value.get<double>();
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_string()) {
    double v = 0;
    // Example: '42' with non-breaking spaces around it trims to '42' and gives 42.0; 'abc' gives
    // the fallback.
    return parse_decimal(trim_unicode_space(value.get_ref<const std::string&>()), v) ? v : fallback;
  }
  return fallback;
}

SettingsStore::SettingsStore(fs::path path, json values) : path_(std::move(path)), values_(std::move(values)) {
  if (!values_.is_object()) values_ = json::object();
}

json SettingsStore::get(std::string_view key) const {
  std::lock_guard<std::mutex> g(lock_);
  auto it = values_.find(key);
  // A missing key gives a null json, which get_string turns into empty text and get_bool into
  // false.
  return it == values_.end() ? json() : *it;
}

std::string SettingsStore::get_string(std::string_view key) const {
  json v = get(key);
  if (v.is_null()) return {};
  if (v.is_string()) return v.get<std::string>();
  return dump_compact(v);
}

bool SettingsStore::get_bool(std::string_view key) const {
  json v = get(key);
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    // Any string other than empty and 'false' is true, including '0'; arrays and objects count as
    // true even when empty.
    return !s.empty() && s != "false";
  }
  return v.is_array() || v.is_object();
}

double SettingsStore::get_f64(std::string_view key, double fallback) const { return json_as_f64(get(key), fallback); }

json SettingsStore::snapshot() const {
  std::lock_guard<std::mutex> g(lock_);
  return values_;
}

void SettingsStore::update(const json& patch) {
  if (!patch.is_object()) return;
  {
    std::lock_guard<std::mutex> g(lock_);
    for (auto it = patch.begin(); it != patch.end(); ++it) {
      // Keys outside the writable set are dropped; the lock is released before save so save can
      // take its own snapshot.
      if (is_writable_key(it.key())) values_[it.key()] = it.value();
    }
  }
  // Saves even when every key was dropped, and its result is not used.
  save();
}

void SettingsStore::set(std::string_view key, json value) {
  json patch = json::object();
  patch[std::string(key)] = std::move(value);
  update(patch);
}

bool SettingsStore::save() {
  // Held from the snapshot to the rename: a save that started later can never
  // be overtaken by an older snapshot landing on disk after it.
  std::lock_guard<std::mutex> saving(save_lock_);
  // snapshot holds lock_ only briefly, and save_lock_ is a separate mutex, so readers are not held
  // up by the disk write.
  json copy = snapshot();
  // The session token lives in the desktop keyring (the account code keeps
  // it there); the file never holds it, only an older version's file did.
  if (auto token = copy.find("token"); token != copy.end()) *token = nullptr;
  // 0600 from the first byte: an older version's file may hold the token.
  return write_file_replacing(path_, copy.dump(2, ' ', false, json::error_handler_t::replace), 0600).ok();
}

std::shared_ptr<SettingsStore> load_settings_from(const fs::path& file) {
  std::error_code ec;
  // Creating the folder first lets the first save succeed on a new machine; errors are ignored.
  if (file.has_parent_path()) fs::create_directories(file.parent_path(), ec);

  json values = default_settings();
  std::string text;
  ReadResult read = read_whole_file(file, text);
  if (read != ReadResult::missing) {
    std::string_view body = text;
    // A leading byte-order mark is skipped before parsing.
    if (body.substr(0, kBom.size()) == kBom) body.remove_prefix(kBom.size());
    // With exceptions off the parser returns a discarded value for bad JSON, and a failed read is
    // mapped to that same value so both take the move-aside path.
    json parsed = read == ReadResult::ok ? json::parse(body, nullptr, false) : json(json::value_t::discarded);
    if (parsed.is_object()) {
      // File values override defaults key by key; keys the file holds that the defaults lack are
      // kept in memory too.
      for (auto it = parsed.begin(); it != parsed.end(); ++it) values[it.key()] = it.value();
    } else {
      // Keep what the user had: the defaults are about to be saved over it.
      fs::path aside = file;
      // The suffix is the wall-clock time in milliseconds, so an earlier moved file is not
      // overwritten.
      aside += ".bad-" + std::to_string(now_ms());
      // When the rename fails, the unreadable file stays in place and the save below writes over
      // it.
      if (::rename(file.c_str(), aside.c_str()) == 0) {
        log_warn("[instellingen] {} onleesbaar, bewaard als {}; verder met standaardinstellingen",
                 path_to_string(file), path_to_string(aside.filename()));
      } else {
        log_warn("[instellingen] {} onleesbaar en niet opzij te zetten; verder met standaardinstellingen",
                 path_to_string(file));
      }
    }
  }

  auto save_dir = values.find("saveDir");
  // A missing, null or empty saveDir is filled; a value of another type is left as it is.
  if (save_dir == values.end() || save_dir->is_null() ||
      (save_dir->is_string() && save_dir->get_ref<const std::string&>().empty())) {
    values["saveDir"] = path_to_string(default_save_dir());
  }

  auto store = std::make_shared<SettingsStore>(file, std::move(values));
  // Saving at load writes the merged defaults back and nulls any token an older file held.
  store->save();
  return store;
}

std::shared_ptr<SettingsStore> load_settings() { return load_settings_from(data_dir() / "settings.json"); }

json get_settings(const SettingsStore& store) {
  json s = store.snapshot();
  auto token = s.find("token");
  // loggedIn is true for any non-null token value, even empty text.
  bool logged_in = token != s.end() && !token->is_null();
  s.erase("token");
  s["loggedIn"] = logged_in;
  return s;
}

}  // namespace vorlek
