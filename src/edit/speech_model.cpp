/*
 * Downloads the speech model into a .part file beside it, resumes cut transfers with a Range
 * request, and checks a SHA-256 over the whole file before renaming it onto the model's name.
 * download_speech_model allows one download at a time in the process. It tries each allowed source
 * up to five times while attempt reports retry, then moves on to the next source. attempt appends
 * to the part file, hashes what is already there first, and then writes and hashes the response
 * through the sink's begin and chunk callbacks.
 */
#include "edit/speech_model.h"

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
#include "platform/http_client.h"

namespace vorlek {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kBlock = 262144;
constexpr int kAttemptsPerSource = 5;

std::mutex g_download_mu;

std::string lower_ascii(std::string s) {
  // Lowercasing the expected sum lets it match the lowercase hex digest whatever case it was given
  // in.
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return s;
}

std::string hex(const unsigned char* bytes, unsigned n) {
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", bytes[i]);
  return out;
}

struct HashCtx {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  HashCtx() { reset(); }
  ~HashCtx() { EVP_MD_CTX_free(ctx); }
  void reset() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
  void update(const void* p, std::size_t n) { EVP_DigestUpdate(ctx, p, n); }
  // This ends the digest, so reset is needed before the context is used again.
  std::string final_hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_DigestFinal_ex(ctx, md, &n);
    return hex(md, n);
  }
};

// Hashes what an earlier, cut transfer left in the file.
bool hash_existing(FILE* file, HashCtx& hash, std::uint64_t& bytes) {
  std::vector<char> buf(kBlock);
  bytes = 0;
  if (std::fseek(file, 0, SEEK_SET) != 0) return false;
  for (;;) {
    size_t n = std::fread(buf.data(), 1, buf.size(), file);
    hash.update(buf.data(), n);
    bytes += n;
    // A short read means end of file or an error, and ferror tells the two apart.
    if (n < buf.size()) return !std::ferror(file) && std::fseek(file, 0, SEEK_END) == 0;
  }
}

enum class Outcome { done = 1, retry = 2, failed = 3 };

struct AttemptResult {
  Outcome outcome = Outcome::failed;
  std::string error;
};

