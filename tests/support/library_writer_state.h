// The library state that tests/programs/library_writer writes in each round,
// shared with the test that checks what is left on disk after a kill.
#pragma once

#include <cstdio>
#include <string>

#include "core/json.h"

namespace vorlek::test {

inline constexpr int kWriterClips = 400;

inline json writer_clips(long round) {
  json clips = json::object();
  for (int i = 0; i < kWriterClips; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "c%04d", i);
    clips[id] = {{"id", id},
                 {"file", std::string(id) + ".mp4"},
                 {"title", std::to_string(round)},
                 {"createdAt", 1700000000000LL + i},
                 {"duration", 12.5},
                 {"favorite", i % 2 == 0},
                 {"folder", i % 3 == 0 ? json("f0") : json(nullptr)},
                 {"tracks", {"Game", "Mic"}},
                 {"size", 1048576}};
  }
  return clips;
}

inline json writer_folders(long round) {
  return json::array({{{"color", nullptr}, {"id", "f0"}, {"name", std::to_string(round)}}});
}

}  // namespace vorlek::test
