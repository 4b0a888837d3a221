/*
 * Applies the service's app configuration. fetch_app_config downloads it, stores the Discord id
 * and caches the app part in remote. apply_remote_config then hands out the games, merges the
 * allowed remote defaults into the settings store and emits events. remote_defaults_patch picks
 * the defaults that apply, using same_setting_value for comparison, and every fetch ends by
 * refreshing the presence.
 */
#include "online/remote_config.h"

#include <string>
#include <vector>

#include "core/ctx.h"
#include "core/events.h"
#include "core/store.h"
#include "online/api.h"

namespace vorlek {
namespace {

// The only keys a remote default may change; any other key under defaults is ignored.
constexpr const char* kRemoteDefaultKeys[] = {
    "clipSeconds", "fps",         "resolution",   "quality",    "hotkeyClip",      "hotkeyScreenshot", "hotkeyRecord",
    "recordMode",  "clipSound",   "soundVolume",  "overlay",    "discordPresence", "discordAudio",     "audioSource"};

bool remote_default_key(const std::string& key) {
  for (const char* k : kRemoteDefaultKeys)
    if (key == k) return true;
  return false;
}

// Each value maps to one kind, and anything that is none of the five others, null included, falls
// under null.
enum class Kind { null = 1, boolean = 2, number = 3, text = 4, array = 5, object = 6 };

Kind kind_of(const json& v) {
  if (v.is_boolean()) return Kind::boolean;
  if (v.is_number()) return Kind::number;
  if (v.is_string()) return Kind::text;
  if (v.is_array()) return Kind::array;
  if (v.is_object()) return Kind::object;
  return Kind::null;
}

}  // namespace

bool same_setting_value(const json& a, const json& b) {
  if (kind_of(a) != kind_of(b)) return false;
  switch (kind_of(a)) {
    case Kind::null:
      return true;
    case Kind::boolean:
    case Kind::text:
      return a == b;
    case Kind::number:
      // So 60 and 60.0 differ, and two floats compare as doubles.
      if (a.is_number_float() != b.is_number_float()) return false;
      if (a.is_number_float()) return a.get<double>() == b.get<double>();
      if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
      // With one side unsigned and the other signed, they are equal only when the signed value is
      // 0 or more and the same number. So signed 5 and unsigned 5 match, and -1 never does.
      if (a.is_number_unsigned() || b.is_number_unsigned()) {
        const json& u = a.is_number_unsigned() ? a : b;
        const json& s = a.is_number_unsigned() ? b : a;
        return s.get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(s.get<std::int64_t>()) == u.get<std::uint64_t>();
      }
      return a.get<std::int64_t>() == b.get<std::int64_t>();
    case Kind::array:
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!same_setting_value(a[i], b[i])) return false;
      return true;
    case Kind::object:
      // Same size and every key of a found in b with an equal value; with equal sizes, that means
      // the key sets are the same.
      if (a.size() != b.size()) return false;
      for (auto it = a.begin(); it != a.end(); ++it) {
        auto other = b.find(it.key());
        if (other == b.end() || !same_setting_value(it.value(), *other)) return false;
      }
      return true;
  }
  return false;
}

json remote_defaults_patch(const json& config, const json& settings) {
  json patch = json::object();
  if (!config.is_object() || !config.contains("defaults") || !config["defaults"].is_object()) return patch;
  std::vector<std::string> user_set;
  // Non-text entries of userSet are ignored.
  if (settings.is_object() && settings.contains("userSet") && settings["userSet"].is_array()) {
    for (const json& k : settings["userSet"])
      if (k.is_string()) user_set.push_back(k.get<std::string>());
  }
  const json& defaults = config["defaults"];
  for (auto it = defaults.begin(); it != defaults.end(); ++it) {
    const std::string& key = it.key();
    const json& value = it.value();
    if (!remote_default_key(key)) continue;
    if (std::find(user_set.begin(), user_set.end(), key) != user_set.end()) continue;
    // A null or empty text default never overrides a setting.
    if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty())) continue;
    const json current = settings.is_object() && settings.contains(key) ? settings[key] : json();
    if (same_setting_value(current, value)) continue;
    // Example: fps 30 with default 60 goes into the patch. fps "30" as text keeps its value, since
    // a default may not change a setting's kind, while a missing fps (null) takes a default of any
    // kind.
    if (!current.is_null() && kind_of(current) != kind_of(value)) continue;
    patch[key] = value;
  }
  return patch;
}

void apply_remote_config(AppCtx& ctx, const json& config, const std::function<void(const json&)>& set_games) {
  if (set_games) set_games(config.is_object() && config.contains("games") ? config["games"] : json());
  if (ctx.store) {
    const json patch = remote_defaults_patch(config, ctx.store->snapshot());
    if (!patch.empty()) {
      ctx.store->update(patch);
      bool hotkeys = false;
      // Any key starting with "hotkey" sends the hotkeys through registration again; what
      // registering returns is ignored.
      for (auto it = patch.begin(); it != patch.end(); ++it) hotkeys = hotkeys || it.key().rfind("hotkey", 0) == 0;
      if (hotkeys && ctx.actions.register_hotkeys) (void)ctx.actions.register_hotkeys();
      emit_event("acc:changed", get_settings(*ctx.store));
    }
  }
  emit_event("remote:config", config);
}

void fetch_app_config(AppCtx& ctx, const std::function<void(const json&)>& set_games) {
  if (ctx.account) {
    Result<json> reply = api_request(*ctx.account, "GET", "/api/app-config", ApiBody::none(), false);
    if (reply && reply->is_object()) {
      const json& r = *reply;
      std::string id;
      // discord_rpc_id wins, and discord_client_id is used only when the first is missing, not
      // text, or empty.
      if (r.contains("discord_rpc_id") && r["discord_rpc_id"].is_string()) id = r["discord_rpc_id"].get<std::string>();
      if (id.empty() && r.contains("discord_client_id") && r["discord_client_id"].is_string())
        id = r["discord_client_id"].get<std::string>();
      if (!id.empty()) {
        ctx.store->set("rpcClientId", id);
        if (ctx.actions.discord_set_client_id) ctx.actions.discord_set_client_id(id);
      }
      // A missing or null app keeps the cached remote and applies nothing.
      if (r.contains("app") && !r["app"].is_null()) {
        ctx.store->set("remote", r["app"]);
        apply_remote_config(ctx, r["app"], set_games);
      }
    }
  }
  // Also runs without an account and after a failed request.
  if (ctx.actions.update_discord_presence) ctx.actions.update_discord_presence();
}

}  // namespace vorlek
