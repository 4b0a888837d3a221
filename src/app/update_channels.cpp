// The updater's channels: a check asked by the user, the status, and
// installing a ready update (which quits).
#include "app/online_channels.h"
#include "app/quit.h"
#include "core/ctx.h"
#include "core/dispatch.h"
#include "core/thread_group.h"
#include "online/updater.h"

namespace vorlek {

void register_update_channels(ChannelTable& t) {
  t.add("upd:check", [](AppCtx& ctx, const json&) -> Result<json> {
    if (!ctx.updater) return json();
    return check_for_update(*ctx.updater, true);
  });
  t.add("upd:status", [](AppCtx& ctx, const json&) -> Result<json> {
    return ctx.updater ? ctx.updater->status() : json();
  });
  // Quits only with an update ready: a stray call must not end the program.
  t.add("upd:install", [](AppCtx& ctx, const json&) -> Result<json> {
    if (ctx.updater && ctx.updater->ready()) start_app_thread(run_quit);
    return json();
  });
}

}  // namespace vorlek
