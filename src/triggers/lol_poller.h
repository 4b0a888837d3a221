// The League of Legends poller: while League is the detected game, reads the
// live client's event list every 2 s over HTTPS on 127.0.0.1 and turns new
// events of the local player into kills, deaths, wins and clips.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/json.h"
#include "triggers/autoclip.h"

namespace vorlek {

inline constexpr int kLiveClientPort = 2999;

// GET https://127.0.0.1:{port}{path}: the reply's JSON, or none on any
// failure (no connection, TLS, an error status, no JSON, a reply over
// 16 MiB). The whole request is cut after 1.5 s. The live client's certificate is self-signed, so it
// is not checked; the address is always the loopback.
class LiveClient {
 public:
  explicit LiveClient(int port = kLiveClientPort);
  ~LiveClient();
  LiveClient(const LiveClient&) = delete;
  LiveClient& operator=(const LiveClient&) = delete;
  bool ok() const;
  std::optional<json> fetch(const std::string& path);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

using LiveFetch = std::function<std::optional<json>(const std::string& path)>;

// One poll (the loop's body after its sleep).
void lol_poll_once(AutoClipState& st, const LiveFetch& fetch);

// Thread body started once by set-up; never returns while the client exists.
void poll_live_client_events(std::shared_ptr<AutoClipState> st, int port = kLiveClientPort);

}  // namespace vorlek
