#include "online/cloud_upload.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/ctx.h"
#include "core/events.h"
#include "core/log.h"
#include "core/sys.h"
#include "core/thread_group.h"
#include "core/toast.h"
#include "library/library.h"
#include "online/cloud_requests.h"
#include "online/upload_rules.h"
#include "platform/clipboard.h"

namespace vorlek {
namespace fs = std::filesystem;

namespace {

CloudUploadOutcome failed(std::string text, long status = 0, std::string code = {}) {
  CloudUploadOutcome out;
  out.failure = {std::move(text), status, std::move(code)};
  return out;
}

CloudUploadOutcome failed(const CloudReply& reply) {
  return failed(reply.value.error(), reply.status, reply.code);
}

constexpr int kChunkAttempts = 4;

}  // namespace

std::string privacy_label(const json& privacy) {
  if (privacy == "unlisted") return "verborgen";
  if (privacy == "public") return "openbaar";
  return "privé";
}

CloudUploadOutcome upload_clip_to_cloud_detailed(const std::string& clip_id, const json& options, bool quiet) {
  AppCtx& ctx = app_ctx();
  auto clip = ctx.library ? get_clip(*ctx.library, clip_id) : std::nullopt;
  if (!clip) return failed("Clip niet gevonden");
  if (cloud_token().empty()) return failed("Log eerst in om te uploaden.");
  const json opts = options.is_object() ? options : json::object();
  auto privacy = chosen_privacy(json_member(opts, "privacy"));
  if (!privacy) return failed(privacy.error());

  const json& path_value = json_member(*clip, "path");
  const std::string path = path_value.is_string() ? path_value.get<std::string>() : std::string();
  std::error_code ec;
  const std::uint64_t size = fs::file_size(path, ec);
  if (ec) return failed(ec.message());

  const json& option_title = json_member(opts, "title");
  json init_body = {
      {"title", option_title.is_string() && !option_title.get<std::string>().empty() ? option_title : json_member(*clip, "title")},
      {"privacy", *privacy},
      {"game", json_member(*clip, "game")},
      {"size", size},
      {"duration", json_member(*clip, "duration")},
      {"width", json_member(*clip, "width")},
      {"height", json_member(*clip, "height")},
      {"filename", json_member(*clip, "file")},
  };
  CloudReply init = cloud_post_json("/api/upload/init", init_body);
  if (!init.value) return failed(init);

  const json upload_id = json_member(*init.value, "upload_id");
  const std::string id_text = upload_id.is_string() ? upload_id.get<std::string>() : upload_id.dump();
  // The service's id is a value of the query, whatever it holds.
  const std::string id_query = percent_encode(id_text);
  const CloudChunkPlan plan = cloud_chunk_plan(size, json_member(*init.value, "chunk_size"));

  for (std::uint64_t i = 0; i < plan.count; ++i) {
    const std::string chunk_path = fmt::format("/api/upload/chunk?id={}&index={}", id_query, i);
    const HttpFileRange range{path, plan.offset(i), plan.length(i)};
    for (int attempt = 1;; ++attempt) {
      CloudReply sent = cloud_post_file(chunk_path, range, "application/octet-stream");
      if (sent.value) break;
      if (attempt == kChunkAttempts) return failed(sent);
      log_warn("[upload] stuk {} poging {} mislukt: {}", i, attempt, sent.value.error());
      // Quitting: no further attempt.
      if (!sleep_unless_stopped(std::chrono::seconds(attempt))) return failed(sent);
    }
    emit_event("upload:progress",
               {{"id", clip_id}, {"progress", static_cast<double>(i + 1) / static_cast<double>(plan.count)}});
  }

  const json& thumb = json_member(*clip, "thumb");
  if (thumb.is_string()) {
    std::ifstream in(thumb.get<std::string>(), std::ios::binary);
    if (in) {
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!in.bad()) (void)cloud_post_bytes(fmt::format("/api/upload/thumb?id={}", id_query), bytes, "image/jpeg");
    }
  }

  CloudReply finish = cloud_post_json("/api/upload/finish", {{"id", upload_id}, {"chunks", plan.count}});
  if (!finish.value) return failed(finish);
  const json cloud_clip = json_member(*finish.value, "clip");

  json record = {{"slug", json_member(cloud_clip, "slug")},
                 {"url", json_member(cloud_clip, "url")},
                 {"privacy", json_member(cloud_clip, "privacy")},
                 {"at", now_ms()}};
  // The clip is online now: a record that cannot be written (the clip was
  // deleted meanwhile, the disk is full) is logged, and the user still gets
  // the link.
  auto recorded = update_clip(*ctx.library, clip_id, {{"upload", record}});
  if (recorded) {
    emit_event("lib:changed", nullptr);
  } else {
    log_warn("[upload] upload van {} niet in de bibliotheek vastgelegd: {}", clip_id, recorded.error());
  }

  const json& url_value = json_member(cloud_clip, "url");
  const std::string url = url_value.is_string() ? url_value.get<std::string>() : std::string();
  if (!quiet) {
    platform::copy_text_to_clipboard(url);
    show_toast("Geüpload — link gekopieerd", url, "ok");
  } else {
    const json& title = json_member(*clip, "title");
    show_toast("Clip veilig in je cloud",
               fmt::format("{} · {}", title.is_string() ? title.get<std::string>() : std::string(),
                           privacy_label(json_member(cloud_clip, "privacy"))),
               "ok");
  }
  CloudUploadOutcome out;
  out.ok = true;
  out.clip = cloud_clip;
  return out;
}

Result<json> upload_clip_to_cloud(const std::string& clip_id, const json& options, bool quiet) {
  CloudUploadOutcome out = upload_clip_to_cloud_detailed(clip_id, options, quiet);
  if (!out.ok) return Err{out.failure.text};
  return out.clip;
}

}  // namespace vorlek
