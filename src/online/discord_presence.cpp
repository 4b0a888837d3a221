/*
 * Turns PresenceInputs into the activity Discord shows. The state line comes from the recorder
 * status, the last clip and the save count. The buttons come from the signed-in user and the
 * server address, and the images from the remote configuration. update_discord_presence first
 * sends whether presence is on, and only when it is on does it build and send an activity.
 */
#include "online/discord_presence.h"

#include "core/ipc.h"
#include "core/sys.h"

namespace vorlek {

namespace {

// Suffix for the state line: empty for 0, the singular for 1, and otherwise, for example, 3 gives
// " · 3 clips".
std::string count_text(std::uint32_t n) {
  if (n == 0) return {};
  if (n == 1) return " · 1 clip";
  return " · " + std::to_string(n) + " clips";
}

// The cloud service's host name for the hover text ("vorlek.app").
std::string service_domain(const std::string& server) {
  std::string s = server;
  if (auto p = s.find("://"); p != std::string::npos) s.erase(0, p + 3);
  if (auto p = s.find_first_of("/?#"); p != std::string::npos) s.resize(p);
  if (auto p = s.rfind('@'); p != std::string::npos) s.erase(0, p + 1);
  return s;
}

}  // namespace

PresenceActivity presence_activity(const PresenceInputs& in) {
  const json& st = in.recorder_status;
  const bool recording = st.is_object() && st.value("recording", json()) == json(true);
  const bool buffering = st.is_object() && st.value("state", json()) == json("buffering");
  const std::string count = count_text(in.clips_saved);

  PresenceActivity a;
  // Recording outranks a fresh clip, which outranks buffering; when none applies, only the
  // browsing text shows and no count is added.
  if (recording) {
    a.state = "🔴 Neemt op" + count;
  } else if (in.just_clipped) {
    a.state = "🎬 Net een clip gemaakt" + count;
  } else if (buffering) {
    a.state = "Klaar om te clippen" + count;
  } else {
    a.state = "Clips bekijken";
  }

  if (in.user.is_object()) {
    if (auto name = in.user.find("username"); name != in.user.end() && name->is_string()) {
      a.buttons.push_back(
          {"Bekijk mijn clips", in.server + "/u/" + percent_encode_path_segment(name->get<std::string>())});
    }
  }
  a.buttons.push_back({"Download Vorlek", in.server});

  a.details = in.game.value_or("Vorlek");
  // The detection time is used only when a game is known and its time is set; otherwise the
  // program start is used.
  a.start_ms = in.game && in.game_since_ms ? *in.game_since_ms : in.program_start_ms;
  a.large_image = asset_url(in.remote, "discord_rpc_large", in.server, "discord.png");
  a.large_text = "Vorlek · " + service_domain(in.server);
  if (recording || in.just_clipped) {
    a.small_image = asset_url(in.remote, "discord_rpc_small", in.server, "rec.png");
    a.small_text = recording ? "Neemt op" : "Net geclipt";
  }
  return a;
}

void update_discord_presence(DiscordPresence& d, const PresenceInputs& in) {
  discord_set_enabled(d, in.presence_on);
  if (!in.presence_on) return;
  discord_set_activity(d, presence_activity(in));
}

}  // namespace vorlek
