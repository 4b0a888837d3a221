// What the pages learn about the program itself: fixed facts and its load.
#pragma once

#include <sys/types.h>

#include "core/json.h"

namespace vorlek {

inline constexpr const char* kAppVersion = "2.3.2";

// {"engine", "packaged", "platform", "version"}
json app_info();

// {"cpu": percent of the whole machine for the program's process tree since
// the previous call (0 on the first), "processes", "ramMb"}.
json collect_app_metrics();
// The same for the tree rooted at `root` (tests measure their own children).
json collect_app_metrics_for(pid_t root);

}  // namespace vorlek
