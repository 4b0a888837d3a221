// Positional argument readers of the page channels and the small converters
// the handlers share. None of them fails: a wrong type gives the default.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"

namespace vorlek {

// `args` is the call's JSON array; an index past its end counts as missing.
std::string ipc_arg_string(const json& args, std::size_t index);
json ipc_arg_value(const json& args, std::size_t index);

// Inline readings on an ipc_arg_value result.
std::optional<double> json_number_f64(const json& v);           // any number
std::optional<std::int64_t> json_whole_i64(const json& v);      // integers in i64 range only
std::vector<std::string> json_string_list(const json& v);       // string elements of an array

json optional_text_to_json(const std::optional<std::string>& path);
json optional_text_to_json_2(const std::optional<std::string>& path);
std::string title_or_payload_title(const std::optional<std::string>& text, const json& value);
std::optional<json> keep_if_video(const std::optional<json>& clip);
std::optional<std::vector<std::string>> json_array_to_strings(const std::optional<json>& array);
std::optional<std::vector<std::uint8_t>> json_array_to_bytes(const std::optional<json>& array);
// A clip title from chat becomes (label "Chat-clip", the title): how the
// save toasts name such a clip.
std::optional<std::pair<std::string, std::string>> chat_clip_pair(const std::optional<std::string>& title);

// The address of a picture the remote configuration may name: its member
// `key` when that is a text with more than white space (returned as it is),
// else "<server>/assets/<file>".
std::string asset_url(const json& remote, std::string_view key, std::string_view server, std::string_view file);

}  // namespace vorlek
