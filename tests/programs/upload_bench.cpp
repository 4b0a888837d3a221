// One cloud upload of a library clip by the program, for bench/upload: the
// context is built as set-up builds it from SETTINGS (serverUrl, token,
// saveDir), the clip FILE is entered into the library, and the upload runs
// as "cloud:upload" runs it. Prints the wall time and how much the resident
// memory grew at its peak during the upload.
//   upload_bench SETTINGS FILE
#include <cstdio>
#include <fstream>
#include <string>

#include "app/app_ctx.h"
#include "core/ctx.h"
#include "library/library.h"
#include "online/cloud_upload.h"

namespace {

// A line "Name:   123 kB" of /proc/self/status, in bytes.
long long status_bytes(const char* name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string want = std::string(name) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(want, 0) == 0) return std::stoll(line.substr(want.size())) * 1024;
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vorlek;
  if (argc < 3) {
    std::fprintf(stderr, "usage: upload_bench SETTINGS FILE\n");
    return 2;
  }
  AppCtxOptions opts;
  opts.settings_file = argv[1];
  auto ctx = build_app_ctx(opts);
  publish_app_ctx(ctx);
  auto added = add_clip_record(*ctx->library, argv[2], NewClipOptions{});
  if (!added) {
    std::fprintf(stderr, "clip not added: %s\n", added.error().c_str());
    return 1;
  }
  const std::string id = (*added)["id"].get<std::string>();

  // Peak resident memory from here on: writing 5 resets the high-water mark.
  std::ofstream("/proc/self/clear_refs") << "5";
  const long long before = status_bytes("VmRSS");
  const auto t0 = std::chrono::steady_clock::now();
  auto r = upload_clip_to_cloud(id, json{{"privacy", "private"}}, true);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  const long long peak = status_bytes("VmHWM");
  if (!r) {
    std::fprintf(stderr, "upload failed: %s\n", r.error().c_str());
    return 1;
  }
  std::printf("ms=%.1f rss_growth=%lld\n", ms, peak - before);
  return 0;
}
