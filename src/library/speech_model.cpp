/*
 * Fetches a speech model from a list of sources into a ".part" file beside the model, resuming a
 * cut transfer where it stopped, and moves it into place only after its size and SHA-256 check
 * out. download_speech_model lets one caller at a time through, skips sources model_url_allowed
 * rejects, and calls attempt up to kAttemptsPerSource times per source while it answers retry.
 * attempt opens the part file, hashes the bytes an earlier transfer left (hash_existing) and asks
 * curl for the rest. on_body appends each body chunk and feeds the shared hash, starting over when
 * the server ignores the range. A retry keeps the part file for resuming; most failures remove it.
 */
#include "library/speech_model.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>

#include "core/log.h"

namespace vorlek {
namespace fs = std::filesystem;

namespace {

// Block size used three ways: the stdio buffer of the part file, the read buffer of hash_existing
// and the buffer size asked of curl.
constexpr std::size_t kBlock = 262144;
// Only a retry outcome uses up another attempt; done or failed ends the loop for that source at
// once.
constexpr int kAttemptsPerSource = 5;

// Held for a whole download, so two callers never append to the same part file.
std::mutex g_download_mu;

// Only ASCII letters are changed, enough for a hex checksum compared with the lowercase output of
// hex.
std::string lower_ascii(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return s;
}

// Two lowercase digits per byte: the 32 bytes of SHA-256 give 64 characters.
std::string hex(const unsigned char* bytes, unsigned n) {
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", bytes[i]);
  return out;
}

// reset lets on_body throw away what was hashed when it truncates the file for a full resend.
struct HashCtx {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  HashCtx() { reset(); }
  ~HashCtx() { EVP_MD_CTX_free(ctx); }
  void reset() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
  void update(const void* p, std::size_t n) { EVP_DigestUpdate(ctx, p, n); }
  std::string final_hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_DigestFinal_ex(ctx, md, &n);
    return hex(md, n);
  }
};

// One transfer into the ".part" file, appended to what is already there.
struct Transfer {
  FILE* file = nullptr;
  CURL* curl = nullptr;
  HashCtx* hash = nullptr;
  std::uint64_t existing = 0;  // bytes in the file before this transfer
  std::uint64_t received = 0;  // bytes of this transfer
  std::uint64_t expected = 0;  // whole file; 0 when unknown
  bool started = false;
  bool write_failed = false;
  int write_errno = 0;
  // -1 makes the first chunk with a known length always report: for f = 0.001, f - (-1) > 0.01.
  double last_reported = -1;
  const std::function<void(double)>* progress = nullptr;
};

// curl write callback. Returning less than n makes curl abort with a write error; attempt tells
// that case apart through write_failed.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (!t.started) {
    t.started = true;
    long status = 0;
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
    // 206 means the range was honoured; any other status while bytes already exist means the body
    // is the whole file.
    if (status != 206 && t.existing > 0) {
      // The server sends the whole file again: start over.
      if (::ftruncate(fileno(t.file), 0) != 0 || ::fseek(t.file, 0, SEEK_SET) != 0) {
        t.write_failed = true;
        t.write_errno = errno;
        return 0;
      }
      t.existing = 0;
      t.hash->reset();
    }
    curl_off_t length = -1;
    curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    // Example: 100 MB already on disk and a Content-Length of 50 MB for the rest gives expected =
    // 150 MB. An unknown length (-1) gives 0, which turns progress off.
    t.expected = length > 0 ? t.existing + static_cast<std::uint64_t>(length) : 0;
  }
  if (n > 0 && std::fwrite(data, 1, n, t.file) != n) {
    t.write_failed = true;
    t.write_errno = errno ? errno : EIO;
    return 0;
  }
  // The hash is fed only after a successful write, so it always covers exactly what the file
  // holds.
  t.hash->update(data, n);
  t.received += n;
  if (t.expected > 0 && t.progress && *t.progress) {
    const double f = static_cast<double>(t.existing + t.received) / static_cast<double>(t.expected);
    // Reports only after a gain of more than one percentage point, so about a hundred calls per
    // download.
    if (f - t.last_reported > 0.01) {
      t.last_reported = f;
      (*t.progress)(f);
    }
  }
  return n;
}

// Hashes what an earlier, cut transfer left in the file.
bool hash_existing(FILE* file, HashCtx& hash, std::uint64_t& bytes) {
  std::vector<char> buf(kBlock);
  bytes = 0;
  // Reading from the start covers the whole file; the final seek to the end leaves the position
  // where "a+b" appends.
  if (std::fseek(file, 0, SEEK_SET) != 0) return false;
  for (;;) {
    size_t n = std::fread(buf.data(), 1, buf.size(), file);
    hash.update(buf.data(), n);
    bytes += n;
    // A short read marks end of file or an error. On a read or seek error the caller reports
    // errno.
    if (n < buf.size()) return !std::ferror(file) && std::fseek(file, 0, SEEK_END) == 0;
  }
}

// retry means trying the same source again: after a cut transfer that kept its bytes, or after a
// refused range that removed them.
enum class Outcome { done = 1, retry = 2, failed = 3 };

struct AttemptResult {
  Outcome outcome = Outcome::failed;
  std::string error;
};

