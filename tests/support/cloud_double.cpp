#include "support/cloud_double.h"

#include <httplib.h>

#include <stdexcept>

#include <fmt/format.h>

namespace vorlek::test {

using nlohmann::json;

CloudDouble::CloudDouble() : CloudDouble(std::vector<std::string>{VORLEK_CLOUD_DOUBLE_BIN}) {}

CloudDouble::CloudDouble(const std::vector<std::string>& argv) {
  proc_.emplace(argv, EnvList{}, true);
  std::string out;
  port_ = read_port_line(*proc_, out);
  if (port_ <= 0) throw std::runtime_error("cloud double did not start: " + out);
}

std::string CloudDouble::url() const { return fmt::format("http://127.0.0.1:{}", port_); }

json CloudDouble::call(const std::string& method, const std::string& path, const json& body,
                       std::chrono::milliseconds timeout) {
  httplib::Client c("127.0.0.1", port_);
  // The read timeout is the wait in whole seconds plus 5, so a wait the double holds open answers
  // before the client gives up: 60000 ms gives 65 s, and 1500 ms gives 6 s.
  c.set_read_timeout(std::chrono::duration_cast<std::chrono::seconds>(timeout).count() + 5, 0);
  httplib::Result r = method == "GET" ? c.Get(path.c_str())
                                      : c.Post(path.c_str(), body.is_null() ? std::string() : body.dump(),
                                               "application/json");
  if (!r) throw std::runtime_error(fmt::format("cloud double: {} {} failed", method, path));
  if (r->status != 200) throw std::runtime_error(fmt::format("cloud double: {} {}: {}", method, path, r->body));
  // Blob bodies are binary, not JSON, so they are wrapped as a string for blob() to take out.
  if (path.rfind("/_double/blob", 0) == 0) return json(r->body);
  return json::parse(r->body);
}

std::vector<json> CloudDouble::log() {
  json all = call("GET", "/_double/log");
  return {all.begin(), all.end()};
}

void CloudDouble::clear_log() { call("POST", "/_double/log/clear"); }

std::vector<json> CloudDouble::wait_for(const std::string& method, const std::string& target_regex, std::size_t count,
                                        std::chrono::milliseconds timeout) {
  // Method and regex are query-encoded, since a regex can hold characters such as "?", "&" or "+".
  const std::string q = fmt::format("/_double/wait?method={}&target={}&count={}&timeout_ms={}",
                                    httplib::detail::encode_query_param(method),
                                    httplib::detail::encode_query_param(target_regex), count, timeout.count());
  json reply = call("GET", q, nullptr, timeout);
  const json& hits = reply["requests"];
  return {hits.begin(), hits.end()};
}

void CloudDouble::fault(const json& spec) { call("POST", "/_double/fault", spec); }
void CloudDouble::clear_faults() { call("POST", "/_double/faults/clear"); }
void CloudDouble::release() { call("POST", "/_double/release"); }
std::size_t CloudDouble::wait_stalled(std::size_t count, std::chrono::milliseconds timeout) {
  // A reply without "stalled" counts as 0 held requests.
  return call("GET", fmt::format("/_double/stalled?count={}&timeout_ms={}", count, timeout.count()), nullptr, timeout)
      .value("stalled", std::size_t{0});
}
json CloudDouble::state() { return call("GET", "/_double/state"); }
void CloudDouble::patch_state(const json& patch) { call("POST", "/_double/state", patch); }

std::optional<std::string> CloudDouble::blob(const std::string& name) {
  try {
    // A failed request or a status other than 200 both come back as nullopt.
    return call("GET", "/_double/blob?name=" + httplib::detail::encode_query_param(name)).get<std::string>();
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
}

void CloudDouble::add_user(const std::string& name, const std::string& password, const json& extra) {
  // The id is 1000 plus the number of users the double holds now: with two users it is 1002.
  // Fields in `extra` are merged in afterwards and override any of these.
  json user = {{"id", 1000 + static_cast<int>(state()["users"].size())},
               {"username", name},
               {"email", name + "@example.org"},
               {"password", password},
               {"role", "user"},
               {"avatar_url", nullptr}};
  user.merge_patch(extra);
  // The merge patch under "users", keyed by name, adds or replaces just this user.
  patch_state({{"users", {{name, user}}}});
}

std::optional<std::string> CloudDouble::header(const json& entry, const std::string& name) {
  auto lower = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  if (!entry.contains("headers")) return std::nullopt;
  // Both names are lowercased before comparing, and the first match wins.
  for (const auto& [k, v] : entry["headers"].items())
    if (lower(k) == lower(name)) return v.get<std::string>();
  return std::nullopt;
}

}  // namespace vorlek::test
