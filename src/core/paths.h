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
// <data>/camtest.jpg: the camera test's picture, the one file of the data
// folder that a page shows.
std::filesystem::path camera_test_picture();

// The path as UTF-8 text; bytes that are not valid UTF-8 become U+FFFD.
std::string path_to_string(const std::filesystem::path& p);

// Default save folder: the user's Videos folder (xdg-user-dir VIDEOS, else
// ~/Videos) joined with "Vorlek". Not created.
std::filesystem::path default_save_dir();

// The built-in sound effects: the first existing of "sfx" beside the program,
// "resources/sfx" beside it and "../../app/resources/sfx" from the current
// folder; "sfx" beside the program when none exists.
std::filesystem::path sfx_dir();
// The same search from a given program folder and current folder.
std::filesystem::path sfx_dir_in(const std::filesystem::path& program_folder, const std::filesystem::path& cwd);
// "music" or "stickers" beside the sound-effects folder, wherever that was
// found (beside the program when it has no parent).
std::filesystem::path asset_folder(const std::string& kind);
std::filesystem::path asset_folder_of(const std::filesystem::path& sfx, const std::filesystem::path& program_folder,
                                      const std::string& kind);

}  // namespace vorlek
