#include "support/video_site_double.h"

#include <httplib.h>

#include <chrono>
#include <stdexcept>

#include <fmt/format.h>

namespace vorlek::test {

using nlohmann::json;

// store_ is declared before proc_, so the uploads path exists when the process starts, and the
// process is torn down before the folder is removed.
VideoSiteDouble::VideoSiteDouble(Site site) {
  const char* bin = site == Site::youtube ? VORLEK_YOUTUBE_DOUBLE_BIN : VORLEK_TIKTOK_DOUBLE_BIN;
  proc_.emplace(std::vector<std::string>{bin, (store_.path() / "uploads").string()}, EnvList{}, true);
  std::string out;
  port_ = read_port_line(*proc_, out);
  if (port_ <= 0) throw std::runtime_error("video-site double did not start: " + out);
}

std::string VideoSiteDouble::url() const { return fmt::format("http://127.0.0.1:{}", port_); }

json VideoSiteDouble::call(const std::string& method, const std::string& path, const json& body) {
  httplib::Client c("127.0.0.1", port_);
  c.set_read_timeout(30, 0);
  // A null body is sent as "{}", so every POST carries a JSON object; any reply other than 200
  // throws.
  httplib::Result r = method == "GET" ? c.Get(path.c_str())
                                      : c.Post(path.c_str(), body.is_null() ? std::string("{}") : body.dump(),
                                               "application/json");
  if (!r || r->status != 200) throw std::runtime_error(fmt::format("video-site double: {} {} failed", method, path));
  return json::parse(r->body);
}

json VideoSiteDouble::log() { return call("GET", "/_double/log"); }
void VideoSiteDouble::faults(const json& patch) { call("POST", "/_double/faults", patch); }
void VideoSiteDouble::release() { call("POST", "/_double/release"); }
json VideoSiteDouble::uploads() { return call("GET", "/_double/uploads"); }

}  // namespace vorlek::test
