/*
 * Sends a library clip to YouTube or TikTok, and turns every HTTP outcome into a ReplyParts that
 * each step checks the same way: a transport failure stops at once, otherwise the status and the
 * JSON body decide. YouTube takes two requests: a session POST that carries the metadata, then a
 * PUT of the whole file to the address that POST returns. TikTok may first query the creator's
 * privacy options; an init call then fixes the chunk plan, and one PUT follows per chunk. Both
 * report progress as a fraction of the file's bytes and answer a small JSON object, or an error
 * text.
 */
#include "online/video_sites.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "library/media.h"
#include "online/upload_rules.h"

namespace vorlek {
namespace fs = std::filesystem;

namespace {

constexpr const char* kStudioUrl = "https://studio.youtube.com";
constexpr const char* kTikTokSite = "https://www.tiktok.com/";

// The string `message` inside the body's `error` object, if any.
std::optional<std::string> google_message(const json& body) {
  if (!body.is_object()) return std::nullopt;
  auto e = body.find("error");
  if (e == body.end() || !e->is_object()) return std::nullopt;
  auto m = e->find("message");
  if (m == e->end() || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

// Uses the Google-style error message when the body has one; otherwise just the status, for
// example "HTTP 403".
std::string reason(const ReplyParts& r) {
  if (auto m = google_message(r.body)) return *m;
  return fmt::format("HTTP {}", r.status);
}

Result<std::uint64_t> file_length(const std::string& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  // Reading the size also checks that the file exists, so a missing file fails here before any
  // request is sent.
  if (ec) return Err{ec.message()};
  return static_cast<std::uint64_t>(size);
}

}  // namespace

ReplyParts http_reply_parts(const Result<HttpResponse>& outcome) {
  ReplyParts parts;
  if (!outcome.ok()) {
    parts.failure = outcome.error();
    return parts;
  }
  // A transport failure returned above leaves status 0 and body null. Here the status is clamped
  // into the uint16 range, so no value can wrap round.
  parts.status = static_cast<std::uint16_t>(std::clamp<long>(outcome->status, 0, 65535));
  if (outcome->status < 400) {
    std::string loc = outcome->header("location");
    if (!loc.empty()) parts.location = loc;
  }
  // Parsing without exceptions yields a discarded value for a non-JSON body. That value is stored
  // as null, so json_member then reads every key as null.
  parts.body = json::parse(outcome->body, nullptr, false);
  if (parts.body.is_discarded()) parts.body = nullptr;
  return parts;
}

std::optional<std::string> shorts_url_for_id(const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  return "https://www.youtube.com/shorts/" + *id;
}

Result<json> upload_youtube(const std::string& base, const std::string& file, const std::string& access_token,
                            const std::string& title, const std::string& description, const std::string& privacy,
                            const UploadFraction& progress) {
  auto size = file_length(file);
  if (!size) return Err{size.error()};
  const std::string cut_title = youtube_title(title);
  json meta = {{"snippet",
                {{"title", cut_title},
                 {"description", youtube_description(cut_title, description)},
                 {"categoryId", "20"},
                 {"tags", {"vorlek", "gaming", "shorts"}}}},
               {"status", {{"privacyStatus", privacy}, {"selfDeclaredMadeForKids", false}}}};

  HttpRequest session;
  session.method = "POST";
  // A resumable session: this request carries only the metadata and announces the file's length
  // and type; the file itself follows in the PUT.
  session.url = base + "/upload/youtube/v3/videos?uploadType=resumable&part=snippet,status";
  session.header("Authorization", "Bearer " + access_token)
      .header("Content-Type", "application/json; charset=UTF-8")
      .header("X-Upload-Content-Length", std::to_string(*size))
      .header("X-Upload-Content-Type", "video/mp4");
  session.body = meta.dump();
  ReplyParts started = http_reply_parts(api_agent().send(session));
  if (started.failure) return Err{*started.failure};
  // The session is accepted only with 200 and a location. A 3xx reply would also keep its
  // location, but it is refused here.
  if (started.status != 200 || !started.location) {
    return Err{fmt::format("YouTube weigerde de upload: {}", reason(started))};
  }
  // The file goes where the answer says, but only over https (or to this
  // machine) and without the access token.
  if (!http_url_allowed(*started.location)) return Err{"YouTube gaf een onveilig uploadadres"};

  // Unlike the session request, the PUT carries no Authorization header, so the token never goes
  // to the returned address.
  HttpRequest put;
  put.method = "PUT";
  put.url = *started.location;
  put.header("Content-Type", "video/mp4");
  put.body = HttpFileRange{file, 0, *size};
  // An empty file divides by 1 instead of 0, so its progress stays 0 and never becomes NaN.
  const double whole = *size ? static_cast<double>(*size) : 1.0;
  put.upload_progress = [&](std::uint64_t sent, std::uint64_t) {
    // Example: 5 MiB sent of a 20 MiB clip reports 0.25.
    if (progress) progress(static_cast<double>(sent) / whole);
  };
  ReplyParts done = http_reply_parts(api_agent().send(put));
  if (done.failure) return Err{*done.failure};
  // The client reports nothing for an empty body: the last word is ours.
  if (progress) progress(static_cast<double>(*size) / whole);
  // Only 200 or 201 counts as success. The final progress is reported before this check, so a
  // rejected upload may already have shown full progress.
  if (done.status != 200 && done.status != 201) return Err{fmt::format("YouTube-upload mislukt: {}", reason(done))};
  const json& id = json_member(done.body, "id");
  std::optional<std::string> video_id;
  if (id.is_string()) video_id = id.get<std::string>();
  // Without a string id, the answer's id is null and the link falls back to the Studio start page.
  return json{{"id", video_id ? json(*video_id) : json()}, {"url", shorts_url_for_id(video_id).value_or(kStudioUrl)}};
}

Result<json> upload_tiktok(const std::string& base, const std::string& file, const std::string& access_token,
                           const std::string& title, bool direct_post, const std::string& privacy,
                           const UploadFraction& progress) {
  auto size = file_length(file);
  if (!size) return Err{size.error()};
  // The plan fixes both the numbers announced at init and the byte ranges sent below, so the two
  // always agree.
  const TikTokChunkPlan plan = tiktok_chunk_plan(*size);
  // Every API call posts JSON with the bearer token to the API host, and its outcome is split into
  // ReplyParts.
  auto api_call = [&](const std::string& path, const json& body) {
    HttpRequest req;
    req.method = "POST";
    req.url = base + path;
    req.header("Authorization", "Bearer " + access_token).header("Content-Type", "application/json; charset=UTF-8");
    req.body = body.dump();
    return http_reply_parts(api_agent().send(req));
  };

  const json source_info = {{"source", "FILE_UPLOAD"},
                            {"video_size", plan.size},
                            {"chunk_size", plan.chunk},
                            {"total_chunk_count", plan.count}};
  json init_body;
  std::string init_path;
  // A direct post goes out with a title and a privacy level; the other path sends only the source
  // info to the inbox endpoint.
  if (direct_post) {
    ReplyParts creator = api_call("/v2/post/publish/creator_info/query/", json::object());
    if (creator.failure) return Err{*creator.failure};
    // Any answer goes on: without a list the post stays private.
    std::vector<std::string> offered;
    // The options are read from data.privacy_level_options; non-string entries are skipped, and a
    // missing or non-array value leaves the list empty, which yields SELF_ONLY.
    const json& levels = json_member(json_member(creator.body, "data"), "privacy_level_options");
    if (levels.is_array()) {
      for (const auto& l : levels) {
        if (l.is_string()) offered.push_back(l.get<std::string>());
      }
    }
    // The title is cut to 2000 characters, and comments, duets and stitches stay allowed.
    init_body = {{"post_info",
                  {{"title", utf8_prefix(title, 2000)},
                   {"privacy_level", tiktok_privacy_level(privacy, offered)},
                   {"disable_comment", false},
                   {"disable_duet", false},
                   {"disable_stitch", false}}},
                 {"source_info", source_info}};
    init_path = "/v2/post/publish/video/init/";
  } else {
    init_body = {{"source_info", source_info}};
    init_path = "/v2/post/publish/inbox/video/init/";
  }

  ReplyParts init = api_call(init_path, init_body);
  if (init.failure) return Err{*init.failure};
  const json& data = json_member(init.body, "data");
  const json& upload_url = json_member(data, "upload_url");
  // Only a 2xx answer with an upload address is an accepted upload.
  if (init.status < 200 || init.status > 299 || !upload_url.is_string()) {
    const json& error = json_member(init.body, "error");
    if (error.is_object()) {
      // Code and message are written as JSON, so strings appear quoted and missing values appear
      // as null.
      return Err{fmt::format("TikTok weigerde de upload ({}: {})", json_member(error, "code").dump(),
                             json_member(error, "message").dump())};
    }
    return Err{fmt::format("TikTok weigerde de upload (HTTP {})", init.status)};
  }
  const std::string url = upload_url.get<std::string>();
  // The PUTs below carry no token, and an address that fails http_url_allowed stops the upload
  // before any file bytes leave.
  if (!http_url_allowed(url)) return Err{"TikTok gaf een onveilig uploadadres"};

  const double whole = plan.size ? static_cast<double>(plan.size) : 1.0;
  for (std::uint64_t k = 1; k <= plan.count; ++k) {
    const std::uint64_t first = plan.first(k), end = plan.end(k);
    HttpRequest put;
    put.method = "PUT";
    put.url = url;
    put.header("Content-Type", "video/mp4")
        .header("Content-Range", fmt::format("bytes {}-{}/{}", first, end == 0 ? 0 : end - 1, plan.size));
    put.body = HttpFileRange{file, first, end - first};
    // The chunk's start offset is added, so progress runs across the whole file instead of
    // restarting at each chunk.
    put.upload_progress = [&, first](std::uint64_t sent, std::uint64_t) {
      if (progress) progress(static_cast<double>(sent + first) / whole);
    };
    ReplyParts chunk = http_reply_parts(api_agent().send(put));
    if (chunk.failure) return Err{*chunk.failure};
    // Any status up to 299 counts as received; the first failing chunk ends the upload and names
    // its position, for example 2/3.
    if (chunk.status > 299) {
      return Err{fmt::format("TikTok-upload mislukt bij stuk {}/{} (HTTP {})", k, plan.count, chunk.status)};
    }
  }
  // The id is init's publish_id, or null when it is absent; only a direct post gets the site link,
  // and inbox marks the other path.
  return json{{"id", json_member(data, "publish_id")},
              {"url", direct_post ? json(kTikTokSite) : json()},
              {"inbox", !direct_post}};
}

}  // namespace vorlek
