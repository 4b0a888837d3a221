// The app configuration the cloud service publishes: the Discord application
// id, extra games for the game detection, remote defaults for settings the
// user has not set, feature switches and looks for the pages. Cached in the
// setting `remote`, so an offline start keeps the last one.
#pragma once

#include <functional>

#include "core/json.h"

namespace vorlek {

struct AppCtx;

// Two settings values are the same only when of one JSON kind and equal;
// numbers only when both are integers or both are not (60 and 60.0 differ).
bool same_setting_value(const json& a, const json& b);

// The remote defaults of `config` that apply to `settings` (a snapshot): only
// the fourteen keys remote defaults may set, none the user has set
// (`userSet`), no null or empty text, only a changed value of the current
// kind (any kind over a null).
json remote_defaults_patch(const json& config, const json& settings);

// Applies a configuration: the game detector's remote games (`set_games`
// gets its `games` member, or null), the remote defaults (hotkeys registered
// again when one changed, then "acc:changed"), and last "remote:config".
void apply_remote_config(AppCtx& ctx, const json& config, const std::function<void(const json& games)>& set_games);

// GET /api/app-config: the Discord id to `rpcClientId` and the Discord
// worker, `app` cached in `remote` and applied; the presence is refreshed
// whatever happened. Never fails.
void fetch_app_config(AppCtx& ctx, const std::function<void(const json& games)>& set_games);

}  // namespace vorlek
