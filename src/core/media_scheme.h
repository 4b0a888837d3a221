// What the local media server may hand to the pages, and how a media URL
// turns into a file and a byte range. No sockets here: the server itself is
// src/platform/media_server.h.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlek {

class SettingsStore;

// The folders (and the one file) media may come from, in order, and the
// places inside them that are never served (the settings file and the token
// files hold secrets; the logs and the speech models are no page's business).
struct MediaRoots {
  std::vector<std::filesystem::path> allowed;
  std::vector<std::filesystem::path> never_served;
};

// The save folder (`saveDir`, skipped when empty), the camera's test picture
// <data>/camtest.jpg (the only file of the data folder a page shows) and the
// folders of the built-in sounds, music and stickers (sfx_dir, asset_folder);
// never served, also when the save folder holds the data folder:
// <data>/settings.json, <data>/session-token.secret, <data>/game-token (and
// their temporaries and set-aside copies, whose names start with the file's
// name and a dot), <data>/logs and <data>/models.
MediaRoots media_roots(const SettingsStore* store);
// Same, with the published context's store (no save folder before set-up).
MediaRoots program_media_roots();

// MIME type by the lower-cased extension; "application/octet-stream" for any
// other. Matroska is announced as WebM so the web view plays it.
std::string media_mime_type(const std::filesystem::path& file);

// The file path a URL path names: leading "/" removed, "+" kept as a plus
// sign, percent escapes decoded once, invalid UTF-8 replaced by U+FFFD.
std::string media_path_from_url(std::string_view url_path);

// The canonical file when the path lies inside one of the allowed roots
// (component by component, links followed) and in none of the never-served
// places; nullopt otherwise (also when it does not exist).
std::optional<std::filesystem::path> resolve_media_file(const std::string& path, const MediaRoots& roots);

// Largest body of an answer to a range with an end of its own.
inline constexpr std::uint64_t media_chunk_limit = 4194304;

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // inclusive
  std::uint64_t length() const { return end - start + 1; }
};

// The range a "Range" header value asks of a file of `size` bytes; a range
// with an end of its own is capped to the chunk limit, one that runs to the
// end of the file is not. nullopt when it is not satisfiable (answer 416).
std::optional<ByteRange> media_range(std::string_view header_value, std::uint64_t size);

// True when a "Range" header value can be used at all (plain visible ASCII).
bool media_range_usable(std::string_view header_value);

}  // namespace vorlek
