// The process snapshot from /proc, the name-or-pid rule and process trees.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace vorlek::audio {

struct Proc {
  uint32_t pid = 0;
  uint32_t ppid = 0;
  std::string name;  // lower-cased executable file name
};

// A fresh snapshot in /proc order; empty when /proc cannot be read.
std::vector<Proc> processes();

// The lower-cased executable name of one process, empty when it is gone.
std::string process_name(uint32_t pid);

// Digits only: that number, running or not. Otherwise the first process of
// that name (".exe" on the name is optional) whose parent is not of the same
// name, so a program that runs copies of itself yields the first copy. 0: none.
uint32_t resolve(std::string_view text);

// The root and all its descendants in the snapshot.
std::unordered_set<uint32_t> process_tree(const std::vector<Proc>& snapshot, uint32_t root);

}  // namespace vorlek::audio
