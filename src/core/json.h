// One JSON type for the whole program. nlohmann's default object is a sorted
// map, so every object we write keeps its keys in byte order.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vorlek {
using json = nlohmann::json;

// A JSON value already written out as text: a large answer kept between
// changes, so it is not built and written again for every call. It travels
// as a binary value of its own subtype, which parsed JSON never holds.
json raw_json(std::string_view text);
// The text of such a value; none for any other value.
std::optional<std::string_view> raw_json_text(const json& value);
// `value` with raw JSON text parsed back into a value (for callers inside the
// program); any other value as it is.
json resolve_raw_json(json value);
}
