// Render outputs land in the save folder only when complete: FFmpeg (or a
// copy) writes to a name the library scan passes over ("X.<rand>.part.ext"),
// which is then moved onto a free name without ever replacing a file.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "core/result.h"

namespace vorlek {

// "<folder>/<stem>.<8 hex>.part.<ext>" for the final name `final_path`.
std::filesystem::path partial_path_for(const std::filesystem::path& final_path);

// Moves `partial` to `target`, or, when another writer took that name
// meanwhile, to the next name `next_free` gives. The partial file is removed
// on failure; the error is the system's text.
Result<std::filesystem::path> move_into_place(const std::filesystem::path& partial, std::filesystem::path target,
                                              const std::function<std::filesystem::path()>& next_free);

}  // namespace vorlek
