// The upload's requests to the cloud service, signed with the session token:
// JSON bodies, raw bytes and a range of a file streamed as the body. Each
// answer keeps, besides the value or the error text for the user, the HTTP
// status (0 without an answer) and the service's error `code` (empty when it
// sent none), so a caller can tell "storage full" from other failures.
#pragma once

#include <string>

#include "core/json.h"
#include "core/result.h"
#include "platform/http_client.h"

namespace vorlek {

struct CloudReply {
  Result<json> value;
  long status = 0;
  std::string code;
};

CloudReply cloud_post_json(const std::string& path, const json& body);
CloudReply cloud_post_bytes(const std::string& path, const std::string& bytes, const std::string& content_type);
CloudReply cloud_post_file(const std::string& path, const HttpFileRange& range, const std::string& content_type);

// The session token, or the empty text when signed out.
std::string cloud_token();

}  // namespace vorlek
