// The cloud service's stand-in (tests/doubles/cloud) as a child of the test:
// a real HTTP server on 127.0.0.1 with its own state. The program reaches it
// only through its `serverUrl` setting (url()). The test reads what the
// double received (the request log), seeds its state and switches faults on
// through the double's /_double/ control routes.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/pulse_daemon.h"

namespace vorlek::test {

class CloudDouble {
 public:
  // Starts the double and waits for its port; fails the test (throws) when
  // it does not come up.
  CloudDouble();
  // Another stand-in built on the same server and side door (the video
  // site's chat double): its program and arguments.
  explicit CloudDouble(const std::vector<std::string>& argv);
  CloudDouble(const CloudDouble&) = delete;
  CloudDouble& operator=(const CloudDouble&) = delete;

  int port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:PORT", no trailing slash

  // Every /api/… request received so far, oldest first. Each entry:
  // {seq, method, target (path and query), path, headers {name: value},
  //  body_size, body (JSON or null), body_hex (the first 4 KiB)}.
  std::vector<nlohmann::json> log();
  void clear_log();
  // Waits (in the double, for the requests themselves) until `count`
  // requests with this method (empty: any) and a target (path and query)
  // matching the regular expression (empty: any) arrived; returns them,
  // fewer when time ran out.
  std::vector<nlohmann::json> wait_for(const std::string& method, const std::string& target_regex,
                                       std::size_t count = 1,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // A fault switch (first match wins): {"path": regex, "method"?, "times"?}
  // with one of {"status", "json" | "body" + "content_type"}, {"stall": true}
  // (held until release(); answers normally then unless "status" is given),
  // {"reset": true}, {"redirect": url, "status"?}, {"big": bytes}.
  void fault(const nlohmann::json& spec);
  void clear_faults();
  void release();
  // Waits until `count` requests are held by stall faults; returns how many
  // are held (fewer when time ran out).
  std::size_t wait_stalled(std::size_t count = 1, std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // The whole state, and a JSON merge patch onto it (see double.h: users,
  // sessions, codes, clips, notifications, app_config, kick, extra).
  nlohmann::json state();
  void patch_state(const nlohmann::json& patch);
  // Lets a page script waiting in `await step(name)` (kPageStepPrelude) go on.
  void step(const std::string& name) { patch_state({{"extra", {{"step", name}}}}); }
  // A stored binary (an avatar: "avatars/NAME-N"); nullopt when absent.
  std::optional<std::string> blob(const std::string& name);

  // A user with this name and password (role "user" unless `extra` says).
  void add_user(const std::string& name, const std::string& password,
                const nlohmann::json& extra = nlohmann::json::object());

  // A logged request's header, the name compared without regard to case;
  // nullopt when absent.
  static std::optional<std::string> header(const nlohmann::json& entry, const std::string& name);

 private:
  nlohmann::json call(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30));

  std::optional<BackgroundProcess> proc_;
  int port_ = 0;
};

// The settings.json block of a user signed in at the cloud double: its
// address as `serverUrl`, the session token and the user as the program keeps
// it ({"username": name} with `user_extra` merged in). The double must know
// the session (its state's "sessions").
inline nlohmann::json signed_in_settings(const CloudDouble& cloud, const std::string& token, const std::string& name,
                                         const nlohmann::json& user_extra = nlohmann::json::object()) {
  nlohmann::json user = {{"username", name}};
  user.merge_patch(user_extra);
  return {{"serverUrl", cloud.url()}, {"token", token}, {"user", user}};
}

// For page scripts: `await step(name)` waits until the test has called
// CloudDouble::step(name) on the double the program's `serverUrl` names.
inline constexpr const char* kPageStepPrelude = R"JS(
const step = async (name) => {
  for (;;) {
    try {
      const r = await vor.cloud.req('GET', '/api/_double/step');
      if (r && r.step === name) return;
    } catch (e) {}
    await sleep(100);
  }
};
)JS";

}  // namespace vorlek::test
