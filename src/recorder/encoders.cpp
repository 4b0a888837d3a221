/*
 * Finds which H.264 encoders work by running a short FFmpeg test encode with each hardware encoder
 * in parallel, keeps the result in memory and in encoders.json tagged with the program version,
 * and builds the FFmpeg options each encoder needs. detect_encoders tries the memory copy first,
 * then the file, and only then probes. Every list it hands out passes through without_failed, so
 * encoders given up by encoder_failed drop out for the rest of the process. g_cache_mu guards the
 * memory list and the failed set, while g_probe_mu lets only one detection run at a time.
 */
#include "recorder/encoders.h"

#include "core/files.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "core/json.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/store.h"
#include "media/ff.h"

namespace vorlek {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// g_cache holds the detected list as found, before failed encoders are taken out; an empty
// optional means nothing has been detected or read in this process.
std::mutex g_cache_mu;
std::optional<std::vector<std::string>> g_cache;
std::set<std::string, std::less<>> g_failed;  // under g_cache_mu
// Held over a whole detection, whether a file read or the probes, so callers arriving together
// wait for one result instead of probing twice.
std::mutex g_probe_mu;

// The list without encoders given up in this process; libx264 stands in when
// that leaves nothing. Caller holds g_cache_mu.
std::vector<std::string> without_failed(std::vector<std::string> list) {
  // libx264 is added only when an entry was erased and libx264 is absent, so a list with no
  // failures comes back unchanged. Example: {h264_vaapi} with h264_vaapi failed becomes {libx264}.
  if (std::erase_if(list, [](const std::string& n) { return g_failed.count(n) > 0; }) > 0 &&
      std::find(list.begin(), list.end(), kSoftwareEncoder) == list.end()) {
    list.emplace_back(kSoftwareEncoder);
  }
  return list;
}

// The stored list stays unfiltered, so a failure marked later still applies to every copy handed
// out after it.
std::optional<std::vector<std::string>> cached() {
  std::lock_guard<std::mutex> g(g_cache_mu);
  if (!g_cache) return std::nullopt;
  return without_failed(*g_cache);
}

std::vector<std::string> store_cache(std::vector<std::string> list) {
  std::lock_guard<std::mutex> g(g_cache_mu);
  g_cache = list;
  return without_failed(std::move(list));
}

// An unreadable file, a parse failure, a version mismatch, a missing array or an array with no
// strings all give none, which sends detect_encoders on to probing. Non-string entries are
// skipped.
std::optional<std::vector<std::string>> read_cache_file() {
  std::ifstream f(encoder_cache_path(), std::ios::binary);
  if (!f) return std::nullopt;
  std::stringstream ss;
  ss << f.rdbuf();
  json j = json::parse(ss.str(), nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto version = j.find("version");
  // A file written by another program version is ignored, so running a new version probes again.
  if (version == j.end() || !version->is_string() || version->get<std::string>() != VORLEK_VERSION) return std::nullopt;
  auto encoders = j.find("encoders");
  if (encoders == j.end() || !encoders->is_array()) return std::nullopt;
  std::vector<std::string> list;
  for (const auto& e : *encoders) {
    if (e.is_string()) list.push_back(e.get<std::string>());
  }
  if (list.empty()) return std::nullopt;
  return list;
}

std::string format_kbps(std::uint64_t kbps) { return std::to_string(kbps) + "k"; }

// Example: 6000 kbps gives 9000; 3 kbps gives 4.5, which rounds to 5.
std::uint64_t maxrate_kbps(std::uint32_t kbps) {
  double m = std::round(static_cast<double>(kbps) * 1.5);  // halves away from zero
  // 1.5 times a 32-bit rate can exceed the 32-bit range, so the value is clamped before the cast.
  return static_cast<std::uint64_t>(std::clamp(m, 0.0, 4294967295.0));
}

}  // namespace

// Example: 12 processors give 6 threads; 2 give max(2, 1) = 2; 0 is counted as 4, which gives 2.
unsigned x264_thread_count(unsigned logical_processors) {
  unsigned n = logical_processors == 0 ? 4 : logical_processors;
  return std::max(2u, n / 2);
}

fs::path encoder_cache_path() { return data_dir() / "encoders.json"; }

// Order matters: device options come before the first input, the upload chain goes into the
// filter, and five frames go to the null muxer. The name is returned only when run_ffmpeg succeeds
// within 12 s.
std::optional<std::string> probe_encoder(const std::string& name) {
  std::vector<std::string> args;
  std::vector<std::string> device = encoder_device_args(name);
  args.insert(args.end(), device.begin(), device.end());
  args.insert(args.end(), {"-f", "lavfi", "-i", "color=c=black:s=640x360:r=30"});
  if (std::string upload = encoder_upload_chain(name); !upload.empty()) args.insert(args.end(), {"-vf", upload});
  args.insert(args.end(), {"-frames:v", "5", "-c:v", name, "-f", "null", "-"});
  if (run_ffmpeg(args, 12s)) return name;
  return std::nullopt;
}

std::vector<std::string> detect_encoders() {
  // Checked twice: once without g_probe_mu, then again after taking it, since another thread may
  // have finished a detection while this one waited.
  if (auto list = cached()) return *list;
  std::lock_guard<std::mutex> probing(g_probe_mu);
  if (auto list = cached()) return *list;

  // A cache file from this version skips probing entirely.
  if (auto list = read_cache_file()) return store_cache(std::move(*list));

  // One async thread per hardware encoder, so the wait is that of the slowest probe rather than
  // the sum of all three.
  std::vector<std::future<std::optional<std::string>>> probes;
  for (const char* name : kHardwareEncoders) {
    probes.push_back(std::async(std::launch::async, [n = std::string(name)] { return probe_encoder(n); }));
  }
  std::vector<std::string> list;
  // Results are collected in kHardwareEncoders order, which keeps the preference order whichever
  // probe finishes first.
  for (auto& p : probes) {
    try {
      if (auto name = p.get()) list.push_back(*name);
    } catch (...) {
      // A probe thread that failed counts as a failed probe.
    }
  }
  // libx264 is appended without a probe, which keeps the list non-empty, so list.front() in
  // available_encoders has an element.
  list.emplace_back(kSoftwareEncoder);

  // A failed write is ignored; the file is simply missing and the next process probes again.
  json file = {{"encoders", list}, {"version", VORLEK_VERSION}};
  (void)write_file_replacing(encoder_cache_path(), file.dump());
  return store_cache(std::move(list));
}

// An empty or "auto" setting, or a name not in the filtered list, falls back to the first entry,
// the best working encoder.
std::string available_encoders(std::string_view setting) {
  std::vector<std::string> list = detect_encoders();
  if (!setting.empty() && setting != "auto" && std::find(list.begin(), list.end(), setting) != list.end()) {
    return std::string(setting);
  }
  return list.front();
}

std::vector<std::string> encoder_args(std::string_view name, std::uint32_t kbps, std::string_view suffix,
                                      bool pix_fmt) {
  // Example: 6000 kbps with suffix ":v:0" gives -b:v:0 6000k, -maxrate:v:0 9000k and -bufsize:v:0
  // 12000k.
  const std::string s(suffix);
  const std::string rate = format_kbps(kbps);
  const std::string maxrate = format_kbps(maxrate_kbps(kbps));
  const std::string bufsize = format_kbps(2ull * kbps);
  std::vector<std::string> a;
  if (name == "h264_nvenc") {
    a = {"-c" + s, "h264_nvenc", "-preset" + s, "p4", "-rc" + s, "vbr", "-cq" + s, "21",
         "-b" + s, rate, "-maxrate" + s, maxrate, "-bufsize" + s, bufsize};
  } else if (name == "h264_vaapi") {
    // Variable bit rate capped at maxrate, as the design asks of the AMD path.
    a = {"-c" + s, "h264_vaapi", "-rc_mode" + s, "VBR", "-b" + s, rate, "-maxrate" + s, maxrate};
  } else if (name == "h264_qsv") {
    a = {"-c" + s, "h264_qsv", "-preset" + s, "veryfast", "-b" + s, rate, "-maxrate" + s, maxrate};
  } else {
    // libx264 is driven by crf 20 with kbps only setting the maxrate and bufsize cap; its -threads
    // option carries no suffix.
    a = {"-c" + s, "libx264", "-preset" + s, "veryfast", "-crf" + s, "20", "-maxrate" + s, maxrate,
         "-bufsize" + s, bufsize, "-threads", std::to_string(x264_thread_count(std::thread::hardware_concurrency()))};
  }
  if (pix_fmt) {
    a.push_back("-pix_fmt" + s);
    // Card frames for VA-API (after the upload filter); nv12 for Quick Sync.
    a.push_back(name == "h264_vaapi" ? "vaapi" : name == "h264_qsv" ? "nv12" : "yuv420p");
  }
  return a;
}

std::vector<std::string> encoder_output_args(std::string_view name, std::uint32_t kbps) {
  std::vector<std::string> a = encoder_args(name, kbps, ":v", true);
  a.push_back("-fps_mode");
  a.push_back("vfr");
  return a;
}

std::vector<std::string> encoder_device_args(std::string_view name) {
  if (name == "h264_vaapi") return {"-vaapi_device", kVaapiDevice};
  return {};
}

std::string encoder_upload_filter(std::string_view name) { return name == "h264_vaapi" ? ",hwupload" : ""; }

// Example: h264_vaapi gives "format=nv12,hwupload"; every other name gives an empty string, since
// only vaapi has an upload filter.
std::string encoder_upload_chain(std::string_view name) {
  const std::string upload = encoder_upload_filter(name);
  return upload.empty() ? std::string() : "format=" + encoder_pix_fmt(name) + upload;
}

VideoEncoderArgs encoder_render_args(std::string_view name, std::uint32_t kbps) {
  return {encoder_output_args(name, kbps), encoder_device_args(name), encoder_upload_chain(name)};
}

// Any name other than libx264 gets nv12, including names not listed in this file.
std::string encoder_pix_fmt(std::string_view name) {
  return name == "libx264" ? "yuv420p" : "nv12";
}

// Example: "h264_qsv" at level 1 with the error "Error creating a QSV session" gives the family
// "qsv", which the lowered text contains, so the result is true. For a name with no '_', rfind
// returns npos, npos + 1 wraps to 0, and the whole name is searched for.
bool encoder_fallback_needed(std::string_view encoder, std::uint8_t fallback_level, std::string_view error_text) {
  if (encoder.empty() || encoder == kSoftwareEncoder) return false;
  if (fallback_level >= 3) return true;
  // "h264_nvenc" is named in FFmpeg's errors as "h264_nvenc" or "nvenc".
  std::string family(encoder.substr(encoder.rfind('_') + 1));
  std::string lower(error_text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find(family) != std::string::npos;
}

// libx264 is never marked failed, so it stays the last resort in every list.
void encoder_failed(std::string_view encoder) {
  if (encoder.empty() || encoder == kSoftwareEncoder) return;
  {
    std::lock_guard<std::mutex> g(g_cache_mu);
    g_failed.emplace(encoder);
    // Clearing g_cache, and removing the file below, make the next detect_encoders call probe
    // again; g_failed still filters that new result.
    g_cache.reset();
  }
  std::error_code ec;
  fs::remove(encoder_cache_path(), ec);
  log_warn("[recorder] Encoder {} werkt niet meer: opnieuw testen, verder zonder deze encoder", encoder);
}

void reset_encoder_cache_for_tests() {
  std::lock_guard<std::mutex> g(g_cache_mu);
  g_cache.reset();
  g_failed.clear();
}

}  // namespace vorlek
