// The YouTube live-chat reader: from a channel reference (a handle, a channel
// or stream address, a video id) to the stream's live chat, polled the way
// the site's own popout chat page polls it. Every new text message goes to
// the pages as "chat:yt", the reader's situation as "chat:ytstate"; the pages
// decide what a message means.
//
// One reader runs at a time. Starting another (or stopping with an empty
// reference) supersedes the running one: from that moment it emits nothing
// more and ends at its next wait.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace vorlek {

class SettingsStore;

// The site's address when the setting `chatYoutubeServer` is empty.
inline constexpr const char* kYoutubeSite = "https://www.youtube.com";
// The host names the reference rules look for.
inline constexpr const char* kYoutubeHost = "youtube.com";
inline constexpr const char* kYoutubeShortHost = "youtu.be";
// Used when the chat page names no client version.
inline constexpr const char* kYoutubeFallbackClientVersion = "2.20241120.01.00";
// The most the reader takes of a page or a poll reply.
inline constexpr std::size_t kYoutubePageCap = 8u * 1024 * 1024;

// The text between the first `marker` and the next `delimiter` after it.
std::optional<std::string> scrape_after_marker(std::string_view page, std::string_view marker, char delimiter);

// What a reference names: a video (its 11-byte id) or a channel handle
// ("@name" or "channel…") whose live page names the video.
struct ChatTarget {
  std::string video_id;
  std::string handle;
};
ChatTarget chat_target_of(std::string_view reference);

// The video id in a channel's live page: the canonical link to a watch page
// of `site` ("https://www.youtube.com").
std::optional<std::string> video_id_in_live_page(std::string_view page, std::string_view site);

// One text message of a reply as the pages get it: {"roles", "text", "user"}.
json chat_line_of(const json& text_message_renderer);

// One poll reply read.
struct ChatReply {
  bool ended = false;               // no chat contents: the stream ended
  std::vector<json> lines;          // ChatLines of the text messages, in order
  std::optional<std::string> next;  // the continuation to poll next
  int wait_ms = 3000;               // before the next poll
};
ChatReply read_chat_reply(const json& reply);

// Addresses and the poll body; `site` without a trailing "/".
std::string channel_live_url(std::string_view site, std::string_view handle);
std::string live_chat_url(std::string_view site, std::string_view video_id);
std::string chat_poll_url(std::string_view site, std::string_view key);
std::string chat_poll_body(std::string_view client_version, std::string_view continuation);

// The site's address from the settings, without trailing "/".
std::string youtube_site(const SettingsStore& store);

// What the reader needs from outside; the program's come from
// youtube_chat_world, tests pass their own.
struct ChatWorld {
  std::function<std::string()> site;
  // GET with the consent cookie and language; the body or the error text.
  std::function<Result<std::string>(const std::string& url)> get;
  // POST of a JSON body; the reply body or the error text.
  std::function<Result<std::string>(const std::string& url, const std::string& body)> post;
  // Waits, ending early when `generation` is superseded; false then.
  std::function<bool(std::int64_t ms, std::uint64_t generation)> wait;
  // Emits an event unless `generation` is superseded.
  std::function<void(std::uint64_t generation, const std::string& name, const json& payload)> emit;
  std::function<bool(std::uint64_t generation)> current;
};

// The reader's loop; returns when superseded.
void run_youtube_chat(const std::string& reference, std::uint64_t generation, const ChatWorld& world);

// The reader generation: every start or stop takes the next one.
std::uint64_t next_chat_generation();
bool chat_generation_current(std::uint64_t generation);
// Waits `ms`, or less when the generation is superseded meanwhile.
bool wait_chat_generation(std::int64_t ms, std::uint64_t generation);
// Emits through `emit` only while `generation` is the current one; a start or
// stop waits for an emit in progress, so none follows it.
void emit_for_generation(std::uint64_t generation, const std::function<void()>& emit);

// The program's reader world: the settings' site, the program's HTTP client,
// and `emit` (emit_event) for the events.
ChatWorld youtube_chat_world(std::shared_ptr<SettingsStore> store,
                             std::function<void(const std::string&, const json&)> emit);

// Supersedes the running reader; with a non-empty reference (after trimming)
// starts a new one on its own thread.
void spawn_chat_reader(const std::string& reference, ChatWorld world);

}  // namespace vorlek
