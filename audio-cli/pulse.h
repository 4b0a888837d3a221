// One connection to the sound server, driven from the calling thread, and the
// few queries vorlek-audio needs. Error codes are libpulse's PA_ERR_* values.
#pragma once

#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vorlek::audio {

// How long connecting or one query may take before it counts as failed.
inline constexpr std::chrono::milliseconds kServerTimeout{5000};

class PulseConn {
 public:
  // With keep_going, connecting and waiting give up as soon as it turns
  // false, so a stop request is not held up by a slow server.
  explicit PulseConn(const std::atomic<bool>* keep_going = nullptr);
  ~PulseConn();
  PulseConn(const PulseConn&) = delete;
  PulseConn& operator=(const PulseConn&) = delete;

  // 0 once the context is ready, else the error code. Never starts a server.
  int connect();
  // The last error of the context (PA_ERR_TIMEOUT after a time-out).
  int error() const;

  pa_context* ctx() const { return ctx_; }

  // One pass of the loop: waits at most timeout_ms for events, dispatches them.
  void iterate(int timeout_ms);
  // Runs the loop until the operation ends; true when it completed. Takes
  // ownership of op (null counts as failed).
  bool finish(pa_operation* op);
  // True once keep_going turned false.
  bool stopping() const { return keep_going_ && !*keep_going_; }

 private:
  const std::atomic<bool>* keep_going_ = nullptr;
  pa_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  bool timed_out_ = false;
};

// Calls `each` for every record of a libpulse list or single-item query;
// `failed` tells an error reply (e.g. no such device) from an empty list.
template <class Info>
class Collect {
 public:
  explicit Collect(std::function<void(const Info&)> each) : each_(std::move(each)) {}
  static void callback(pa_context*, const Info* info, int eol, void* self) {
    auto* c = static_cast<Collect*>(self);
    if (eol < 0) c->failed = true;
    if (eol == 0 && info) c->each_(*info);
  }
  bool failed = false;

 private:
  std::function<void(const Info&)> each_;
};

struct ServerDefaults {
  std::string sink;    // empty when there is no default output
  std::string source;  // empty when there is no default input
};
std::optional<ServerDefaults> server_defaults(PulseConn& conn);

struct SinkRec {
  uint32_t index = PA_INVALID_INDEX;
  std::string name;
  std::string monitor;  // the monitor source's name
};
// One sink by name; nullopt when it does not exist or the query failed.
std::optional<SinkRec> sink_by_name(PulseConn& conn, const std::string& name);

struct SourceRec {
  std::string name;
  std::string description;
  bool monitor = false;  // the monitor of a sink, not an input device
};
std::optional<std::vector<SourceRec>> sources(PulseConn& conn);

// The process id a client put on a stream (application.process.id), 0 when
// there is none.
uint32_t stream_pid(const pa_proplist* props);

// The stream format of every capture: s16le, 48 kHz, stereo.
const pa_sample_spec& capture_spec();

}  // namespace vorlek::audio
