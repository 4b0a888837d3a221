// vorlek-audio: lists playback streams and microphones as JSON lines, or
// streams s16le 48 kHz stereo PCM to standard output until stopped. One
// option per run; messages go to standard error, results to standard output.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "capture.h"
#include "listings.h"
#include "procs.h"
#include "pulse.h"
#include "sources.h"

namespace vorlek::audio {
namespace {

constexpr int kUsage = 1;
constexpr int kLoopbackFailed = 4;

int loopback_failed(int code) {
  std::fprintf(stderr, "process loopback niet beschikbaar (0x%08x)\n", static_cast<unsigned>(code));
  return kLoopbackFailed;
}

// The monitor of the named output, or of the default output when the name is
// missing or unknown. 0 or the error code.
int find_monitor(PulseConn& conn, const char* name, std::string& monitor) {
  if (name && *name && std::string(name) != "default") {
    if (auto sink = sink_by_name(conn, name)) {
      monitor = sink->monitor;
      return 0;
    }
  }
  auto defaults = server_defaults(conn);
  if (!defaults) return conn.error();
  if (defaults->sink.empty()) return PA_ERR_NOENTITY;
  auto sink = sink_by_name(conn, defaults->sink);
  if (!sink || sink->monitor.empty()) return PA_ERR_NOENTITY;
  monitor = sink->monitor;
  return 0;
}

// The named input device, or the default one; monitors of outputs are no
// microphones. 0 or the error code.
int find_mic(PulseConn& conn, const char* name, std::string& source) {
  auto all = sources(conn);
  if (!all) return conn.error();
  auto is_mic = [&](const std::string& n) {
    for (const auto& s : *all) {
      if (s.name == n) return !s.monitor;
    }
    return false;
  };
  if (name && *name && std::string(name) != "default" && is_mic(name)) {
    source = name;
    return 0;
  }
  auto defaults = server_defaults(conn);
  if (!defaults) return conn.error();
  if (!is_mic(defaults->source)) return PA_ERR_NOENTITY;
  source = defaults->source;
  return 0;
}

// "--loopback" and "--mic": a device that cannot be opened gives silence.
int device_capture(bool mic, const char* name) {
  PulseConn conn(&running);
  std::string source;
  int code = conn.connect();
  if (code == 0) code = mic ? find_mic(conn, name, source) : find_monitor(conn, name, source);
  if (conn.stopping()) return 0;  // stopped before the capture began
  if (code != 0) {
    std::fprintf(stderr, "apparaat niet beschikbaar (0x%08x)\n", static_cast<unsigned>(code));
    return capture(nullptr);
  }
  DeviceSource src(conn, source);
  return capture(&src);
}

// "--probe" and "--system": everything the default output plays.
int system_capture(bool probe_only) {
  // The probe always answers; a capture gives up its start on a stop.
  PulseConn conn(probe_only ? nullptr : &running);
  std::string monitor;
  int code = conn.connect();
  if (code == 0) code = find_monitor(conn, nullptr, monitor);
  if (conn.stopping()) return 0;
  if (code != 0) return loopback_failed(code);
  if (probe_only) {
    std::fputs("ok\n", stdout);
    std::fflush(stdout);
    return 0;
  }
  DeviceSource src(conn, monitor);
  return capture(&src);
}

int app_capture(uint32_t target, PL_MODE mode) {
  PulseConn conn(&running);
  if (int code = conn.connect(); code != 0) return conn.stopping() ? 0 : loopback_failed(code);
  AppSource src(conn, target, mode);
  return capture(&src);
}

int run(int argc, char** argv) {
  install_ctrl_handler();
  if (argc < 2) {
    std::fputs("gebruik: zie bron\n", stderr);
    return kUsage;
  }
  const std::string opt = argv[1];
  const char* arg = argc > 2 ? argv[2] : nullptr;

  if (opt == "--list") return list_sessions();
  if (opt == "--find" && arg) {
    std::printf("%u\n", resolve(arg));
    std::fflush(stdout);
    return 0;
  }
  if (opt == "--silence") return capture(nullptr);
  if (opt == "--list-mics") return list_mics();
  if (opt == "--loopback" || opt == "--mic") return device_capture(opt == "--mic", arg);
  // Test mode: the bridge can be tried without a sound server to ask; the
  // listings and device capture above still behave normally.
  if (std::getenv("VORLEK_AUDIO_TEST")) {
    if (opt == "--probe") {
      std::fputs("ok\n", stdout);
      std::fflush(stdout);
      return 0;
    }
    return capture(nullptr);
  }
  if (opt == "--probe" || opt == "--system") return system_capture(opt == "--probe");
  if ((opt == "--include" || opt == "--exclude") && arg) {
    const uint32_t pid = resolve(arg);
    const bool include = opt == "--include";
    if (pid == 0) return include ? capture(nullptr) : system_capture(false);
    return app_capture(pid, include ? PL_MODE::include : PL_MODE::exclude);
  }
  return loopback_failed(PA_ERR_INVALID);
}

}  // namespace
}  // namespace vorlek::audio

int main(int argc, char** argv) { return vorlek::audio::run(argc, argv); }
