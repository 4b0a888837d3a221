// The updater's channels (upd:install is registered with the settings). The
// check is not built yet: it says so; the status is the updater's own.
#include "app/online_channels.h"
#include "core/ctx.h"
#include "core/dispatch.h"
#include "online/updater.h"

namespace vorlek {

void register_update_channels(ChannelTable& t) {
  t.add("upd:status", [](AppCtx& ctx, const json&) -> Result<json> {
    return ctx.updater ? ctx.updater->status() : initial_update_status();
  });
  t.add("upd:check", [](AppCtx&, const json&) -> Result<json> {
    return Err{"Zoeken naar updates kan nog niet in deze versie."};
  });
}

}  // namespace vorlek
