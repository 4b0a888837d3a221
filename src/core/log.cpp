#include "core/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <system_error>

#include "core/paths.h"

namespace vorlek {
namespace fs = std::filesystem;

namespace {

constexpr off_t kRotateAbove = 4 * 1024 * 1024;

// Leaked on purpose: threads may still log while static objects are destroyed at exit.
std::mutex& log_mutex() {
  static auto* m = new std::mutex;
  return *m;
}

// "[2026-01-31 18:05:09.042] [info] " in local time.
std::string line_prefix(LogLevel level) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  localtime_r(&ts.tv_sec, &local);
  char date[32];
  std::size_t n = std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
  date[n] = '\0';
  char prefix[64];
  std::snprintf(prefix, sizeof prefix, "[%s.%03ld] [%s] ", date, static_cast<long>(ts.tv_nsec / 1000000),
                level == LogLevel::warn ? "warn" : "info");
  return prefix;
}

void write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    done += static_cast<std::size_t>(w);
  }
}

}  // namespace

fs::path log_path() {
  fs::path dir = data_dir() / "logs";
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir / "main.log";
}

void log_line(LogLevel level, std::string_view message) {
  try {
    std::lock_guard lock(log_mutex());
    fs::path path = log_path();

    struct stat st{};
    if (::stat(path.c_str(), &st) == 0 && st.st_size > kRotateAbove) {
      fs::path old = path;
      old.replace_extension("old.log");
      ::rename(path.c_str(), old.c_str());  // on failure the line goes to the large file
    }

    // Opened and closed per line so the user can move or delete the file at any time.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd < 0) return;
    std::string line = line_prefix(level);
    line.append(message);
    line.push_back('\n');
    write_all(fd, line);
    ::close(fd);
  } catch (...) {
    // The log never fails its caller; the line is lost.
  }
}

}  // namespace vorlek
