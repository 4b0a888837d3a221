// Times signed GETs made by the program's cloud client, for bench/cloud:
// prints the milliseconds COUNT calls of api_request (GET /api/me?n=I with
// the session token) took, one after another, against the service at BASE.
//   cloud_bench BASE TOKEN COUNT
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/store.h"
#include "online/api.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: cloud_bench BASE TOKEN COUNT\n");
    return 2;
  }
  const int count = std::atoi(argv[3]);
  // Settings in memory only: nothing is saved, the token stays out of any keyring.
  auto store = std::make_shared<vorlek::SettingsStore>("/dev/null/settings.json",
                                                       vorlek::json{{"serverUrl", argv[1]}});
  vorlek::CloudSession session(store, nullptr);
  session.set_session(argv[2], nullptr);
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 1; i <= count; ++i) {
    auto r = vorlek::api_request(session, "GET", "/api/me?n=" + std::to_string(i), vorlek::ApiBody::none(), true);
    if (!r) {
      std::fprintf(stderr, "cloud_bench: request %d: %s\n", i, r.error().c_str());
      return 1;
    }
  }
  std::printf("%.3f\n", std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  return 0;
}
