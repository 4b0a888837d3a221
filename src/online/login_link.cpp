/*
 * Carries a browser sign-in from start to session. start_browser_login stores a random one-time
 * state under browser_login_mu and opens the service's page with it. The link that comes back is
 * parsed by parse_login_link, and its state must match the pending one before it expires in
 * pending_login_take. Its code is then exchanged for a session, after which the pages, the Discord
 * presence and the notification poll are told, in that order.
 */
#include "online/login_link.h"

#include "core/ctx.h"
#include "core/events.h"
#include "core/store.h"
#include "core/sys.h"
#include "core/toast.h"
#include "online/account.h"
#include "online/api.h"
#include "online/notifications.h"

namespace vorlek {
namespace {

constexpr const char* kFailTitle = "Inloggen mislukt";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: "+" is a space, "%XX" a byte; a broken escape stays as it is.
std::string form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      // Needs both hex digits inside the text, so "a+b%2Fc%zz" decodes to "a b/c%zz" and a
      // trailing "%4" is copied as it is.
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Scheme characters: a letter first, then letters, digits, '+', '-' or '.', so "1x:" or "vor lek:"
// are not links.
bool scheme_char(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return first ? alpha : alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace

void pending_login_start(AppCtx& ctx, std::string state, std::uint64_t now_ms) {
  std::lock_guard<std::mutex> g(ctx.browser_login_mu);
  ctx.browser_login = std::move(state);
  ctx.browser_login_ms = now_ms;
}

bool pending_login_take(AppCtx& ctx, const std::string& state, std::uint64_t now_ms) {
  std::lock_guard<std::mutex> g(ctx.browser_login_mu);
  if (!ctx.browser_login) return false;
  // The difference is unsigned, so a clock that went back is caught by the second test; in either
  // case the state is dropped and no later link can use it.
  if (now_ms - ctx.browser_login_ms > kLoginStateLifetimeMs || now_ms < ctx.browser_login_ms) {
    ctx.browser_login.reset();  // expired: no link can use it any more
    return false;
  }
  // A wrong state returns false but keeps the pending one, so a stray link does not end a sign-in
  // that is still under way.
  if (*ctx.browser_login != state) return false;
  // Cleared on success, so the same link opened twice fails the second time.
  ctx.browser_login.reset();
  return true;
}

std::optional<std::map<std::string, std::string>> parse_login_link(std::string_view link) {
  const std::size_t colon = link.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) {
    if (!scheme_char(link[i], i == 0)) return std::nullopt;
    // Lower-cased by hand, so "VORLEK:" and "Vorlek:" match as well.
    scheme += static_cast<char>(link[i] >= 'A' && link[i] <= 'Z' ? link[i] + 32 : link[i]);
  }
  if (scheme != "vorlek") return std::nullopt;
  std::string_view rest = link.substr(colon + 1);
  // The fragment is dropped first, so a '?' inside it cannot start the query.
  rest = rest.substr(0, rest.find('#'));
  const std::size_t q = rest.find('?');
  const std::string_view query = q == std::string_view::npos ? std::string_view() : rest.substr(q + 1);
  rest = rest.substr(0, q);
  std::string_view target;
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    target = rest.substr(0, slash);
    if (target.empty()) target = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  } else {
    target = rest;
  }
  while (!target.empty() && target.front() == '/') target.remove_prefix(1);
  while (!target.empty() && target.back() == '/') target.remove_suffix(1);
  if (target != "auth") return std::nullopt;

  std::map<std::string, std::string> out;
  std::size_t start = 0;
  // Pairs are split on '&'. Empty pairs, as in "a=1&&b", are skipped, and a key without '=' gets
  // an empty value. After the last pair, start moves past the end and the loop stops.
  while (start <= query.size() && !query.empty()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view pair = query.substr(start, end - start);
    if (!pair.empty()) {
      const std::size_t eq = pair.find('=');
      out[form_decode(pair.substr(0, eq))] =
          eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    }
    start = end + 1;
  }
  return out;
}

std::string browser_login_url(const std::string& server, const std::string& state, const std::string& provider) {
  std::string url = server + "/auth/app?state=" + state;
  if (!provider.empty()) url += "&provider=" + percent_encode(provider);
  return url;
}

void start_browser_login(AppCtx& ctx, const std::string& provider,
                         const std::function<void(const std::string&)>& open) {
  std::string state = random_id(16);
  pending_login_start(ctx, state, now_ms());
  open(browser_login_url(server_url(*ctx.store), state, provider));
}

void handle_login_link(AppCtx& ctx, const std::string& link, const std::function<void()>& show_main_window) {
  const auto query = parse_login_link(link);
  if (!query) return;
  const auto code = query->find("code");
  const auto state = query->find("state");
  if (code == query->end() || state == query->end()) {
    show_toast(kFailTitle, "Ongeldige inloglink.", "err");
    return;
  }
  if (!pending_login_take(ctx, state->second, now_ms())) {
    show_toast(kFailTitle, "Ongeldige of verlopen inloglink. Probeer opnieuw.", "err");
    return;
  }
  // The state is already spent at this point, so trying again needs a new browser sign-in.
  if (!ctx.account) return;
  Result<json> reply =
      api_request(*ctx.account, "POST", "/api/auth/exchange", ApiBody::of_json({{"code", code->second}}), false);
  if (!reply) {
    show_toast(kFailTitle, reply.error(), "err");
    return;
  }
  const json user = store_session(*ctx.account, *reply);
  // The pages hear of the new account before the presence and notifications are refreshed.
  emit_event("acc:changed", get_settings(*ctx.store));
  if (ctx.actions.update_discord_presence) ctx.actions.update_discord_presence();
  {
    std::lock_guard<std::mutex> g(ctx.notif_mu);
    // Reset before polling, so the new account's first poll counts as the first after sign-in and
    // what was already waiting stays off the desktop.
    ctx.notif_state = NotifState{};
  }
  poll_notifications(ctx);
  if (show_main_window) show_main_window();
  // The greeting uses the stored session's user; a missing or non-text username leaves the name
  // empty.
  const std::string name = user.is_object() && user.contains("username") && user["username"].is_string()
                               ? user["username"].get<std::string>()
                               : std::string();
  show_toast("Welkom, " + name + "!", "Ingelogd", "ok");
}

}  // namespace vorlek
