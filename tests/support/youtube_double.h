// The video site's live-chat stand-in (tests/doubles/ytchat) as a child of
// the test, on the cloud double's machinery: the same request log, fault
// switches and state side door. The program reaches it only through its
// `chatYoutubeServer` setting (url()).
#pragma once

#include <string>

#include "support/cloud_double.h"
#include "support/game_posts.h"

namespace vorlek::test {

class YoutubeDouble : public CloudDouble {
 public:
  // Replies ask the reader to poll again after `timeout_ms`.
  explicit YoutubeDouble(int timeout_ms = 1500)
      : CloudDouble({VORLEK_YTCHAT_DOUBLE_BIN, "--fixtures", fixture_path("youtube-chat"), "--handle", "@vorlektest",
                     "--timeout-ms", std::to_string(timeout_ms)}) {}

  // A viewer's message for the next poll reply; `role` "moderator" or
  // "member" gives that badge. One at a time: wait until served() has it.
  void say(const std::string& user, const std::string& text, const std::string& role = "") {
    patch_state({{"youtube", {{"queue", nlohmann::json::array({{{"user", user}, {"text", text}, {"role", role}}})}}}});
  }
  // The said messages as they went out, each with "served_ns" (steady clock).
  nlohmann::json served() { return state()["youtube"]["served"]; }
};

}  // namespace vorlek::test
