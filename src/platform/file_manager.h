// The desktop's file manager over the session bus.
#pragma once

#include <filesystem>

namespace vorlek::platform {

// Asks the file manager to show the file selected
// (org.freedesktop.FileManager1.ShowItems). False when there is no session
// bus, no file manager answers, or the call fails; blocks up to 10 s.
bool file_manager_show_item(const std::filesystem::path& file);

}  // namespace vorlek::platform
