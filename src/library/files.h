// The library's own files (index.json, folders.json): written so that a crash
// or a second writer can never leave a half-written file, and read so that a
// bad file is set aside instead of being silently replaced.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/files.h"
#include "core/json.h"
#include "core/result.h"

namespace vorlek {

enum class DocState { missing = 1, good = 2, bad = 3 };

struct LoadedDoc {
  DocState state = DocState::missing;
  json value;  // the document when good
};

// Reads a JSON document of the wanted type (object or array) whose text may be
// surrounded by white space only. A file that exists but cannot be read,
// does not parse or holds another type is `bad`.
LoadedDoc read_json_doc(const std::filesystem::path& file, json::value_t wanted);

// Loads one of the library's files. A bad file is renamed to
// "<name>.bad-<now_ms>" so that the next save cannot overwrite it, and the
// newest complete temporary file is taken in its place when there is one.
// `recovered_bad` tells the caller that the file was bad (even when a
// temporary file stood in). Leftover temporaries are removed afterwards.
// Logs a warning for a bad file. Callers must hold the file's save lock.
struct LibraryFileLoad {
  json value;            // of the wanted type; empty when nothing usable
  bool was_bad = false;
};
LibraryFileLoad load_library_file(const std::filesystem::path& file, json::value_t wanted);

// The pretty layout of the library files: two spaces, sorted keys, no line
// feed at the end. Text that is not valid UTF-8 is replaced, never thrown on.
std::string library_file_text(const json& doc);

}  // namespace vorlek
