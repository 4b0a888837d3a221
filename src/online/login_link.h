// Signing in through the browser: `acc:browserLogin` opens the service's
// sign-in page with a one-time state, and the service sends the browser back
// to a "vorlek://auth?code=…&state=…" link, which a second start of the
// program (or the first, from its command line) hands to handle_login_link.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace vorlek {

struct AppCtx;

// A pending state is accepted for this long, and once.
inline constexpr std::uint64_t kLoginStateLifetimeMs = 10 * 60 * 1000;

// The pending browser sign-in (AppCtx::browser_login): a new state replaces
// any earlier one.
void pending_login_start(AppCtx& ctx, std::string state, std::uint64_t now_ms);
// True only for the pending state before it expires; an accepted or expired
// state is gone afterwards, a wrong one leaves the pending state as it was.
bool pending_login_take(AppCtx& ctx, const std::string& state, std::uint64_t now_ms);

// The query of a login link (last value of a key wins, escapes and "+"
// decoded); none when the text is no "vorlek:" link whose target (host, or
// else the path without its slashes) is exactly "auth".
std::optional<std::map<std::string, std::string>> parse_login_link(std::string_view link);

// The sign-in page for a new state: "<server>/auth/app?state=…[&provider=…]".
std::string browser_login_url(const std::string& server, const std::string& state, const std::string& provider);
// `acc:browserLogin`: a new state, then the page in the browser (`open`).
void start_browser_login(AppCtx& ctx, const std::string& provider, const std::function<void(const std::string&)>& open);

// Checks the link's state, trades its code for a session, then tells the
// pages, the presence and the notification poll, shows the main window
// (`show_main_window`) and greets the user. Every outcome is a toast; a text
// that is no login link is ignored.
void handle_login_link(AppCtx& ctx, const std::string& link, const std::function<void()>& show_main_window);

}  // namespace vorlek
