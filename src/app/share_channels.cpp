// The upload channels: "cloud:upload" (a library clip to the cloud service)
// and "share:upload" (a library video to YouTube or TikTok with the access
// token the cloud service hands out for the user's linked account).
#include "app/online_channels.h"

#include <string>

#include "core/ctx.h"
#include "core/dispatch.h"
#include "core/ipc.h"
#include "core/progress.h"
#include "core/store.h"
#include "library/library.h"
#include "online/cloud_requests.h"
#include "online/cloud_upload.h"
#include "online/upload_rules.h"
#include "online/video_sites.h"
#include "platform/cue_sounds.h"
#include "platform/http_client.h"

namespace vorlek {
namespace {

std::string string_member(const json& obj, const char* key) {
  const json& v = json_member(obj, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// A site's address from its setting, without trailing slashes. The access
// token goes there, so it must be https (plain http only to this machine).
Result<std::string> site_base(const SettingsStore& store, const char* key) {
  std::string base = store.get_string(key);
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (!http_url_allowed(base)) return Err{"Ongeldig adres in instelling " + std::string(key)};
  return base;
}

Result<json> share_upload(AppCtx& ctx, const json& args) {
  const std::string clip_id = ipc_arg_string(args, 0);
  auto clip = ctx.library ? get_clip(*ctx.library, clip_id) : std::nullopt;
  if (!clip || json_member(*clip, "type") != "video") return Err{"Clip niet gevonden"};
  const std::string provider = ipc_arg_string(args, 1);
  if (provider != "youtube" && provider != "tiktok") return Err{"Onbekend platform"};
  const json options = ipc_arg_value(args, 2);
  auto privacy = chosen_privacy(json_member(options, "privacy"));
  if (!privacy) return Err{privacy.error()};
  auto base = site_base(*ctx.store, provider == "youtube" ? "youtubeUploadUrl" : "tiktokApiUrl");
  if (!base) return Err{base.error()};

  CloudReply token = cloud_post_json("/api/share/" + provider + "/token", json::object());
  if (!token.value) return Err{token.value.error()};
  const std::string access_token = string_member(*token.value, "access_token");

  ProgressFn progress = emit_share_progress(clip_id, provider);
  std::string title = string_member(options, "title");
  if (title.empty()) title = string_member(*clip, "title");
  const std::string file = string_member(*clip, "path");

  Result<json> done = provider == "youtube"
                          ? upload_youtube(*base, file, access_token, title, string_member(options, "description"),
                                           *privacy, progress)
                          : upload_tiktok(*base, file, access_token, title,
                                          json_member(*token.value, "direct_post") == json(true), *privacy, progress);
  if (done) play_ui_sound("ok");
  return done;
}

}  // namespace

void register_share_channels(ChannelTable& table) {
  table.add("cloud:upload", [](AppCtx&, const json& args) -> Result<json> {
    return upload_clip_to_cloud(ipc_arg_string(args, 0), ipc_arg_value(args, 1), false);
  });
  table.add("share:upload", [](AppCtx& ctx, const json& args) { return share_upload(ctx, args); });
}

}  // namespace vorlek
