// A double of TikTok's Content Posting API on 127.0.0.1: creator info, the
// direct-post and inbox init requests, and the chunked PUTs with
// `Content-Range` to the returned upload address, holding the published
// chunk rules. Usage: vorlek-tiktok-double STORE_DIR; it prints "port N" and keeps
// each upload's bytes in STORE_DIR/<upload id>.
//
// Chunk rules as TikTok publishes them (1 MiB = 1048576 bytes):
// - a video below 5 MiB goes whole: chunk_size = video_size, one chunk;
// - otherwise 5 MiB <= chunk_size <= 64 MiB and chunk_size <= video_size;
// - total_chunk_count = floor(video_size / chunk_size), at most 1000; the
//   last chunk takes the rest (at most 128 MiB);
// - chunks arrive in order, each PUT's Content-Range naming its bytes.
// A chunk answers 206, the last one 201.
//
// Fault switches (POST /_double/faults): "token" (the only accepted bearer
// token), "creator_status", "privacy_level_options" (list), "init_status" +
// "init_error" ({code, message}), "upload_url", "chunk_status" ({"2": 413}:
// the answer to chunk 2, counted from 1), "stall_chunk" + "stall_after"
// (stop reading that chunk's body after so many bytes until /_double/release),
// "stall_answer_chunk" (read that chunk whole, then hold the answer until
// /_double/release).
//
// GET /_double/uploads: [{upload_id, publish_id, mode, post_info,
// source_info, chunks: [{first, last, size, authorization}], complete, file}].
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <string>

#include "doubles/video_site.h"

using vorlek::doubles::bearer_of;
using vorlek::doubles::json;
using vorlek::doubles::VideoSiteDouble;

namespace {

constexpr std::uint64_t kMiB = 1048576;

void tiktok_reply(httplib::Response& res, int status, const json& data, const std::string& code,
                  const std::string& message) {
  res.status = status;
  res.set_content(
      json{{"data", data}, {"error", {{"code", code}, {"message", message}, {"log_id", "202612140000000000"}}}}.dump(),
      "application/json; charset=UTF-8");
}

// The published chunk rule; the empty text when the plan is allowed.
std::string chunk_rule_broken(const json& src) {
  if (!src.is_object() || src.value("source", "") != "FILE_UPLOAD") return "source must be FILE_UPLOAD";
  for (const char* k : {"video_size", "chunk_size", "total_chunk_count"}) {
    if (!src.contains(k) || !src[k].is_number_unsigned()) return std::string(k) + " must be a positive integer";
  }
  const std::uint64_t size = src["video_size"], chunk = src["chunk_size"], total = src["total_chunk_count"];
  if (size == 0 || chunk == 0 || total == 0) return "sizes must be positive";
  if (size < 5 * kMiB) {
    if (chunk != size || total != 1) return "a video below 5 MB is uploaded whole";
    return {};
  }
  if (chunk < 5 * kMiB || chunk > 64 * kMiB) return "chunk_size must be between 5 MB and 64 MB";
  if (chunk > size) return "chunk_size exceeds video_size";
  if (total != size / chunk) return "total_chunk_count must be video_size / chunk_size rounded down";
  if (total > 1000) return "too many chunks";
  if (size - (total - 1) * chunk > 128 * kMiB) return "the last chunk exceeds 128 MB";
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: vorlek-tiktok-double STORE_DIR\n");
    return 2;
  }
  VideoSiteDouble d(argv[1]);
  std::atomic<int> next_id{1};

  auto authorised = [&](const httplib::Request& req, httplib::Response& res) {
    const std::string token = bearer_of(req);
    json want = d.fault("token");
    if (token.empty() || (want.is_string() && want.get<std::string>() != token)) {
      tiktok_reply(res, 401, json::object(), "access_token_invalid",
                   "The access token is invalid or not found in the request.");
      return false;
    }
    return true;
  };
  auto options = [&] {
    json o = d.fault("privacy_level_options");
    return o.is_array() ? o : json{"PUBLIC_TO_EVERYONE", "MUTUAL_FOLLOW_FRIENDS", "FOLLOWER_OF_CREATOR", "SELF_ONLY"};
  };

  d.server().Post("/v2/post/publish/creator_info/query/", [&](const httplib::Request& req, httplib::Response& res) {
    d.log_request(req, req.body.size());
    if (!authorised(req, res)) return;
    if (json st = d.fault("creator_status"); st.is_number_integer()) {
      return tiktok_reply(res, st.get<int>(), json::object(), "internal_error", "creator info unavailable");
    }
    tiktok_reply(res, 200,
                 {{"creator_avatar_url", ""},
                  {"creator_username", "speler"},
                  {"creator_nickname", "Speler"},
                  {"privacy_level_options", options()},
                  {"comment_disabled", false},
                  {"duet_disabled", false},
                  {"stitch_disabled", false},
                  {"max_video_post_duration_sec", 600}},
                 "ok", "");
  });

