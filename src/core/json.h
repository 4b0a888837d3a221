// One JSON type for the whole program. nlohmann's default object is a sorted
// map, so every object we write keeps its keys in byte order.
#pragma once

#include <nlohmann/json.hpp>

namespace vorlek {
using json = nlohmann::json;
}
