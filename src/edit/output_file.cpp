/*
 * Gives a render a temporary name in its own folder, keeping the extension last (clip.mp4 becomes
 * clip.<random>.part.mp4), and moves the finished file onto a free name without ever overwriting
 * an existing one.
 */
#include "edit/output_file.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <system_error>

#include "core/paths.h"
#include "core/sys.h"

namespace vorlek {
namespace fs = std::filesystem;

fs::path partial_path_for(const fs::path& final_path) {
  std::string ext = path_to_string(final_path.extension());
  return final_path.parent_path() / (path_to_string(final_path.stem()) + "." + random_id(4) + ".part" + ext);
}

Result<fs::path> move_into_place(const fs::path& partial, fs::path target, const std::function<fs::path()>& next_free) {
  // A bounded number of tries: each failed one means another writer took the name.
  for (int tries = 0; tries < 1000; ++tries) {
    // RENAME_NOREPLACE makes the kernel fail with EEXIST instead of replacing the target, so
    // checking that the name is free and moving the file happen in one step.
    if (::renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return target;
    if (errno != EEXIST) break;
    target = next_free();
  }
  std::string why = std::generic_category().message(errno);
  std::error_code ec;
  fs::remove(partial, ec);
  return Err{why};
}

}  // namespace vorlek
