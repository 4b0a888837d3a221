// The desktop clipboard (GTK, CLIPBOARD selection). The work runs on the GTK
// main loop; a caller on another thread waits for it (at most 2 s). No
// failure is logged: no display, no running main loop, a refused owner.
#pragma once

#include <string>

namespace vorlek::platform {

// Puts UTF-8 text on the clipboard.
void copy_text_to_clipboard(const std::string& text);

// Puts one file on the clipboard (text/uri-list and
// x-special/gnome-copied-files), so pasting in a file manager or a chat
// program pastes the file. True when the clipboard took it.
bool copy_file_to_clipboard(const std::string& path);

}  // namespace vorlek::platform
