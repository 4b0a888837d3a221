// Clip import: video and picture files from elsewhere (a console, a phone)
// copied into the save folder under a free name and entered as clips of
// kind "import". The chosen files stay where they were.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "library/library.h"
#include "platform/file_dialogs.h"

namespace vorlek {

// The accepted extensions, lower case, in the file dialog's order.
const std::vector<std::string>& import_extensions();

// The same dialog description with the import dialog's title.
platform::FileDialogSpec set_import_dialog_title(platform::FileDialogSpec spec);
// The import dialog: that title and one filter "Video's en afbeeldingen".
platform::FileDialogSpec import_dialog_spec();

// A list of ClipViews, one per imported file in the order of `paths`. Files
// of other types are skipped; the first failed copy or record ends the call
// ("Kopiëren mislukt: <system text>"), keeping what was imported before it.
Result<json> import_clips(ClipLibrary& lib, const std::vector<std::filesystem::path>& paths);

// The toast title for n imported files: "1 bestand geïmporteerd",
// "3 bestanden geïmporteerd".
std::string import_toast_title(std::size_t n);

}  // namespace vorlek
