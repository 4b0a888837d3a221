// The content security policy of the program's own pages. The pages hold the
// bridge to the program (`call`) and show outside content (names, pictures,
// chat lines), so an injected script must not run: scripts are allowed only by
// the build's digests of the page scripts, nothing inline and no eval.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorlek {

struct PagePolicySources {
  // 'sha256-…' source expressions of the page scripts (kPageScriptHashes).
  std::vector<std::string> scripts;
  // Addresses whose pictures and videos the pages show besides any https
  // picture: the media server, the cloud service (which may be plain http on
  // this machine).
  std::vector<std::string> media;
  // Addresses the main page opens its own WebSockets to (the stream chats).
  std::vector<std::string> sockets;
};

// The policy text, one header value. An address that is not a plain http,
// https, ws or wss origin is left out, so no setting can add a directive.
std::string page_content_policy(const PagePolicySources& sources);

// "scheme://host[:port]" of an http, https, ws or wss address, lower case;
// empty for anything else (user info, odd characters, another scheme).
std::string policy_origin(std::string_view url);

}  // namespace vorlek
