// Text helpers shared across the program.
#pragma once

#include <string>
#include <string_view>

namespace vorlek {

// The bytes as UTF-8; every byte that does not start a valid UTF-8 sequence
// becomes U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace vorlek
