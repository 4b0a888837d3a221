// Saving a clip: the last N seconds of the running replay buffer become an
// MP4 in the save folder and a record in the library. The buffer's newest
// segments are copied into a work folder, joined, and rendered; the buffer
// keeps running meanwhile.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/json.h"
#include "recorder/recorder.h"

namespace vorlek {

// The trigger of a clip that something other than the user asked for (a
// chat command, an automatic clip): how the toasts name it and the clip's
// title in the library.
struct SaveLabel {
  std::string label;
  std::string title;
};

// Process-wide clip state.
struct ClipSaveState {
  using Clock = std::chrono::steady_clock;
  std::mutex last_clip_request_mu;
  std::optional<Clock::time_point> last_clip_request_at;  // a request without trigger passed the cooldown
  std::atomic<std::uint32_t> clips_saved{0};
  std::mutex just_clipped_mu;
  std::optional<Clock::time_point> just_clipped_at;
  std::mutex pending_share_links_mu;
  std::set<std::string> pending_share_links;  // clip ids a share link is being made for
};
ClipSaveState& clip_save_state();

// Whether `id` waits for its share link (the automatic upload leaves it).
bool share_link_pending(const std::string& id);

// Starts making a share link for a saved clip (the online services install
// it). Called with the clip's id and path after the id has been put into
// pending_share_links; its owner takes the id out when done.
using ShareLinkStarter = std::function<void(const std::string& id, const std::string& path)>;
void set_share_link_starter(ShareLinkStarter starter);

// The cooldown between requests without a trigger: the refusal's text
// ("Je kunt over 2 seconden weer clippen") when less than 5 s have passed
// since `last`, else none.
std::optional<std::string> clip_cooldown_text(std::optional<ClipSaveState::Clock::time_point> last,
                                              ClipSaveState::Clock::time_point now);

// The clip's file: "<game or Clip> <timestamp>.mp4" in `folder`, with " (2)",
// " (3)", ... when that name is taken (two saves in one second).
std::filesystem::path clip_file_path(const std::filesystem::path& folder, const std::optional<std::string>& game,
                                     const std::string& timestamp);

// Saves the last `seconds` (none or <= 0: the setting clipSeconds) of the
// buffer, 5 to 3600 s. Blocks for the whole save. The saved clip as the
// pages see it, or none after a refusal or failure (the user was told by a
// toast). Runs on any thread; one save at a time, later ones wait. Once the
// recorder is closed (quitting) nothing is saved and nothing said.
std::optional<json> save_clip(Recorder& rec, std::optional<double> seconds, std::optional<SaveLabel> trigger);

// The segment files a clip of `seconds` saved now would be made from,
// oldest first: the running buffer's, after a recovery preceded by those of
// the buffer that failed. Empty: "Nog niets in de buffer".
std::vector<std::filesystem::path> clip_pieces_now(Recorder& rec, double seconds);

// Called after every saved clip once the clip counters moved, and once more
// 62 s later, when the just-clipped minute is over (the Discord presence
// shows both). Set-up installs it.
void set_presence_refresher(std::function<void()> refresh);

class ChannelTable;
// "rec:save": seconds (a number, else none) and, for a chat command, the
// clip's title (a text, labelled "Chat-clip"); the saved clip or null.
void register_save_channels(ChannelTable& table);

}  // namespace vorlek
