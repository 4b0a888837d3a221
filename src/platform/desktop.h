// Desktop services on top of the process layer: ending our leftover helper
// processes, and opening or revealing files with the desktop's own handlers.
#pragma once

#include <filesystem>
#include <string>

namespace vorlek {

// Ends FFmpeg / vorlek-audio / vorlek-whisper processes of this user whose
// executable lies in the program's folder or below it. Skipped entirely when
// the program's own path is unknown.
void kill_leftover_helpers();

// Starts the desktop's opener (xdg-open) detached with the one argument.
bool start_explorer(const std::string& argument);
// Opens a folder, file or link with the desktop's default handler.
void open_path(const std::string& target);
// Shows the file selected in the file manager, else opens its folder.
void reveal_in_explorer(const std::string& path);

// kill_leftover_helpers with the program folder given (absolute; the real one
// or a test's). Returns how many processes were ended.
int kill_leftover_helpers_in(const std::filesystem::path& folder);

}  // namespace vorlek
