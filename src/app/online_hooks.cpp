/*
 * Builds the signed-in state for a context and fills its online actions with closures that hold
 * the context weakly, since those closures live inside the context itself. Once the context is
 * gone, each closure does nothing, and fetch_me returns false.
 */
#include "app/online_hooks.h"

#include "app/windows.h"
#include "core/ctx.h"
#include "core/store.h"
#include "online/account.h"
#include "online/api.h"
#include "online/login_link.h"
#include "online/notifications.h"
#include "online/remote_config.h"
#include "platform/keyring.h"
#include "triggers/game_detector.h"

namespace vorlek {

void install_online_services(const std::shared_ptr<AppCtx>& ctx, const std::filesystem::path& secret_dir) {
  auto vault = std::make_shared<platform::SecretVault>("session-token", secret_dir);
  ctx->account = std::make_shared<CloudSession>(ctx->store, std::move(vault));
  ctx->account->load_token();

  // The actions live in the context: they hold it weakly.
  std::weak_ptr<AppCtx> weak = ctx;
  // Shared by both config actions. Remote games are dropped while the context has no game list.
  auto set_games = [weak](const json& games) {
    if (auto c = weak.lock(); c && c->games) set_remote_games(*c->games, games);
  };
  AreaActions& a = ctx->actions;
  a.fetch_me = [weak] {
    auto c = weak.lock();
    return c && c->account && fetch_me(*c->account).ok();
  };
  a.apply_remote_config = [weak, set_games](const json& remote) {
    if (auto c = weak.lock()) apply_remote_config(*c, remote, set_games);
  };
  a.fetch_app_config = [weak, set_games] {
    if (auto c = weak.lock()) fetch_app_config(*c, set_games);
  };
  // A copy of the same closure, so both names fetch the configuration alike.
  a.app_config_refresh = a.fetch_app_config;
  a.poll_notifications = [weak] {
    if (auto c = weak.lock()) poll_notifications(*c);
  };
}

void on_login_link(const std::string& link) {
  if (auto c = try_app_ctx()) handle_login_link(*c, link, post_show_main_window);
}

}  // namespace vorlek
