#include "online/cloud_requests.h"

#include <fmt/format.h>

#include "core/ctx.h"
#include "core/store.h"

namespace vorlek {
namespace {

std::string base_url() {
  std::string base = app_ctx().store->get_string("serverUrl");
  if (base.empty()) base = kDefaultServerUrl;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

CloudReply send(const std::string& path, HttpRequest req) {
  const std::string base = base_url();
  req.method = "POST";
  req.url = base + path;
  req.header("Accept", "application/json");
  const std::string token = cloud_token();
  if (!token.empty()) req.header("Authorization", "Bearer " + token).header("X-Vorlek-Token", token);
  auto outcome = api_agent().send(req);
  if (!outcome) return {Err{fmt::format("Server niet bereikbaar ({}): {}", base, outcome.error())}, 0, {}};
  const long status = outcome->status;
  std::string body = outcome->body;
  json value = json::object();
  if (body.find_first_not_of(" \t\r\n") != std::string::npos) {
    value = json::parse(body, nullptr, false);
    if (value.is_discarded()) return {Err{fmt::format("Onverwacht antwoord van de server (HTTP {}).", status)}, status, {}};
  }
  std::string code;
  if (value.is_object() && value.contains("code") && value["code"].is_string()) code = value["code"].get<std::string>();
  const bool has_error = value.is_object() && value.contains("error") && !value["error"].is_null();
  if (status >= 400 || has_error) {
    if (status == 401) {
      app_ctx().store->set("token", nullptr);
      app_ctx().store->set("user", nullptr);
    }
    const std::string text = has_error && value["error"].is_string() ? value["error"].get<std::string>()
                                                                      : fmt::format("HTTP {}", status);
    return {Err{text}, status, code};
  }
  return {value, status, code};
}

}  // namespace

std::string cloud_token() { return app_ctx().store->get_string("token"); }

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
