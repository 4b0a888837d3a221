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

// An open dialog for several files: its title and one filter of extensions
// (without dots, matched in any letter case).
struct FileDialogSpec {
  std::string title;
  std::string filter_name;
  std::vector<std::string> extensions;
};
// The chosen files in the dialog's order; none when cancelled.
std::vector<std::string> choose_files(const FileDialogSpec& spec);

}  // namespace vorlek::platform
