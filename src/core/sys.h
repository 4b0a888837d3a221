// Small system services shared by the whole program: autostart, program
// paths, time, ids and text.
// None keeps state; any thread may call them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vorlek {

// Writes or removes the XDG autostart entry vorlek.desktop
// ($XDG_CONFIG_HOME/autostart, default ~/.config/autostart) that starts this
// program with --autostart.
void set_autostart(bool on);

// Folder of the running program; empty when unknown.
std::filesystem::path exe_dir();
// The running program's own path; empty when unknown.
std::filesystem::path exe_path();
// First existing of <exe>/bin/NAME, <exe>/NAME, <exe>/resources/bin/NAME.
std::optional<std::filesystem::path> helper_bin_dir(std::string_view file_name);

// Wall-clock milliseconds since the epoch; 0 before 1970.
std::uint64_t now_ms();
// Local time as "%Y-%m-%d %H-%M-%S", fit for a file name.
std::string file_timestamp();
// n bytes from the system CSPRNG as 2n lowercase hex digits.
std::string random_id(std::size_t n_bytes);
// Drops characters no file name may hold, trims, keeps 60 characters,
// "Vorlek" when nothing is left.
std::string sanitize_filename(std::string_view text);
// application/x-www-form-urlencoded form of the UTF-8 bytes.
std::string percent_encode(std::string_view text);
// One segment of a URL path: every byte but letters, digits and "-._~" as
// %XX (a space as "%20", never "+", which a path keeps as a plus), and a
// text of only dots encoded whole so it cannot step up a folder.
std::string percent_encode_path_segment(std::string_view text);

// True when a Linux executable name stands for a name in the design's form:
// equal ignoring ASCII case, or equal to it without its ".exe" ("ffmpeg.exe"
// matches "ffmpeg" and "FFMPEG").
bool exe_name_matches(std::string_view design_name, std::string_view exe_name);

// helper_bin_dir with the program folder given.
std::optional<std::filesystem::path> helper_bin_in(const std::filesystem::path& folder,
                                                   std::string_view file_name);
// The autostart file's text for the program at `program`.
std::string autostart_entry(const std::filesystem::path& program);

// One argument of a desktop file's Exec key, quoted and escaped.
std::string desktop_exec_quote(const std::string& arg);

}  // namespace vorlek
