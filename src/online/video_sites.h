// Uploads of a library clip to the video sites, with the short-lived access
// token the cloud service hands out for the user's linked account: YouTube's
// resumable upload (one session request, one streamed PUT) and TikTok's
// content posting API (creator info, init, chunked PUTs). The sites'
// addresses come from the settings `youtubeUploadUrl` and `tiktokApiUrl`.
// Every request goes through the program's HTTP client; the access token is
// sent to the site's API host only, never with the file to the upload
// address the site returns, and that address must be https (plain http only
// to a loopback address).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"
#include "platform/http_client.h"

namespace vorlek {

// One HTTP outcome split up: a transport failure's text, or the status, the
// `location` header (only below 400) and the body as JSON (null when it is
// not JSON).
struct ReplyParts {
  std::optional<std::string> failure;
  std::optional<std::string> location;
  std::uint16_t status = 0;
  json body;
};
ReplyParts http_reply_parts(const Result<HttpResponse>& outcome);

// "https://www.youtube.com/shorts/{id}", or none without an id.
std::optional<std::string> shorts_url_for_id(const std::optional<std::string>& id);

using UploadFraction = std::function<void(double fraction)>;

// `base` is the site's address (no trailing slash); `privacy` one of
// "public", "unlisted", "private" (checked by the caller).
// Answers {id, url} or an error text.
Result<json> upload_youtube(const std::string& base, const std::string& file, const std::string& access_token,
                            const std::string& title, const std::string& description, const std::string& privacy,
                            const UploadFraction& progress);

// Answers {id, url, inbox} or an error text. A direct post goes out with the
// TikTok privacy level matching `privacy`.
Result<json> upload_tiktok(const std::string& base, const std::string& file, const std::string& access_token,
                           const std::string& title, bool direct_post, const std::string& privacy,
                           const UploadFraction& progress);

}  // namespace vorlek
