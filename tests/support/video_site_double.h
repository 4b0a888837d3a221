// The video-site doubles (tests/doubles/youtube, tests/doubles/tiktok) as
// children of the test: real HTTP servers on 127.0.0.1 speaking the sites'
// upload protocols. The program reaches them only through its settings
// `youtubeUploadUrl` and `tiktokApiUrl` (url()). Uploaded bytes land in a
// temporary folder of the test (each upload's `file`).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/pulse_daemon.h"
#include "support/test_util.h"

namespace vorlek::test {

class VideoSiteDouble {
 public:
  enum class Site { youtube, tiktok };
  explicit VideoSiteDouble(Site site);
  VideoSiteDouble(const VideoSiteDouble&) = delete;
  VideoSiteDouble& operator=(const VideoSiteDouble&) = delete;

  std::string url() const;  // "http://127.0.0.1:PORT"
  // Every request so far: {method, path, query, headers (lower-case names), body_size}.
  nlohmann::json log();
  // Merges the object into the fault switches (see the double's source).
  void faults(const nlohmann::json& patch);
  // Lets a stalled request go on.
  void release();
  // The uploads the double holds (see the double's source).
  nlohmann::json uploads();

 private:
  nlohmann::json call(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr);
  TempDir store_;
  std::optional<BackgroundProcess> proc_;
  int port_ = 0;
};

}  // namespace vorlek::test
