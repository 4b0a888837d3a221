// The content security policy of the program's pages: scripts only by their
// digests, pictures and media from the media server, the service and https,
// and no setting can smuggle a directive in.
#include <gtest/gtest.h>

#include "core/page_policy.h"

namespace vorlek {
namespace {

TEST(PagePolicy, OriginsOfAddresses) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://127.0.0.1:41234/0123abcd/", "http://127.0.0.1:41234"},
      {"https://Vorlek.App", "https://vorlek.app"},
      {"  https://vorlek.app///  ", "https://vorlek.app"},
      {"wss://irc-ws.chat.twitch.tv:443", "wss://irc-ws.chat.twitch.tv:443"},
      {"ws://127.0.0.1:9000/app/key?protocol=7", "ws://127.0.0.1:9000"},
      {"http://[::1]:8080/x", "http://[::1]:8080"},
      {"https://host#frag", "https://host"},
      // Refused: no directive, source keyword or wildcard may come in.
      {"https://x; script-src 'unsafe-inline'", ""},
      {"https://x 'unsafe-eval'", ""},
      {"https://*.example.com", ""},
      {"https://user:pw@host", ""},
      {"https://host:", ""},
      {"https://host:99999", ""},
      {"https://host:12a", ""},
      {"https://[::1", ""},
      {"https://[::1]x", ""},
      {"javascript://x", ""},
      {"data:text/html,x", ""},
      {"file:///etc/passwd", ""},
      {"vorlek.app", ""},
      {"https://", ""},
      {"", ""},
  };
  for (const auto& [url, origin] : cases) EXPECT_EQ(policy_origin(url), origin) << url;
}

TEST(PagePolicy, ScriptsOnlyByDigestAndTheOriginsItIsGiven) {
  PagePolicySources s;
  s.scripts = {"'sha256-AAAA+/=='", "'sha256-BBBB'", "'unsafe-inline'", "'sha256-x y'"};
  s.media = {"http://127.0.0.1:41234/secret/", "http://127.0.0.1:5000", "", "https://x; script-src *"};
  s.sockets = {"wss://irc-ws.chat.twitch.tv:443", "wss://ws-us2.pusher.com/", "wss://ws-us2.pusher.com"};
  EXPECT_EQ(page_content_policy(s),
            "default-src 'none'; script-src 'sha256-AAAA+/==' 'sha256-BBBB'; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data: https: http://127.0.0.1:41234 http://127.0.0.1:5000; "
            "media-src https: http://127.0.0.1:41234 http://127.0.0.1:5000; "
            "connect-src wss://irc-ws.chat.twitch.tv:443 wss://ws-us2.pusher.com; base-uri 'none'; form-action 'none'");
  // Nothing given: no script and no connection at all.
  EXPECT_EQ(page_content_policy({}),
            "default-src 'none'; script-src 'none'; style-src 'self' 'unsafe-inline'; img-src 'self' data: https:; "
            "media-src https:; connect-src 'none'; base-uri 'none'; form-action 'none'");
}

}  // namespace
}  // namespace vorlek
