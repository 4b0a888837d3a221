// A double of YouTube's resumable video upload on 127.0.0.1: the session
// request (POST /upload/youtube/v3/videos?uploadType=resumable) answers 200
// with a `Location` upload address, and one PUT of the whole file to that
// address creates the video. Usage: vorlek-youtube-double STORE_DIR; it prints
// "port N" and keeps each upload's bytes in STORE_DIR/<upload_id>.
//
// Fault switches (POST /_double/faults): "token" (the only accepted bearer
// token; any non-empty one when unset), "session_status" + "session_message"
// (the session request's answer), "session_location" (the Location sent
// back), "put_status" + "put_message", "stall_put_after" (stop reading the
// PUT body after this many bytes until /_double/release).
//
// GET /_double/uploads: [{upload_id, metadata, declared_size, received,
// complete, file, put_authorization, video_id}].
#include <atomic>
#include <string>

#include "doubles/video_site.h"

using vorlek::doubles::bearer_of;
using vorlek::doubles::json;
using vorlek::doubles::VideoSiteDouble;

namespace {

// Answers in the shape of a Google API error: `status` is both the HTTP status and the body's
// "code", and "errors" is always an empty array, so a client that parses either field sees the
// same number.
void google_error(httplib::Response& res, int status, const std::string& message) {
  res.status = status;
  res.set_content(json{{"error", {{"code", status}, {"message", message}, {"errors", json::array()}}}}.dump(),
                  "application/json; charset=UTF-8");
}

// True only for a non-empty run of ASCII digits: "1048576" passes, while "", "-5" and "12 " fail,
// so std::stoull below gets only plain decimal text.
bool all_digits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

// Without STORE_DIR it exits with 2. Otherwise the two handlers below share `d` and `next_id` by
// reference for as long as `d.run()` serves.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: vorlek-youtube-double STORE_DIR\n");
    return 2;
  }
  VideoSiteDouble d(argv[1]);
  // Atomic because httplib may run handlers on several worker threads at once, and two session
  // requests must never get the same upload id.
  std::atomic<int> next_id{1};

  // The checks run in a fixed order: bearer token first, then the session_status fault (which
  // skips every later check and records nothing), then the query, the declared length and the
  // metadata. Only a request that passes all of them is recorded and gets a Location.
  d.server().Post("/upload/youtube/v3/videos", [&](const httplib::Request& req, httplib::Response& res) {
    d.log_request(req, req.body.size());
    const std::string token = bearer_of(req);
    json want = d.fault("token");
    // A missing bearer token is always refused. When the "token" fault holds a string, only that
    // exact token passes; any other fault value (unset, a number) lets any non-empty token
    // through.
    if (token.empty() || (want.is_string() && want.get<std::string>() != token)) {
      return google_error(res, 401, "Request had invalid authentication credentials.");
    }
    if (json st = d.fault("session_status"); st.is_number_integer()) {
      json msg = d.fault("session_message");
      if (msg.is_string()) return google_error(res, st.get<int>(), msg.get<std::string>());
      res.status = st.get<int>();  // an answer without a body
      return;
    }
    // Checked after the token and session_status fault, so a faulted session answers with the
    // fault even when uploadType is wrong.
    if (req.get_param_value("uploadType") != "resumable") return google_error(res, 400, "uploadType must be resumable");
    const std::string length = req.get_header_value("X-Upload-Content-Length");
    if (!all_digits(length)) return google_error(res, 400, "X-Upload-Content-Length is missing");
    // Parsing without exceptions yields a discarded value for malformed JSON, which is_object
    // rejects, so a bad body becomes the same 400 as a missing or empty title.
    json meta = json::parse(req.body, nullptr, false);
    if (!meta.is_object() || !meta["snippet"].is_object() || !meta["snippet"]["title"].is_string() ||
        meta["snippet"]["title"].get<std::string>().empty()) {
      return google_error(res, 400, "The request metadata specifies an invalid or empty video title.");
    }
    // A missing "status" object or a missing privacyStatus gives null, which fails all three
    // comparisons and is refused like an unknown value such as "friends".
    const json privacy = meta["status"].is_object() ? meta["status"].value("privacyStatus", json()) : json();
    if (privacy != "public" && privacy != "unlisted" && privacy != "private") {
      return google_error(res, 400, "Invalid privacyStatus");
    }
    // Ids run yt-up-1, yt-up-2, …; the PUT handler strips the 6-character "yt-up-" prefix to name
    // the video, so yt-up-3 becomes vid3.
    const std::string upload_id = "yt-up-" + std::to_string(next_id++);
    const auto file = d.store_file(upload_id);
    // The record starts incomplete with received 0 and null put_authorization and video_id. Only
    // the PUT handler fills these in, and GET /_double/uploads shows them as they stand.
    d.with_uploads([&](json& ups) {
      ups.push_back({{"upload_id", upload_id}, {"metadata", meta}, {"declared_size", std::stoull(length)},
                     {"received", 0}, {"complete", false}, {"file", file.string()}, {"put_authorization", nullptr},
                     {"video_id", nullptr}});
      return 0;
    });
    // A string "session_location" fault replaces the address, so a test can send the client's PUT
    // anywhere. Otherwise the address comes back to this double's PUT route with the upload_id
    // query.
    json loc = d.fault("session_location");
    res.status = 200;
    res.set_header("Location", loc.is_string() ? loc.get<std::string>()
                                               : d.base() + "/upload/youtube/v3/videos?uploadType=resumable&upload_id=" +
                                                     upload_id);
  });

  // Takes a ContentReader so the body goes to the session's file through receive_body as it
  // arrives, and the stall fault can stop reading midway.
  d.server().Put("/upload/youtube/v3/videos",
                 [&](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
                   const std::string upload_id = req.get_param_value("upload_id");
                   // `return u` deduces a plain json return type, so this hands back a copy of the
                   // matching record, or null when no session has that upload_id (also when the
                   // query lacks it).
                   json up = d.with_uploads([&](json& ups) {
                     for (auto& u : ups) {
                       if (u["upload_id"] == upload_id) return u;
                     }
                     return json();
                   });
                   // An unknown session is logged with 0 bytes and answered 404 without reading
                   // the body.
                   if (up.is_null()) {
                     d.log_request(req, 0);
                     return google_error(res, 404, "No such upload session");
                   }
                   // An integer stall_put_after becomes the byte limit passed on; -1 is passed
                   // when it is unset.
                   json stall = d.fault("stall_put_after");
                   const std::uint64_t got = d.receive_body(reader, up["file"].get<std::string>(), 0,
                                                            stall.is_number_integer() ? stall.get<std::int64_t>() : -1);
                   d.log_request(req, got);
                   const std::uint64_t declared = up["declared_size"].get<std::uint64_t>();
                   const std::string video_id = "vid" + upload_id.substr(6);
                   // The received count and the PUT's Authorization header are stored before the
                   // put_status fault is checked, so a test can inspect them even when the PUT is
                   // refused.
                   d.with_uploads([&](json& ups) {
                     for (auto& u : ups) {
                       if (u["upload_id"] != upload_id) continue;
                       u["received"] = got;
                       if (req.has_header("Authorization")) u["put_authorization"] = req.get_header_value("Authorization");
                     }
                     return 0;
                   });
                   // A put_status fault answers only after the body has been read, with "Backend
                   // Error" when put_message is not a string; the session stays incomplete.
                   if (json st = d.fault("put_status"); st.is_number_integer()) {
                     json msg = d.fault("put_message");
                     return google_error(res, st.get<int>(), msg.is_string() ? msg.get<std::string>() : "Backend Error");
                   }
                   // The upload must match the declared size exactly: 1000 declared and 600
                   // received (for example after a stall) gives a 400 with complete left false.
                   if (got != declared) return google_error(res, 400, "Upload length does not match the session");
                   d.with_uploads([&](json& ups) {
                     for (auto& u : ups) {
                       if (u["upload_id"] != upload_id) continue;
                       u["complete"] = true;
                       u["video_id"] = video_id;
                     }
                     return 0;
                   });
                   res.status = 200;
                   // The video echoes the snippet and privacyStatus taken from the session's
                   // metadata, so the client can check that what it declared came back.
                   res.set_content(json{{"kind", "youtube#video"},
                                        {"id", video_id},
                                        {"snippet", up["metadata"]["snippet"]},
                                        {"status",
                                         {{"uploadStatus", "uploaded"},
                                          {"privacyStatus", up["metadata"]["status"]["privacyStatus"]}}}}
                                       .dump(),
                                   "application/json; charset=UTF-8");
                 });
  return d.run();
}
