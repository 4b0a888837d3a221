// Account, cloud, administration and notification channels: each chooses the
// method, builds the path (every piece from the page percent-encoded; an id
// always as one path segment), says whether the request carries the token,
// and shapes the answer.
#include "app/online_channels.h"

#include "core/ctx.h"
#include "core/dispatch.h"
#include "core/events.h"
#include "core/ipc.h"
#include "core/sys.h"
#include "online/account.h"
#include "online/api.h"
#include "online/login_link.h"
#include "platform/desktop.h"

namespace vorlek {
namespace {

std::int64_t page_arg(const json& args, std::size_t i) { return json_whole_i64(ipc_arg_value(args, i)).value_or(1); }

// `prefix`, the page's id (argument 0) as one path segment, `suffix`. An
// empty id, "." or ".." would name another route once the server reads the
// path: none then, and nothing is sent.
std::optional<std::string> id_route(const json& args, std::string_view prefix, std::string_view suffix = {}) {
  const std::string id = ipc_arg_string(args, 0);
  if (id.empty() || id == "." || id == "..") return std::nullopt;
  return std::string(prefix) + percent_encode_path_segment(id) + std::string(suffix);
}

Result<json> refused_route() { return Err{"Ongeldig pad"}; }

// A channel's request on the context's account.
Result<json> call(AppCtx& ctx, std::string_view method, const std::string& path, const ApiBody& body, bool auth) {
  if (!ctx.account) return Err{"Geen verbinding met de server"};
  return api_request(*ctx.account, method, path, body, auth);
}

Result<json> signed_get(AppCtx& ctx, const std::string& path) { return call(ctx, "GET", path, ApiBody::none(), true); }
Result<json> signed_post(AppCtx& ctx, const std::string& path, const ApiBody& body = ApiBody::none()) {
  return call(ctx, "POST", path, body, true);
}

// The session's operations need the account; without it the call says so.
template <class F>
Result<json> with_account(AppCtx& ctx, F&& f) {
  if (!ctx.account) return Err{"Geen verbinding met de server"};
  return f(*ctx.account);
}

}  // namespace

void register_online_channels(ChannelTable& t) {
  t.add("acc:login", [](AppCtx& ctx, const json& args) -> Result<json> {
    return with_account(ctx, [&](CloudSession& s) {
      return account_login(s, ipc_arg_string(args, 0), ipc_arg_string(args, 1));
    });
  });
  t.add("acc:register", [](AppCtx& ctx, const json& args) -> Result<json> {
    return with_account(ctx, [&](CloudSession& s) {
      return register_account(s, ipc_arg_string(args, 0), ipc_arg_string(args, 1), ipc_arg_string(args, 2));
    });
  });
  t.add("acc:logout", [](AppCtx& ctx, const json&) -> Result<json> {
    if (ctx.account) account_logout(*ctx.account);
    return json();
  });
  t.add("acc:me", [](AppCtx& ctx, const json&) -> Result<json> {
    return with_account(ctx, [](CloudSession& s) { return fetch_me(s); });
  });
  t.add("acc:avatar", [](AppCtx& ctx, const json& args) -> Result<json> {
    const std::vector<std::uint8_t> bytes = json_array_to_bytes(ipc_arg_value(args, 0)).value_or(std::vector<std::uint8_t>{});
    return with_account(ctx, [&](CloudSession& s) { return upload_avatar(s, bytes, ipc_arg_string(args, 1)); });
  });
  t.add("acc:browserLogin", [](AppCtx& ctx, const json& args) -> Result<json> {
    if (ctx.store) start_browser_login(ctx, ipc_arg_string(args, 0), [](const std::string& url) { open_path(url); });
    return json(true);
  });

  t.add("cloud:mine", [](AppCtx& ctx, const json&) { return signed_get(ctx, "/api/clips/mine"); });
  t.add("cloud:feed", [](AppCtx& ctx, const json& args) {
    std::string sort = ipc_arg_string(args, 1);
    if (sort.empty()) sort = "new";
    return signed_get(ctx, "/api/feed?page=" + std::to_string(page_arg(args, 0)) + "&sort=" + percent_encode(sort));
  });
  t.add("cloud:delete", [](AppCtx& ctx, const json& args) -> Result<json> {
    const auto path = id_route(args, "/api/clips/", "/delete");
    return path ? signed_post(ctx, *path) : refused_route();
  });
  t.add("cloud:update", [](AppCtx& ctx, const json& args) -> Result<json> {
    const auto path = id_route(args, "/api/clips/");
    return path ? signed_post(ctx, *path, ApiBody::of_json(ipc_arg_value(args, 1))) : refused_route();
  });
  t.add("cloud:like", [](AppCtx& ctx, const json& args) -> Result<json> {
    const auto path = id_route(args, "/api/clips/", "/like");
    return path ? signed_post(ctx, *path) : refused_route();
  });
  t.add("cloud:view", [](AppCtx& ctx, const json& args) -> Result<json> {
    const auto path = id_route(args, "/api/clips/", "/view");
    if (!path) return json();
    Result<json> r = call(ctx, "POST", *path, ApiBody::none(), false);
    return r ? std::move(*r) : json();
  });
  t.add("cloud:search", [](AppCtx& ctx, const json& args) {
    return signed_get(ctx, "/api/search?q=" + percent_encode(ipc_arg_string(args, 0)));
  });
  t.add("cloud:profile", [](AppCtx& ctx, const json& args) -> Result<json> {
    const auto path = id_route(args, "/api/users/", "?page=" + std::to_string(page_arg(args, 1)));
    return path ? signed_get(ctx, *path) : refused_route();
  });
  t.add("cloud:req", [](AppCtx& ctx, const json& args) -> Result<json> {
    const std::string path = ipc_arg_string(args, 1);
    if (!cloud_path_allowed(path)) return Err{"Ongeldig pad"};
    std::string method = ipc_arg_string(args, 0);
    for (char& c : method) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    if (method == "POST") {
      const json body = ipc_arg_value(args, 2);
      return signed_post(ctx, path, body.is_null() ? ApiBody::none() : ApiBody::of_json(body));
    }
    return signed_get(ctx, path);
  });

  t.add("admin:stats", [](AppCtx& ctx, const json&) { return signed_get(ctx, "/api/admin/stats"); });
  t.add("admin:users", [](AppCtx& ctx, const json& args) {
    return signed_get(ctx, "/api/admin/users?q=" + percent_encode(ipc_arg_string(args, 0)) +
                               "&f=" + percent_encode(ipc_arg_string(args, 1)));
  });
  t.add("admin:action", [](AppCtx& ctx, const json& args) -> Result<json> {
    // The id is encoded like every other piece: the page's text never shapes the path.
    const auto path = id_route(args, "/api/admin/users/");
    if (!path) return refused_route();
    const json body = {{"action", ipc_arg_string(args, 1)},
                       {"days", json_whole_i64(ipc_arg_value(args, 2)).value_or(0)}};
    return signed_post(ctx, *path, ApiBody::of_json(body));
  });

  t.add("notif:read", [](AppCtx& ctx, const json&) -> Result<json> {
    // The user has seen them: the badge clears even when the service could
    // not be told (the next poll brings the service's own count).
    (void)signed_post(ctx, "/api/notifications/read", ApiBody::of_json(json::object()));
    emit_event("notif:update", {{"unread", 0}});
    return json();
  });
}

}  // namespace vorlek
