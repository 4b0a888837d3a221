// Named, coloured folders of the clip library, kept in
// <saveDir>/.vorlek/folders.json. A clip is in a folder when its record's
// "folder" holds the folder's "id"; folders also shield their clips from the
// storage limit.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "library/library.h"

namespace vorlek {

// Folder copies with "count": the number of clips in each.
json list_folders(ClipLibrary& lib);
// Writes folders.json and announces the change (also after a failure).
Result<void> save_folders(ClipLibrary& lib);
// "Geef de map een naam." / "Ongeldige kleur voor de map." (a text that is
// not "#" and six hexadecimal digits; any other kind than text is stored as
// null) / "Er bestaat al een map met deze naam."
Result<json> create_folder(ClipLibrary& lib, const std::string& name, const json& color);
// "Geef de map een naam." / "Map niet gevonden"
Result<json> rename_folder(ClipLibrary& lib, const std::string& id, const std::string& name);
// Removes the folder; its clips leave it and stay.
Result<void> delete_folder(ClipLibrary& lib, const std::string& id);
// Moves the clips into the folder, or out of any folder with none.
// "Map niet gevonden" when the folder does not exist.
Result<void> move_clips(ClipLibrary& lib, const std::vector<std::string>& clip_ids,
                        const std::optional<std::string>& folder_id);

// A folder name: trimmed of white space, then cut to 40 characters.
std::string clean_folder_name(const std::string& name);

}  // namespace vorlek
