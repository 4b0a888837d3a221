#include "core/media_scheme.h"

#include <algorithm>
#include <cctype>
#include <system_error>

#include "core/ctx.h"
#include "core/paths.h"
#include "core/store.h"
#include "core/sys.h"
#include "core/text.h"

namespace vorlek {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSettingsFile = "settings.json";

// True when `path` equals `root` or lies below it, compared component by
// component (so /a/bc is not inside /a/b).
bool inside(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

MediaRoots media_roots(const SettingsStore* store) {
  MediaRoots roots;
  if (store) {
    std::string save = store->get_string("saveDir");
    if (!save.empty()) roots.allowed.emplace_back(save);
  }
  // From the data folder the pages show only the camera's test picture; the
  // rest (tokens, settings, logs, the buffer) is no page's business.
  fs::path data = data_dir();
  roots.allowed.push_back(camera_test_picture());
  // The built-in effects, found the way the editor finds them.
  if (!exe_dir().empty()) {
    roots.allowed.push_back(sfx_dir());
    roots.allowed.push_back(asset_folder("music"));
    roots.allowed.push_back(asset_folder("stickers"));
  }
  // Kept out even where the save folder holds the data folder.
  roots.never_served = {data / std::string(kSettingsFile), data / "session-token.secret", data / "game-token",
                        data / "logs", data / "models"};
  return roots;
}

MediaRoots program_media_roots() {
  std::shared_ptr<AppCtx> ctx = try_app_ctx();
  return media_roots(ctx ? ctx->store.get() : nullptr);
}

std::string media_mime_type(const fs::path& file) {
  std::string name = file.filename().string();
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return "application/octet-stream";
  std::string ext = name.substr(dot + 1);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  if (ext == "mp4") return "video/mp4";
  if (ext == "mkv" || ext == "webm") return "video/webm";
  if (ext == "mov") return "video/quicktime";
  if (ext == "m4a") return "audio/mp4";
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  return "application/octet-stream";
}

std::string media_path_from_url(std::string_view url_path) {
  while (!url_path.empty() && url_path.front() == '/') url_path.remove_prefix(1);
  // Decoded as the value of one form pair: it ends at the first '&', and a
  // '+' stays a plus sign instead of becoming a blank.
  url_path = url_path.substr(0, url_path.find('&'));
  std::string bytes;
  bytes.reserve(url_path.size());
  for (std::size_t i = 0; i < url_path.size(); ++i) {
    char c = url_path[i];
    if (c == '%' && i + 2 < url_path.size()) {
      int hi = hex_value(url_path[i + 1]);
      int lo = hex_value(url_path[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    bytes += c;
  }
  return to_valid_utf8(bytes);
}

std::optional<fs::path> resolve_media_file(const std::string& path, const MediaRoots& roots) {
  if (path.empty()) return std::nullopt;
  std::error_code ec;
  fs::path file = fs::canonical(fs::path(path), ec);
  if (ec) return std::nullopt;

  bool allowed = false;
  for (const fs::path& root : roots.allowed) {
    if (root.empty()) continue;
    fs::path canonical_root = fs::canonical(root, ec);
    if (ec) continue;
    if (inside(file, canonical_root)) {
      allowed = true;
      break;
    }
  }
  if (!allowed) return std::nullopt;

  for (const fs::path& hidden : roots.never_served) {
    fs::path place = fs::weakly_canonical(hidden, ec);
    if (ec) place = hidden;
    if (inside(file, place)) return std::nullopt;
    // Temporaries and set-aside copies of these files hold the same secrets.
    const std::string name = place.filename().string();
    const std::string file_name = file.filename().string();
    if (file.parent_path() == place.parent_path() && file_name.size() > name.size() &&
        file_name.compare(0, name.size(), name) == 0 && file_name[name.size()] == '.') {
      return std::nullopt;
    }
  }
  return file;
}

bool media_range_usable(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u < 0x7F);
  });
}

std::optional<ByteRange> media_range(std::string_view value, std::uint64_t size) {
  constexpr std::string_view unit = "bytes=";
  while (value.substr(0, unit.size()) == unit) value.remove_prefix(unit.size());
  std::string_view start_text = "0";
  std::string_view end_text;
  if (std::size_t dash = value.find('-'); dash != std::string_view::npos) {
    start_text = value.substr(0, dash);
    end_text = value.substr(dash + 1);
  }
  const std::uint64_t last = size == 0 ? 0 : size - 1;
  std::uint64_t start = parse_u64(start_text).value_or(0);
  const std::optional<std::uint64_t> given_end = parse_u64(end_text);
  std::uint64_t end = given_end.value_or(last);
  bool to_the_end = !given_end;
  if (start_text.empty() && !end_text.empty()) {
    std::uint64_t n = parse_u64(end_text).value_or(0);
    start = n <= size ? size - n : 0;
    end = last;
    to_the_end = true;
  }
  end = std::min(end, last);
  // A range that runs to the end of the file is answered whole: the web
  // view's player takes the length of such an answer for the rest of the
  // file, so a shortened answer would cut every longer clip off. The body is
  // streamed, so its size costs no memory. Only a range with an end of its
  // own is held to the chunk limit. The start comes from the client: a
  // value near 2^64 must not wrap.
  if (!to_the_end) {
    const std::uint64_t cap_end =
        start > UINT64_MAX - (media_chunk_limit - 1) ? UINT64_MAX : start + (media_chunk_limit - 1);
    end = std::min(end, cap_end);
  }
  if (start < size && start <= end) return ByteRange{start, end};
  return std::nullopt;
}

}  // namespace vorlek
