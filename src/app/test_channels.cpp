#include "app/test_channels.h"

#include <unistd.h>

#include "core/dispatch.h"
#include "core/ipc.h"

#ifdef VORLEK_TESTING
#include <algorithm>
#include <chrono>
#include <thread>

#include "core/ctx.h"
#include "core/events.h"
#include "core/thread_group.h"
#include "core/toast.h"
#endif

namespace vorlek {

void register_shell_test_channels(ChannelTable& table) {
  // (text): writes "[test] text" to standard error (not to the log), where a
  // script or a test waits for it.
  table.add("test:log", [](AppCtx&, const json& args) -> Result<json> {
    std::string line = "[test] " + ipc_arg_string(args, 0) + "\n";
    // One write, so lines of concurrent calls do not interleave; no stderr
    // simply drops the line.
    ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
    return json();
  });
#ifdef VORLEK_TESTING
  // (milliseconds, value): answers the value after sleeping.
  table.add("test:slow", [](AppCtx&, const json& args) -> Result<json> {
    const auto ms = json_whole_i64(ipc_arg_value(args, 0)).value_or(0);
    (void)sleep_unless_stopped(std::chrono::milliseconds(std::clamp<std::int64_t>(ms, 0, 60000)));
    return ipc_arg_value(args, 1);
  });
  // (name, payload, delay ms): emits the event from a thread of its own.
  table.add("test:emit", [](AppCtx&, const json& args) -> Result<json> {
    std::string name = ipc_arg_string(args, 0);
    json payload = ipc_arg_value(args, 1);
    const auto ms = json_whole_i64(ipc_arg_value(args, 2)).value_or(0);
    start_app_thread([name, payload, ms] {
      if (sleep_unless_stopped(std::chrono::milliseconds(std::clamp<std::int64_t>(ms, 0, 60000)))) {
        emit_event(name, payload);
      }
    });
    return json();
  });
  // (title, sub, kind)
  table.add("test:toast", [](AppCtx&, const json& args) -> Result<json> {
    show_toast(ipc_arg_string(args, 0), ipc_arg_string(args, 1), ipc_arg_string(args, 2));
    return json();
  });
#endif
}

}  // namespace vorlek
