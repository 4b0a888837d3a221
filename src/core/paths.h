// The data folder and path text helpers.
#pragma once

#include <filesystem>
#include <string>

namespace vorlek {

// $XDG_DATA_HOME/Vorlek (default ~/.local/share/Vorlek; the system temp folder
// when neither resolves). Created with its parents on every call; a failure to
// create is ignored. Read from the environment each time, so tests can point
// it elsewhere.
std::filesystem::path data_dir();

// The path as UTF-8 text; bytes that are not valid UTF-8 become U+FFFD.
std::string path_to_string(const std::filesystem::path& p);

// Default save folder: the user's Videos folder (xdg-user-dir VIDEOS, else
// ~/Videos) joined with "Vorlek". Not created.
std::filesystem::path default_save_dir();

}  // namespace vorlek
