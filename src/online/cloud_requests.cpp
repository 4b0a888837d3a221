#include "online/cloud_requests.h"

#include "core/ctx.h"
#include "core/store.h"
#include "online/api.h"

namespace vorlek {
namespace {

// The service's answers to uploads are small; a larger one is not read on.
constexpr std::uint64_t kUploadReplyCap = 1024 * 1024;

// One signed POST through the program's one request path, which keeps the
// status and the service's error code as well.
CloudReply send(const std::string& path, const ApiBody& body) {
  ApiAnswer answer = api_call(*app_ctx().account, "POST", path, body, true, kUploadReplyCap);
  return {std::move(answer.result), answer.status, std::move(answer.code)};
}

}  // namespace

std::string cloud_token() {
  AppCtx& ctx = app_ctx();
  return ctx.account ? ctx.account->token() : ctx.store->get_string("token");
}

CloudReply cloud_post_json(const std::string& path, const json& body) { return send(path, ApiBody::of_json(body)); }

CloudReply cloud_post_bytes(const std::string& path, const std::string& bytes, const std::string& content_type) {
  return send(path, ApiBody::raw(bytes, content_type));
}

CloudReply cloud_post_file(const std::string& path, const HttpFileRange& range, const std::string& content_type) {
  return send(path, ApiBody::file_range(range, content_type));
}

}  // namespace vorlek
