// Puts one library clip on the cloud service: announce, numbered chunks
// streamed from the file (each retried up to 4 times), the thumbnail, finish;
// then the clip's record gets its `upload` entry and the user hears of it
// (link on the clipboard and a toast, or with `quiet` a short toast only).
// Runs on the caller's thread from the first request to the last.
#pragma once

#include <string>

#include "core/json.h"
#include "core/result.h"

namespace vorlek {

// Why an upload failed: the text for the user, and what the service said
// (its HTTP status, 0 without an answer, and its error code, empty when none)
// so callers decide on facts rather than on words.
struct UploadFailure {
  std::string text;
  long status = 0;
  std::string code;
};

struct CloudUploadOutcome {
  bool ok = false;
  json clip;              // the service's `clip` on success (null when it sent none)
  UploadFailure failure;  // when !ok
};

CloudUploadOutcome upload_clip_to_cloud_detailed(const std::string& clip_id, const json& options, bool quiet);

// The same as a value or the error text ("cloud:upload").
Result<json> upload_clip_to_cloud(const std::string& clip_id, const json& options, bool quiet);

// "verborgen", "openbaar" or "privé" for the quiet toast.
std::string privacy_label(const json& privacy);

}  // namespace vorlek
