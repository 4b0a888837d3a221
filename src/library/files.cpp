#include "library/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "app/log.h"
#include "app/paths.h"
#include "app/sys.h"

namespace vorlek {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTempMark = ".tmp-";

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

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

void sync_folder(const fs::path& folder) {
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

Result<void> write_file_replacing(const fs::path& target, std::string_view bytes) {
  // A random suffix and O_EXCL: two writers never share a temporary file.
  fs::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    tmp = target;
    tmp += std::string(kTempMark) + random_id(6);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return Err{errno_text(errno)};
  }
  if (fd < 0) return Err{errno_text(EEXIST)};
  bool ok = write_all(fd, bytes);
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

LoadedDoc read_json_doc(const fs::path& file, json::value_t wanted) {
  LoadedDoc doc;
  std::error_code ec;
  auto st = fs::symlink_status(file, ec);
  if (ec || st.type() == fs::file_type::not_found) {
    doc.state = (ec && ec != std::errc::no_such_file_or_directory) ? DocState::bad : DocState::missing;
    return doc;
  }
  doc.state = DocState::bad;
  std::ifstream in(file, std::ios::binary);
  if (!in) return doc;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return doc;
  // The parser allows white space only around the value; anything else after
  // it makes the document invalid.
  json value = json::parse(ss.str(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || value.type() != wanted) return doc;
  doc.state = DocState::good;
  doc.value = std::move(value);
  return doc;
}

LibraryFileLoad load_library_file(const fs::path& file, json::value_t wanted) {
  LibraryFileLoad out;
  out.value = json(wanted);
  LoadedDoc doc = read_json_doc(file, wanted);
  std::vector<fs::path> temps = leftover_temporaries(file);
  if (doc.state == DocState::good) {
    out.value = std::move(doc.value);
  } else {
    if (doc.state == DocState::bad) {
      out.was_bad = true;
      fs::path aside = file;
      aside += ".bad-" + std::to_string(now_ms());
      std::error_code ec;
      fs::rename(file, aside, ec);
      if (ec) {
        log_warn("[library] {} is onleesbaar en kon niet opzij worden gezet: {}", path_to_string(file),
                 ec.message());
      } else {
        log_warn("[library] {} is onleesbaar; bewaard als {}", path_to_string(file), path_to_string(aside));
      }
    }
    // A temporary file only exists when a save was cut short; a complete one
    // holds the newest state the program wrote.
    for (const fs::path& t : temps) {
      LoadedDoc cand = read_json_doc(t, wanted);
      if (cand.state != DocState::good) continue;
      log_warn("[library] {} hersteld uit {}", path_to_string(file), path_to_string(t));
      out.value = std::move(cand.value);
      break;
    }
  }
  for (const fs::path& t : temps) {
    std::error_code ec;
    fs::remove(t, ec);
  }
  return out;
}

std::string library_file_text(const json& doc) {
  return doc.dump(2, ' ', false, json::error_handler_t::replace);
}

}  // namespace vorlek
