/*
 * Reads positional page-call arguments and turns JSON values into typed or optional C++ values,
 * giving a default instead of failing on a wrong type. asset_url picks a configured picture
 * address or builds one on the given server.
 */
#include "core/ipc.h"

#include <cmath>
#include <limits>

#include "core/text.h"

namespace vorlek {

namespace {
// A missing argument yields a reference to one static null value, so every caller gets a valid
// reference and treats it as absent.
const json& arg_at(const json& args, std::size_t index) {
  static const json null_value;
  if (!args.is_array() || index >= args.size()) return null_value;
  return args[index];
}
}  // namespace

std::string ipc_arg_string(const json& args, std::size_t index) {
  const json& v = arg_at(args, index);
  if (v.is_null()) return {};
  if (v.is_string()) return v.get<std::string>();
  // Non-strings are written compactly, so 42 gives "42" and true gives "true"; invalid UTF-8
  // inside is replaced rather than throwing.
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

json ipc_arg_value(const json& args, std::size_t index) { return arg_at(args, index); }

std::optional<double> json_number_f64(const json& v) {
  if (!v.is_number()) return std::nullopt;
  return v.get<double>();
}

std::optional<std::int64_t> json_whole_i64(const json& v) {
  // A value above the int64 maximum gives nullopt, and so does any floating number, even 3.0.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

std::vector<std::string> json_string_list(const json& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& e : v) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

// nullopt becomes JSON null, and present text is passed through to_valid_utf8 first.
json optional_text_to_json(const std::optional<std::string>& path) {
  if (!path) return nullptr;
  return to_valid_utf8(*path);
}

json optional_text_to_json_2(const std::optional<std::string>& path) { return optional_text_to_json(path); }

std::string title_or_payload_title(const std::optional<std::string>& text, const json& value) {
  if (text) return *text;
  if (value.is_object()) {
    auto it = value.find("title");
    if (it != value.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

std::optional<json> keep_if_video(const std::optional<json>& clip) {
  if (!clip || !clip->is_object()) return std::nullopt;
  auto it = clip->find("type");
  if (it == clip->end() || !it->is_string() || it->get<std::string>() != "video") return std::nullopt;
  return clip;
}

std::optional<std::vector<std::string>> json_array_to_strings(const std::optional<json>& array) {
  if (!array) return std::nullopt;
  return json_string_list(*array);
}

std::optional<std::vector<std::uint8_t>> json_array_to_bytes(const std::optional<json>& array) {
  if (!array) return std::nullopt;
  std::vector<std::uint8_t> out;
  // A present non-array gives an empty list, not nullopt. Each element yields one byte, so the
  // lengths match: 300 becomes 44, and negative or non-integer elements become 0.
  if (!array->is_array()) return out;
  out.reserve(array->size());
  for (const auto& e : *array) {
    std::uint8_t b = 0;
    if (e.is_number_unsigned()) {
      b = static_cast<std::uint8_t>(e.get<std::uint64_t>() % 256);
    } else if (e.is_number_integer() && e.get<std::int64_t>() >= 0) {
      b = static_cast<std::uint8_t>(e.get<std::int64_t>() % 256);
    }
    out.push_back(b);
  }
  return out;
}

std::optional<std::pair<std::string, std::string>> chat_clip_pair(const std::optional<std::string>& title) {
  if (!title) return std::nullopt;
  return std::pair<std::string, std::string>{"Chat-clip", *title};
}

namespace {

// True when the UTF-8 text holds a character other than Unicode white space.
bool has_visible_text(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte sets the sequence length: below 0x80 one byte, 110xxxxx two, 1110xxxx three,
    // anything else four. For example, 0xE3 0x80 0x80 decodes to U+3000, which counts as space.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
    // A sequence cut short by the end of the text counts as visible.
    if (i + len > text.size()) return true;
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    bool space = (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
                 (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
                 cp == 0x205F || cp == 0x3000;
    if (!space) return true;
    i += len;
  }
  return false;
}

}  // namespace

// Whitespace-only text counts as not set, so a member "  " with server "S" and file "logo.png"
// falls back to "S/assets/logo.png".
std::string asset_url(const json& remote, std::string_view key, std::string_view server, std::string_view file) {
  if (remote.is_object()) {
    auto it = remote.find(key);
    if (it != remote.end() && it->is_string() && has_visible_text(it->get_ref<const std::string&>())) {
      return it->get<std::string>();
    }
  }
  std::string url(server);
  url += "/assets/";
  url += file;
  return url;
}

}  // namespace vorlek
