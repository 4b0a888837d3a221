/*
 * Replaces a file whole by writing a uniquely named temporary beside the target, flushing it,
 * renaming it over the target and then flushing the folder. leftover_temporaries finds such
 * temporaries by the same "<name>.tmp-" prefix.
 */
#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

#include "core/sys.h"

namespace vorlek {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTempMark = ".tmp-";

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Loops because write may take only part of the bytes. A signal interruption is retried, and any
// other error returns false with errno set.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Flushing the folder makes the rename itself durable. A folder that cannot be opened is skipped
// without a report.
void sync_folder(const fs::path& folder) {
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

Result<void> write_file_replacing(const fs::path& target, std::string_view bytes, mode_t mode) {
  // A random suffix and O_EXCL: two writers never share a temporary file.
  fs::path tmp;
  int fd = -1;
  // Only a name clash (EEXIST) tries a new suffix, up to 8 times; any other open error ends the
  // call at once.
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    tmp = target;
    tmp += std::string(kTempMark) + random_id(6);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return Err{errno_text(errno)};
  }
  if (fd < 0) return Err{errno_text(EEXIST)};
  bool ok = write_all(fd, bytes);
  // errno is saved at once because the later fsync, close and rename calls overwrite it, so the
  // first failure's text is the one returned.
  int err = ok ? 0 : errno;
  if (ok && ::fsync(fd) != 0) {
    ok = false;
    err = errno;
  }
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && ::rename(tmp.c_str(), target.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return Err{errno_text(err)};
  }
  sync_folder(target.parent_path());
  return {};
}

std::vector<fs::path> leftover_temporaries(const fs::path& target) {
  std::vector<std::pair<fs::file_time_type, fs::path>> found;
  std::string prefix = target.filename().native() + std::string(kTempMark);
  std::error_code ec;
  // A folder that cannot be read, or an error mid-scan, ends the scan with what was found so far.
  // Files whose time cannot be read are left out, and stable_sort keeps directory order among
  // equal times.
  for (fs::directory_iterator it(target.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.filename().native().rfind(prefix, 0) != 0) continue;
    std::error_code tec;
    auto t = fs::last_write_time(p, tec);
    if (!tec) found.emplace_back(t, p);
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<fs::path> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

}  // namespace vorlek