AttemptResult attempt(const std::string& url, const fs::path& part, const ModelDownload& d) {
  std::error_code ec;
  // "a+b" creates the file when it is missing, lets reads start anywhere, and always writes at the
  // end.
  FILE* file = std::fopen(part.c_str(), "a+b");
  if (!file) return {Outcome::failed, std::generic_category().message(errno)};
  std::unique_ptr<FILE, int (*)(FILE*)> closer(file, &std::fclose);
  std::vector<char> file_buffer(kBlock);
  // setvbuf has to come before any other operation on the stream, which is why it runs before
  // hash_existing reads.
  setvbuf(file, file_buffer.data(), _IOFBF, file_buffer.size());
  HashCtx hash;
  std::uint64_t existing = 0;
  if (!hash_existing(file, hash, existing)) return {Outcome::failed, std::generic_category().message(errno)};

  // What arrives is appended to the file; a server that ignores the range
  // and sends the whole file again starts it over.
  std::uint64_t received = 0, expected = 0;
  bool write_failed = false, http_error = false;
  int write_errno = 0;
  double last_reported = -1;
  HttpBodySink sink;
  sink.begin = [&](const HttpResponse& head) -> Result<void> {
    if (head.status >= 400) {
      http_error = true;
      return Err{fmt::format("HTTP {}", head.status)};
    }
    // A status other than 206 with bytes already present means the server is sending the whole
    // body. The file is emptied and hashing starts over; for example, 1000 bytes kept and a 200
    // reply leaves existing at 0.
    if (head.status != 206 && existing > 0) {
      if (::ftruncate(fileno(file), 0) != 0 || ::fseek(file, 0, SEEK_SET) != 0) {
        write_failed = true;
        write_errno = errno;
        return Err{std::generic_category().message(errno)};
      }
      existing = 0;
      hash.reset();
    }
    const std::string length = head.header("content-length");
    // Only digits and fewer than 20 characters are accepted, so stoull neither throws nor
    // overflows. With 1000 bytes kept and a length of 5000, expected is 6000. A value of 0 means
    // the length is unknown and turns progress off.
    const bool plain = !length.empty() && length.size() < 20 && length.find_first_not_of("0123456789") == std::string::npos;
    expected = plain && std::stoull(length) > 0 ? existing + std::stoull(length) : 0;
    return {};
  };
  sink.chunk = [&](const char* data, std::size_t n) {
    if (n > 0 && std::fwrite(data, 1, n, file) != n) {
      write_failed = true;
      write_errno = errno ? errno : EIO;
      return false;
    }
    hash.update(data, n);
    received += n;
    if (expected > 0 && d.progress) {
      const double f = static_cast<double>(existing + received) / static_cast<double>(expected);
      // Starting from -1 makes the first chunk report. After that, progress is reported only when
      // it has grown by more than 0.01.
      if (f - last_reported > 0.01) {
        last_reported = f;
        d.progress(f);
      }
    }
    return true;
  };
  HttpRequest request{.url = url, .timeout = std::chrono::seconds(1800), .max_body = kSpeechModelMaxBytes};
  // This asks for the rest of the file from the first missing byte, for example "bytes=1000-".
  if (existing > 0) request.header("Range", fmt::format("bytes={}-", existing));
  const Result<HttpResponse> reply = api_agent().send(request, sink);

  // A write failure deletes the part file, so the next attempt starts from the first byte.
  if (write_failed) {
    closer.reset();
    fs::remove(part, ec);
    return {Outcome::failed, std::generic_category().message(write_errno)};
  }
  // The flush happens before the reply is examined, so every buffered byte is in the file
  // whichever branch follows.
  if (std::fflush(file) != 0) {
    const int e = errno;
    closer.reset();
    fs::remove(part, ec);
    return {Outcome::failed, std::generic_category().message(e)};
  }
  if (!reply) {
    const std::string why = reply.error();
    if (http_error && existing > 0) {
      // The server refuses the range (it may not know the file any more):
      // next time from the first byte.
      closer.reset();
      fs::remove(part, ec);
      return {Outcome::retry, why};
    }
    // A cut transfer keeps what arrived, for the next attempt to resume.
    return {received > 0 ? Outcome::retry : Outcome::failed, why};
  }
  const std::uint64_t total = existing + received;
  if (total < kSpeechModelMinBytes) {
    closer.reset();
    fs::remove(part, ec);
    return {Outcome::failed, "onvolledige download"};
  }
  // The hash covers the kept bytes followed by the new ones, so it is a sum over the whole file.
  if (hash.final_hex() != lower_ascii(d.sha256)) {
    closer.reset();
    fs::remove(part, ec);
    return {Outcome::failed, "download beschadigd (controlegetal klopt niet)"};
  }
  // The file is synced before the caller renames it, so the model's contents are on disk. On
  // failure the part file is kept.
  if (::fsync(fileno(file)) != 0) {
    const int e = errno;
    closer.reset();
    return {Outcome::failed, std::generic_category().message(e)};
  }
  return {Outcome::done, {}};
}

}  // namespace

bool speech_model_present(const fs::path& model) {
  std::error_code ec;
  if (!fs::is_regular_file(model, ec)) return false;
  const auto size = fs::file_size(model, ec);
  return !ec && size > kSpeechModelMinBytes;
}

fs::path speech_model_part_path(const fs::path& model) {
  fs::path part = model;
  part.replace_extension(".part");
  return part;
}

bool model_url_allowed(const std::string& url) { return http_url_allowed(url); }

Result<void> download_speech_model(const fs::path& model, const ModelDownload& d) {
  std::lock_guard<std::mutex> one_at_a_time(g_download_mu);
  // The check is inside the lock, so a caller that waited for another download returns as soon as
  // that one finished.
  if (speech_model_present(model)) return {};
  std::error_code ec;
  fs::create_directories(model.parent_path(), ec);
  const fs::path part = speech_model_part_path(model);
  std::string last_error = "geen bron";
  for (const std::string& url : d.urls) {
    if (!model_url_allowed(url)) {
      last_error = "alleen https is toegestaan";
      continue;
    }
    AttemptResult r;
    for (int i = 0; i < kAttemptsPerSource; ++i) {
      r = attempt(url, part, d);
      // After five retries the part file is kept, so the next source resumes from it with a Range
      // request.
      if (r.outcome != Outcome::retry) break;
      log_warn("[ondertitels] modeldownload onderbroken ({}), verder waar hij stopte", r.error);
    }
    if (r.outcome == Outcome::done) {
      // A failed rename moves on to the next source with that error.
      fs::rename(part, model, ec);
      if (!ec) return {};
      last_error = ec.message();
      continue;
    }
    last_error = r.error;
  }
  // With no sources at all, the initial error is returned.
  return Err{last_error};
}

}  // namespace vorlek
