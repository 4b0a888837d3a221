// What Discord shows about the user: built fresh from the recorder's state,
// the last clip, the detected game, the signed-in user and the remote
// configuration on every call, and handed to the Discord worker, which sends
// it only when it changed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"
#include "online/discord.h"

namespace vorlek {

// Everything the presence is built from, read by the caller from its owners.
struct PresenceInputs {
  bool presence_on = true;                    // discordPresence
  json recorder_status;                       // the recorder's status object
  bool just_clipped = false;                  // a clip saved less than 60 s ago
  std::uint32_t clips_saved = 0;              // clips saved in this run
  std::optional<std::string> game;            // the detected game's name
  std::optional<std::uint64_t> game_since_ms; // when it was detected
  std::uint64_t program_start_ms = 0;
  json user;                                  // setting "user"
  json remote;                                // setting "remote"
  std::string server;                         // the cloud service's address, no trailing "/"
};

// The activity for these inputs (whether presence is on is not looked at).
PresenceActivity presence_activity(const PresenceInputs& in);

// Sends Enabled and, when presence is on, the activity.
void update_discord_presence(DiscordPresence& d, const PresenceInputs& in);

}  // namespace vorlek