AttemptResult attempt(const std::string& url, const fs::path& part, const ModelDownload& d) {
  std::error_code ec;
  // "a+b" creates a missing file, keeps existing bytes and sends every write to the end.
  FILE* file = std::fopen(part.c_str(), "a+b");
  if (!file) return {Outcome::failed, std::generic_category().message(errno)};
  std::unique_ptr<FILE, int (*)(FILE*)> closer(file, &std::fclose);
  std::vector<char> file_buffer(kBlock);
  setvbuf(file, file_buffer.data(), _IOFBF, file_buffer.size());
  HashCtx hash;
  std::uint64_t existing = 0;
  if (!hash_existing(file, hash, existing)) return {Outcome::failed, std::generic_category().message(errno)};

  CURL* curl = curl_easy_init();
  if (!curl) return {Outcome::failed, "HTTP niet beschikbaar"};
  std::unique_ptr<CURL, void (*)(CURL*)> curl_closer(curl, &curl_easy_cleanup);
  Transfer t;
  t.file = file;
  t.curl = curl;
  t.hash = &hash;
  t.existing = existing;
  t.progress = &d.progress;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Stops curl from using signals, for use off the main thread.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // A transfer cut by this 30-minute limit comes back as an error; the bytes it received are kept
  // for the next attempt.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 1800L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");  // never a proxy from the environment
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  // The public repository answers with a redirect to its file store: https only.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, url.rfind("https://", 0) == 0 ? "https" : "http");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // A status of 400 or more ends as CURLE_HTTP_RETURNED_ERROR, handled below.
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, static_cast<long>(kBlock));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  if (existing > 0) curl_easy_setopt(curl, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(existing));
  const CURLcode rc = curl_easy_perform(curl);

  // After a write or truncate failure the part file is deleted, so the next source starts from the
  // first byte.
  if (t.write_failed) {
    closer.reset();
    fs::remove(part, ec);
    return {Outcome::failed, std::generic_category().message(t.write_errno)};
  }
  // Pushes the stdio buffer to the file before the size and hash checks. A failure here also
  // deletes the part file.
  if (std::fflush(file) != 0) {
    const int e = errno;
    closer.reset();
    fs::remove(part, ec);
    return {Outcome::failed, std::generic_category().message(e)};
  }
  if (rc != CURLE_OK) {
    std::string why = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    const bool http_error = rc == CURLE_HTTP_RETURNED_ERROR;
    if (http_error && existing > 0) {
      // The server refuses the range (it may not know the file any more):
      // next time from the first byte.
      closer.reset();
      fs::remove(part, ec);
      return {Outcome::retry, why};
    }
    // A cut transfer keeps what arrived, for the next attempt to resume.
    return {t.received > 0 ? Outcome::retry : Outcome::failed, why};
  }
  const std::uint64_t total = t.existing + t.received;
  // A complete transfer shorter than kSpeechModelMinBytes is thrown away.
  if (total < kSpeechModelMinBytes) {
    closer.reset();
    fs::remove(part, ec);
    return {Outcome::failed, "onvolledige download"};
  }
  // The hash covers the whole file, including bytes from earlier transfers, and is compared with
  // the configured checksum in lowercase.
  if (hash.final_hex() != lower_ascii(d.sha256)) {
    closer.reset();
    fs::remove(part, ec);
    return {Outcome::failed, "download beschadigd (controlegetal klopt niet)"};
  }
  // The data reaches the disk before the rename in download_speech_model. On failure the part file
  // stays.
  if (::fsync(fileno(file)) != 0) {
    const int e = errno;
    closer.reset();
    return {Outcome::failed, std::generic_category().message(e)};
  }
  return {Outcome::done, {}};
}

}  // namespace

// Present only when it is a regular file strictly larger than kSpeechModelMinBytes; a size error
// counts as absent.
bool speech_model_present(const fs::path& model) {
  std::error_code ec;
  if (!fs::is_regular_file(model, ec)) return false;
  const auto size = fs::file_size(model, ec);
  return !ec && size > kSpeechModelMinBytes;
}

// Example: "models/a.bin" gives "models/a.part".
fs::path speech_model_part_path(const fs::path& model) {
  fs::path part = model;
  part.replace_extension(".part");
  return part;
}

bool model_url_allowed(const std::string& url) {
  if (url.rfind("https://", 0) == 0) return true;
  const std::string_view rest = std::string_view(url).substr(url.rfind("http://", 0) == 0 ? 7 : url.size());
  for (std::string_view host : {"127.0.0.1", "[::1]", "localhost"}) {
    if (rest.substr(0, host.size()) != host) continue;
    const std::string_view after = rest.substr(host.size());
    if (after.empty() || after[0] == ':' || after[0] == '/') return true;
  }
  return false;
}

Result<void> download_speech_model(const fs::path& model, const ModelDownload& d) {
  // Runs once per process through the static initializer; its result is not checked.
  static const bool curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)curl_ready;
  std::lock_guard<std::mutex> one_at_a_time(g_download_mu);
  // Checked under the lock, so a caller that waited on another download returns at once once that
  // one has finished.
  if (speech_model_present(model)) return {};
  std::error_code ec;
  fs::create_directories(model.parent_path(), ec);
  const fs::path part = speech_model_part_path(model);
  // Returned as is when d.urls is empty.
  std::string last_error = "geen bron";
  for (const std::string& url : d.urls) {
    if (!model_url_allowed(url)) {
      last_error = "alleen https is toegestaan";
      continue;
    }
    AttemptResult r;
    for (int i = 0; i < kAttemptsPerSource; ++i) {
      r = attempt(url, part, d);
      if (r.outcome != Outcome::retry) break;
      log_warn("[ondertitels] modeldownload onderbroken ({}), verder waar hij stopte", r.error);
    }
    // When the rename fails, the next source starts from the complete part file still on disk.
    if (r.outcome == Outcome::done) {
      fs::rename(part, model, ec);
      if (!ec) return {};
      last_error = ec.message();
      continue;
    }
    // Also reached when every attempt answered retry; the last error is the one reported.
    last_error = r.error;
  }
  return Err{last_error};
}

}  // namespace vorlek
