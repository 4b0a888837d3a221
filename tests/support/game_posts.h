// Real game-state posts from ../shared/fixtures, for the receiver's tests:
// the CS2 capture as a sequence of bodies with their capture times, single
// posts, and the same bodies with the install's token put in (the CS2
// captures carry their author's token, the Dota 2 bodies none).
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/json.h"
#include "support/test_util.h"

namespace vorlek::test {

// The shared fixtures lie beside the repository (../shared), or beside the
// folder that holds a worktree (../../shared).
inline std::string fixture_path(const std::string& rel) {
  for (std::filesystem::path dir = VORLEK_SOURCE_DIR; !dir.empty() && dir != dir.parent_path(); dir = dir.parent_path()) {
    if (std::filesystem::exists(dir.parent_path() / "shared" / "fixtures")) {
      return (dir.parent_path() / "shared" / "fixtures" / rel).string();
    }
  }
  return std::string(VORLEK_SHARED_DIR) + "/fixtures/" + rel;
}

inline json fixture_json(const std::string& rel) { return json::parse(read_file(fixture_path(rel))); }

struct CapturedPost {
  double at_s = 0;  // seconds since the first post
  json body;
};

// "2025-09-27T19:42:41.027Z" -> seconds of the day.
inline double capture_seconds(const std::string& ts) {
  int h = 0, m = 0;
  double s = 0;
  std::sscanf(ts.c_str() + 11, "%d:%d:%lf", &h, &m, &s);
  return h * 3600 + m * 60 + s;
}

inline std::vector<CapturedPost> cs2_session() {
  std::vector<CapturedPost> out;
  const json seq = fixture_json("cs2/sequence_dust2_competitive_session.json");
  const double t0 = capture_seconds(seq[0]["timestamp"].get<std::string>());
  for (const auto& r : seq) {
    out.push_back({capture_seconds(r["timestamp"].get<std::string>()) - t0, json::parse(r["body"].get<std::string>())});
  }
  return out;
}

inline json with_token(json body, const std::string& token) {
  body["auth"] = {{"token", token}};
  return body;
}

}  // namespace vorlek::test
