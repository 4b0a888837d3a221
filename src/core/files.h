// Files the program owns are replaced whole: written to a fresh temporary
// file beside the target, flushed, and renamed over it, so a crash or a second
// writer never leaves a half-written file.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace vorlek {

// Writes `bytes` to a fresh "<target>.tmp-<random>" created with `mode` (so a
// private file is private from its first byte), flushes it, renames it over
// `target` and flushes the folder. The temporary file is removed on any
// failure; the error is the system's text.
Result<void> write_file_replacing(const std::filesystem::path& target, std::string_view bytes, mode_t mode = 0644);

// Temporary files that write_file_replacing may have left behind for `target`
// after a crash, newest first.
std::vector<std::filesystem::path> leftover_temporaries(const std::filesystem::path& target);

}  // namespace vorlek
