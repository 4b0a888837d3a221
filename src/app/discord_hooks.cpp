/*
 * Builds the Discord presence from the context's current state and wires the presence worker into
 * the context's actions. presence_inputs gathers recorder status, game, account data, the clip
 * counter and timestamps, reading the shared ones under their owners' locks.
 * update_discord_presence hands these inputs to the worker. install_discord and presence_inputs
 * read the store without checking it, so the store must exist first.
 */
#include "app/discord_hooks.h"

#include "core/ctx.h"
#include "core/store.h"
#include "online/discord.h"
#include "recorder/recorder.h"
#include "recorder/save.h"
#include "triggers/game_detector.h"

namespace vorlek {

std::string presence_server_url(const SettingsStore& store) {
  std::string url = store.get_string("serverUrl");
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url.empty() ? std::string(kDefaultServerUrl) : url;
}

PresenceInputs presence_inputs(AppCtx& ctx) {
  PresenceInputs in;
  in.presence_on = ctx.store->get_bool("discordPresence");
  if (ctx.recorder) in.recorder_status = recorder_status(*ctx.recorder);
  in.server = presence_server_url(*ctx.store);
  if (ctx.games) in.game = current_game(*ctx.games);
  in.remote = ctx.store->get("remote");
  in.user = ctx.store->get("user");
  ClipSaveState& clips = clip_save_state();
  in.clips_saved = clips.clips_saved.load();
  {
    std::lock_guard<std::mutex> g(clips.just_clipped_mu);
    // A clip counts as just made for 60 s: one saved 59 s ago is true, one saved 60 s ago is
    // false.
    in.just_clipped = clips.just_clipped_at &&
                      std::chrono::duration_cast<std::chrono::seconds>(ClipSaveState::Clock::now() -
                                                                       *clips.just_clipped_at)
                              .count() < 60;
  }
  {
    std::lock_guard<std::mutex> g(ctx.game_since_mu);
    in.game_since_ms = ctx.game_since_ms;
  }
  in.program_start_ms = ctx.started_ms;
  return in;
}

void update_discord_presence(AppCtx& ctx) {
  if (!ctx.discord || !ctx.store) return;
  update_discord_presence(*ctx.discord, presence_inputs(ctx));
}

void install_discord(const std::shared_ptr<AppCtx>& ctx) {
  ctx->discord = std::make_shared<DiscordPresence>();
  // Weak: the context owns these actions.
  std::weak_ptr<AppCtx> weak = ctx;
  auto refresh = [weak] {
    if (auto c = weak.lock()) update_discord_presence(*c);
  };
  ctx->actions.update_discord_presence = refresh;
  ctx->actions.discord_set_enabled = [weak](bool on) {
    if (auto c = weak.lock(); c && c->discord) discord_set_enabled(*c->discord, on);
  };
  ctx->actions.discord_set_client_id = [weak](const std::string& id) {
    if (auto c = weak.lock(); c && c->discord) discord_set_client_id(*c->discord, id);
  };
  ctx->actions.discord_client_id_known = [weak] {
    auto c = weak.lock();
    return c && c->discord && c->discord->client_id_known();
  };
  set_presence_refresher(refresh);

  const json id = ctx->store->get("rpcClientId");
  // Only a non-empty text id is handed over; any other stored value is ignored.
  if (id.is_string() && !id.get_ref<const std::string&>().empty()) {
    discord_set_client_id(*ctx->discord, id.get<std::string>());
  }
}

}  // namespace vorlek
