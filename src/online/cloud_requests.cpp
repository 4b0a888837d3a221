#include "online/cloud_requests.h"

#include <fmt/format.h>

#include "core/ctx.h"
#include "core/log.h"
#include "core/store.h"
#include "online/api.h"

namespace vorlek {
namespace {

// The service's answers to uploads are small; a larger one is not read on.
constexpr std::uint64_t kUploadReplyCap = 1024 * 1024;

// One signed POST by the service's reply rules (api.h), keeping the status
// and the service's error code as well.
CloudReply send(const std::string& path, HttpRequest req) {
  AppCtx& ctx = app_ctx();
  const std::string base = server_url(*ctx.store);
  req.method = "POST";
  req.url = base + path;
  req.max_body = kUploadReplyCap;
  req.header("Accept", "application/json");
  const std::string token = cloud_token();
  if (!token.empty()) req.header("Authorization", "Bearer " + token).header("X-Vorlek-Token", token);
  auto answer = api_agent().send(req);
  if (!answer) {
    log_warn("[upload] POST {}: {}", path.substr(0, path.find('?')), answer.error());
    return {Err{fmt::format("Server niet bereikbaar ({}): {}", base, answer.error())}, 0, {}};
  }
  ApiReply reply = read_api_reply(answer->status, answer->body, true);
  if (reply.sign_out && ctx.account) ctx.account->clear();
  std::string code;
  json body = json::parse(answer->body, nullptr, false);
  if (body.is_object() && body.contains("code") && body["code"].is_string()) code = body["code"].get<std::string>();
  return {std::move(reply.result), answer->status, code};
}

}  // namespace

std::string cloud_token() {
  AppCtx& ctx = app_ctx();
  return ctx.account ? ctx.account->token() : ctx.store->get_string("token");
}

CloudReply cloud_post_json(const std::string& path, const json& body) {
  HttpRequest req;
  req.json_body(body);
  return send(path, std::move(req));
}

CloudReply cloud_post_bytes(const std::string& path, const std::string& bytes, const std::string& content_type) {
  HttpRequest req;
  req.body = bytes;
  req.header("Content-Type", content_type);
  return send(path, std::move(req));
}

CloudReply cloud_post_file(const std::string& path, const HttpFileRange& range, const std::string& content_type) {
  HttpRequest req;
  req.body = range;
  req.header("Content-Type", content_type);
  return send(path, std::move(req));
}

}  // namespace vorlek
