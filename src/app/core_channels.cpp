// Channels the application core answers itself: settings, app facts and
// metrics, opening links and the log, and the voice state.

#include <cstdio>
#include <string>

#include "app/info.h"
#include "core/ctx.h"
#include "core/dispatch.h"
#include "core/ipc.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/store.h"
#include "core/sys.h"
#include "platform/clipboard.h"
#include "platform/cue_sounds.h"
#include "platform/desktop.h"
#include "platform/display_infos.h"

namespace vorlek {

namespace {

bool is_web_address(const std::string& s) { return s.rfind("http://", 0) == 0 || s.rfind("https://", 0) == 0; }

}  // namespace

void register_core_channels(ChannelTable& t) {
  // Without a store the page gets an empty object rather than an error.
  t.add("settings:get", [](AppCtx& ctx, const json&) -> Result<json> {
    if (!ctx.store) return json::object();
    return get_settings(*ctx.store);
  });
  t.add("app:info", [](AppCtx&, const json&) -> Result<json> { return app_info(); });
  t.add("app:metrics", [](AppCtx&, const json&) -> Result<json> { return collect_app_metrics(); });
  t.add("app:remote", [](AppCtx& ctx, const json&) -> Result<json> {
    json remote = ctx.store ? ctx.store->get("remote") : json();
    // A missing remote configuration reads as null and is answered as an empty object.
    return remote.is_null() ? json::object() : remote;
  });
  t.add("app:openExternal", [](AppCtx&, const json& args) -> Result<json> {
    std::string address = ipc_arg_string(args, 0);
    // Any other text, such as a file path, is ignored, and the call still answers null.
    if (is_web_address(address)) open_path(address);
    return json();
  });
  t.add("app:openLog", [](AppCtx&, const json&) -> Result<json> {
    open_path(path_to_string(log_path()));
    return json();
  });
  t.add("settings:displays", [](AppCtx&, const json&) -> Result<json> { return list_displays(); });
  t.add("app:copy", [](AppCtx&, const json& args) -> Result<json> {
    platform::copy_text_to_clipboard(ipc_arg_string(args, 0));
    return json();
  });
  t.add("app:testSound", [](AppCtx& ctx, const json&) -> Result<json> {
    // The test always sounds, whatever clipSound says.
    make_cue_wav("clip", ctx.store ? ctx.store->get_f64("soundVolume", 0.7) : 0.7);
    return json();
  });
  t.add("voice:state", [](AppCtx& ctx, const json&) -> Result<json> {
    // The voice hook writes this text from another thread, so it is copied out under the same
    // lock.
    std::lock_guard<std::mutex> g(ctx.voice_state_mu);
    return json(ctx.voice_state);
  });
}

}  // namespace vorlek
