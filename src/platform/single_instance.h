// One running program per user. The first start holds an flock on
// <dir>/<id>.lock and listens on the Unix socket <dir>/<id>.sock (dir:
// $XDG_RUNTIME_DIR, else the data folder); a later start connects, hands over
// its argument list and working folder as one JSON object, waits for the
// acknowledgement and ends. Both ends check with SO_PEERCRED that the other
// side is the same user, so nobody else can hand arguments to the program
// (or receive them).
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/result.h"

namespace vorlek::platform {

struct InstanceHandover {
  std::vector<std::string> argv;  // program path first
  std::string cwd;
};

// Runs on the listener thread for each accepted handover.
using HandoverCallback = std::function<void(InstanceHandover)>;

enum class InstanceRole { first = 1, handed_over = 2 };

// Becomes the running instance (and from then on calls `on_handover` for
// every later start), or hands `argv` and the current folder to the running
// one. Waits up to ~5 s for an instance that is still starting. The error
// text is for the log.
Result<InstanceRole> claim_single_instance(const std::string& app_id, const std::vector<std::string>& argv,
                                           HandoverCallback on_handover);

// Same, in a given folder (tests).
Result<InstanceRole> claim_single_instance_in(const std::filesystem::path& dir, const std::string& app_id,
                                              const std::vector<std::string>& argv, HandoverCallback on_handover);

// The folder the program uses: $XDG_RUNTIME_DIR when it is an absolute path
// to a folder of ours, else the data folder.
std::filesystem::path single_instance_dir();

}  // namespace vorlek::platform
