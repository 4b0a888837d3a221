// The desktop's own file dialogs (GtkFileChooserNative), shown on the main
// loop while the calling worker waits for the user. Never call from the main
// thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vorlek::platform {

// A folder; `start` (when not empty) is where the dialog opens. None when
// cancelled.
std::optional<std::string> choose_folder(const std::string& start);
// One file, with one filter of the given extensions (without dots).
std::optional<std::string> choose_file(const std::string& filter_name, const std::vector<std::string>& extensions);

}  // namespace vorlek::platform
