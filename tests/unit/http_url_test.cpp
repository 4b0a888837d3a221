// Which addresses the HTTP client talks to, and what counts as one origin.
#include <gtest/gtest.h>

#include "platform/http_client.h"

namespace vorlek {
namespace {

// Plain http passes only for loopback hosts: any 127.x.x.x address, localhost and [::1].
// Look-alikes such as 127.0.0.1.example.com, localhost.example and 1270.0.0.1 fail, and the scheme
// is matched without regard to case.
TEST(HttpUrl, PlainHttpOnlyToLoopback) {
  const std::pair<const char*, bool> cases[] = {
      {"https://cloud.example/api", true},
      {"HTTPS://Cloud.Example", true},
      {"http://127.0.0.1:8080/x", true},
      {"http://127.8.9.10/x", true},
      {"http://localhost/x", true},
      {"http://[::1]:9/x", true},
      {"http://cloud.example/x", false},
      {"http://127.0.0.1.example.com/x", false},
      {"http://localhost.example/x", false},
      {"http://10.0.0.1/x", false},
      {"http://1270.0.0.1/x", false},
      {"ftp://127.0.0.1/x", false},
      {"file:///etc/passwd", false},
      {"not a url", false},
      {"", false},
  };
  for (auto [url, allowed] : cases) EXPECT_EQ(http_url_allowed(url), allowed) << url;
}

// An origin lowercases the host and fills in the scheme's default port, so :80 written out equals
// no port. The scheme stays part of the origin, and text with no parsable host gives an empty
// origin.
TEST(HttpUrl, OriginIsSchemeHostAndPort) {
  EXPECT_EQ(http_origin("https://A.example/x?y"), "https://a.example:443");
  EXPECT_EQ(http_origin("http://127.0.0.1/x"), "http://127.0.0.1:80");
  EXPECT_EQ(http_origin("http://127.0.0.1:80/y"), http_origin("http://127.0.0.1/x"));
  EXPECT_NE(http_origin("http://127.0.0.1:81/"), http_origin("http://127.0.0.1/"));
  EXPECT_NE(http_origin("https://a.example/"), http_origin("http://a.example:443/"));
  EXPECT_EQ(http_origin("::"), "");
}

}  // namespace
}  // namespace vorlek
