// The program's one log file: <data>/logs/main.log, one old generation.
// Never blocks the caller on a failure and never reports one.
#pragma once

#include <filesystem>
#include <string_view>

#include <fmt/format.h>

namespace vorlek {

enum class LogLevel { info = 1, warn = 2 };

// Appends "[YYYY-MM-DD HH:MM:SS.mmm] [info] message\n". Rotates a file larger
// than 4 MiB to main.old.log first. Safe from any thread, even while holding
// other locks (it takes none but its own).
void log_line(LogLevel level, std::string_view message);

// <data>/logs/main.log; creates the logs folder on every call.
std::filesystem::path log_path();

inline void log_info(std::string_view message) { log_line(LogLevel::info, message); }
inline void log_warn(std::string_view message) { log_line(LogLevel::warn, message); }

template <class... Args>
void log_info(fmt::format_string<Args...> f, Args&&... args) {
  log_line(LogLevel::info, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void log_warn(fmt::format_string<Args...> f, Args&&... args) {
  log_line(LogLevel::warn, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace vorlek