  auto init = [&](const std::string& mode) {
    return [&, mode](const httplib::Request& req, httplib::Response& res) {
      d.log_request(req, req.body.size());
      if (!authorised(req, res)) return;
      if (json st = d.fault("init_status"); st.is_number_integer()) {
        json e = d.fault("init_error");
        if (!e.is_object()) e = json::object();
        // "upload_url" too: an error answer that still names an address.
        json url = d.fault("upload_url");
        json data = url.is_string() ? json{{"upload_url", url}, {"publish_id", "v_pub_file~v2-1.0"}} : json::object();
        return tiktok_reply(res, st.get<int>(), data, e.value("code", "internal_error"),
                            e.value("message", "init refused"));
      }
      json body = json::parse(req.body, nullptr, false);
      if (!body.is_object()) return tiktok_reply(res, 400, json::object(), "invalid_params", "body is not JSON");
      if (std::string why = chunk_rule_broken(body.value("source_info", json())); !why.empty()) {
        return tiktok_reply(res, 400, json::object(), "invalid_params", why);
      }
      if (mode == "direct") {
        const json post = body.value("post_info", json());
        if (!post.is_object() || !post["privacy_level"].is_string()) {
          return tiktok_reply(res, 400, json::object(), "invalid_params", "post_info.privacy_level is required");
        }
        bool offered = false;
        for (const auto& o : options()) offered = offered || o == post["privacy_level"];
        if (!offered) {
          return tiktok_reply(res, 400, json::object(), "privacy_level_option_mismatch",
                              "privacy_level is not among the creator's options");
        }
      } else if (body.contains("post_info")) {
        return tiktok_reply(res, 400, json::object(), "invalid_params", "an inbox upload takes no post_info");
      }
      const int n = next_id++;
      const std::string upload_id = "tt-up-" + std::to_string(n);
      const std::string publish_id = "v_pub_file~v2-1." + std::to_string(7000000 + n);
      const auto file = d.store_file(upload_id);
      d.with_uploads([&](json& ups) {
        ups.push_back({{"upload_id", upload_id},
                       {"publish_id", publish_id},
                       {"mode", mode},
                       {"post_info", body.value("post_info", json())},
                       {"source_info", body["source_info"]},
                       {"chunks", json::array()},
                       {"complete", false},
                       {"file", file.string()}});
        return 0;
      });
      json url = d.fault("upload_url");
      tiktok_reply(res, 200,
                   {{"publish_id", publish_id},
                    {"upload_url", url.is_string() ? url.get<std::string>()
                                                   : d.base() + "/upload/?upload_id=" + upload_id +
                                                         "&upload_token=tok" + std::to_string(n)}},
                   "ok", "");
    };
  };
  d.server().Post("/v2/post/publish/video/init/", init("direct"));
  d.server().Post("/v2/post/publish/inbox/video/init/", init("inbox"));

  d.server().Put("/upload/", [&](const httplib::Request& req, httplib::Response& res,
                                 const httplib::ContentReader& reader) {
    const std::string upload_id = req.get_param_value("upload_id");
    json up = d.with_uploads([&](json& ups) {
      for (auto& u : ups) {
        if (u["upload_id"] == upload_id) return u;
      }
      return json();
    });
    auto refuse = [&](int status, const std::string& why) {
      reader([](const char*, size_t) { return true; });
      d.log_request(req, 0);
      tiktok_reply(res, status, json::object(), "invalid_params", why);
    };
    if (up.is_null()) return refuse(404, "no such upload");
    std::uint64_t first = 0, last = 0, total = 0;
    if (std::sscanf(req.get_header_value("Content-Range").c_str(), "bytes %" SCNu64 "-%" SCNu64 "/%" SCNu64, &first,
                    &last, &total) != 3 ||
        last < first) {
      return refuse(400, "Content-Range is missing or malformed");
    }
    const json& src = up["source_info"];
    const std::uint64_t size = src["video_size"], chunk = src["chunk_size"], count = src["total_chunk_count"];
    const std::uint64_t k = up["chunks"].size() + 1;  // this chunk, counted from 1
    const std::uint64_t want_first = (k - 1) * chunk, want_last = k == count ? size - 1 : k * chunk - 1;
    if (total != size || k > count || first != want_first || last != want_last) {
      return refuse(416, "Content-Range does not match the announced chunks");
    }
    if (req.get_header_value("Content-Type") != "video/mp4") return refuse(400, "Content-Type must be video/mp4");
    json stall_chunk = d.fault("stall_chunk"), stall_after = d.fault("stall_after");
    const std::int64_t stall = stall_chunk == json(k) && stall_after.is_number_integer() ? stall_after.get<std::int64_t>() : -1;
    const std::uint64_t got = d.receive_body(reader, up["file"].get<std::string>(), first, stall);
    d.log_request(req, got);
    if (d.fault("stall_answer_chunk") == json(k)) d.stall_here();
    json forced = d.fault("chunk_status");
    if (forced.is_object() && forced.contains(std::to_string(k))) {
      return tiktok_reply(res, forced[std::to_string(k)].get<int>(), json::object(), "upload_failed", "chunk refused");
    }
    if (got != last - first + 1) return tiktok_reply(res, 400, json::object(), "invalid_params", "short chunk");
    d.with_uploads([&](json& ups) {
      for (auto& u : ups) {
        if (u["upload_id"] != upload_id) continue;
        u["chunks"].push_back({{"first", first}, {"last", last}, {"size", got},
                               {"authorization", req.has_header("Authorization")}});
        if (k == count) u["complete"] = true;
      }
      return 0;
    });
    res.status = k == count ? 201 : 206;
    if (k != count) res.set_header("Range", "bytes=0-" + std::to_string(last));
  });
  return d.run();
}
