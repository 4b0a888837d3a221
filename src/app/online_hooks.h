// Ties the online services to the rest of the program: the signed-in state
// (its token in the keyring), the remote-state sync's actions (account,
// app configuration, notification poll) and the login links.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace vorlek {

struct AppCtx;

// Builds the account object for `ctx.store` with its token in the keyring
// (else a 0600 file in `secret_dir`), loads the token, and fills the online
// members of ctx.actions. build_app_ctx calls it.
void install_online_services(const std::shared_ptr<AppCtx>& ctx, const std::filesystem::path& secret_dir);

// The login-link handler of the running program (set-up registers it).
void on_login_link(const std::string& link);

}  // namespace vorlek
