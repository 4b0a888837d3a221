/*
 * Wraps a private libpulse main loop that runs only inside the waiting calls, so each query is
 * synchronous for the caller. connect and finish both spin iterate in passes of at most 100 ms
 * until the context or the operation settles, the optional stop flag turns false, or
 * kServerTimeout runs out. The query helpers below hand their operation to finish and copy what
 * the callbacks saw into plain records.
 */
#include "pulse.h"

#include <charconv>
#include <cstring>

namespace vorlek::audio {

PulseConn::PulseConn(const std::atomic<bool>* keep_going) : keep_going_(keep_going) {
  loop_ = pa_mainloop_new();
  ctx_ = pa_context_new(pa_mainloop_get_api(loop_), "vorlek-audio");
}

// The context is disconnected and released before the main loop it runs on is freed.
PulseConn::~PulseConn() {
  if (ctx_) {
    pa_context_disconnect(ctx_);
    pa_context_unref(ctx_);
  }
  if (loop_) pa_mainloop_free(loop_);
}

int PulseConn::connect() {
  if (!ctx_) return PA_ERR_INTERNAL;
  if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return error();
  const auto deadline = std::chrono::steady_clock::now() + kServerTimeout;
  while (true) {
    switch (pa_context_get_state(ctx_)) {
      case PA_CONTEXT_READY: return 0;
      case PA_CONTEXT_FAILED:
      case PA_CONTEXT_TERMINATED: return error();
      default: break;
    }
    if (stopping()) return PA_ERR_CONNECTIONTERMINATED;
    if (std::chrono::steady_clock::now() >= deadline) {
      // Recorded so error() reports PA_ERR_TIMEOUT, because the context itself has no error to
      // give.
      timed_out_ = true;
      return PA_ERR_TIMEOUT;
    }
    iterate(100);
  }
}

int PulseConn::error() const {
  if (timed_out_) return PA_ERR_TIMEOUT;
  int e = ctx_ ? pa_context_errno(ctx_) : PA_ERR_INTERNAL;
  // A context errno of 0 is mapped to PA_ERR_UNKNOWN, so a failure never reads as success to
  // callers that test for nonzero.
  return e ? e : PA_ERR_UNKNOWN;
}

void PulseConn::iterate(int timeout_ms) {
  // prepare/poll/dispatch rather than iterate(): it bounds the wait.
  if (pa_mainloop_prepare(loop_, timeout_ms * 1000) < 0) return;
  if (pa_mainloop_poll(loop_) < 0) return;
  pa_mainloop_dispatch(loop_);
}

bool PulseConn::finish(pa_operation* op) {
  if (!op) return false;
  const auto deadline = std::chrono::steady_clock::now() + kServerTimeout;
  while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
    if (stopping()) {
      // Once cancelled, the operation's callback is no longer called, so reply state on the
      // caller's stack is not touched after finish returns.
      pa_operation_cancel(op);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      pa_operation_cancel(op);
      timed_out_ = true;
      break;
    }
    iterate(100);
  }
  // A cancelled operation is not DONE, so both stops and time-outs give false.
  const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
  pa_operation_unref(op);
  return done;
}

std::optional<ServerDefaults> server_defaults(PulseConn& conn) {
  struct Reply {
    bool got = false;
    ServerDefaults d;
  } reply;
  auto cb = [](pa_context*, const pa_server_info* info, void* self) {
    auto* r = static_cast<Reply*>(self);
    // A null info means the query failed; got then stays false and nullopt is returned.
    if (!info) return;
    r->got = true;
    if (info->default_sink_name) r->d.sink = info->default_sink_name;
    if (info->default_source_name) r->d.source = info->default_source_name;
  };
  if (!conn.finish(pa_context_get_server_info(conn.ctx(), cb, &reply)) || !reply.got) return std::nullopt;
  return reply.d;
}

std::optional<SinkRec> sink_by_name(PulseConn& conn, const std::string& name) {
  std::optional<SinkRec> found;
  Collect<pa_sink_info> col([&](const pa_sink_info& i) {
    // A by-name query yields at most one record; an unknown name gives an error reply, which sets
    // col.failed.
    found = SinkRec{i.index, i.name ? i.name : "", i.monitor_source_name ? i.monitor_source_name : ""};
  });
  if (!conn.finish(pa_context_get_sink_info_by_name(conn.ctx(), name.c_str(), Collect<pa_sink_info>::callback,
                                                     &col)) ||
      col.failed) {
    return std::nullopt;
  }
  return found;
}

std::optional<std::vector<SourceRec>> sources(PulseConn& conn) {
  std::vector<SourceRec> out;
  Collect<pa_source_info> col([&](const pa_source_info& i) {
    out.push_back(SourceRec{i.name ? i.name : "", i.description ? i.description : "",
                            i.monitor_of_sink != PA_INVALID_INDEX});
  });
  if (!conn.finish(pa_context_get_source_info_list(conn.ctx(), Collect<pa_source_info>::callback, &col)) ||
      col.failed) {
    return std::nullopt;
  }
  return out;
}

uint32_t stream_pid(const pa_proplist* props) {
  const char* text = props ? pa_proplist_gets(props, PA_PROP_APPLICATION_PROCESS_ID) : nullptr;
  if (!text) return 0;
  uint32_t pid = 0;
  const char* end = text + std::strlen(text);
  auto [p, ec] = std::from_chars(text, end, pid);
  // The whole property must parse: "12abc" or an empty value yields 0, the same as a missing one.
  return (ec == std::errc() && p == end) ? pid : 0;
}

const pa_sample_spec& capture_spec() {
  static const pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 2};
  return spec;
}

}  // namespace vorlek::audio
