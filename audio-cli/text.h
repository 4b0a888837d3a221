// Small text helpers of vorlek-audio. Everything it prints is UTF-8 as the
// system gives it; no conversion is needed on this side.
#pragma once

#include <string>
#include <string_view>

namespace vorlek::audio {

// The body of a JSON string: backslash before a double quote and a
// backslash, and every control byte escaped, so a name with a tab or a line
// feed cannot break its line. Other bytes (UTF-8 included) pass unchanged.
std::string jsonEsc(std::string_view text);

// Lower-cases ASCII letters byte by byte; other bytes stay as they are.
std::string lower(std::string_view text);

}  // namespace vorlek::audio
