/*
 * Turns server record streams into mixer lanes. A RecordLane owns one stream and one mixer lane
 * and pushes what the stream delivers into that lane. AppSource follows sink-input events, decides
 * once per input whether its process belongs to the target's tree, and keeps one lane per wanted
 * input on the monitor of the sink it plays to.
 */
#include "sources.h"

#include "procs.h"

namespace vorlek::audio {
namespace {

// 20 ms fragments: a monitor stream with the server's default attributes
// arrives a second or two late.
constexpr uint32_t kFragmentBytes = 48000 * 4 / 50;

}  // namespace

RecordLane::RecordLane(Mixer& mixer) : mixer_(mixer), lane_(mixer.add_lane()) {}

RecordLane::~RecordLane() {
  if (stream_) {
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }
  mixer_.remove_lane(lane_);
}

bool RecordLane::open(pa_context* ctx, const std::string& source, uint32_t monitor_input) {
  pa_channel_map map;
  pa_channel_map_init_stereo(&map);
  stream_ = pa_stream_new(ctx, "vorlek-audio", &capture_spec(), &map);
  if (!stream_) return false;
  // With a sink-input index, the stream records only that input from the monitor instead of the
  // whole sink mix.
  if (monitor_input != PA_INVALID_INDEX && pa_stream_set_monitor_stream(stream_, monitor_input) < 0) return false;
  pa_stream_set_read_callback(stream_, on_read, this);
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.tlength = static_cast<uint32_t>(-1);
  attr.prebuf = static_cast<uint32_t>(-1);
  attr.minreq = static_cast<uint32_t>(-1);
  // The fields left at -1 take the server's choice; fragsize is 3840 bytes, which is 960 four-byte
  // frames, or 20 ms at 48 kHz.
  attr.fragsize = kFragmentBytes;
  // DONT_MOVE keeps the stream on this source; when the source goes away, the stream fails instead
  // of following it, and dead() reports that.
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
  return pa_stream_connect_record(stream_, source.c_str(), &attr, flags) == 0;
}

pa_stream_state_t RecordLane::state() const {
  return stream_ ? pa_stream_get_state(stream_) : PA_STREAM_FAILED;
}

bool RecordLane::dead() const {
  const auto s = state();
  return s == PA_STREAM_FAILED || s == PA_STREAM_TERMINATED;
}

void RecordLane::on_read(pa_stream* s, size_t, void* self) {
  auto* lane = static_cast<RecordLane*>(self);
  while (pa_stream_readable_size(s) > 0) {
    const void* data = nullptr;
    size_t n = 0;
    // Each peek that returns data or a hole must be followed by drop; an n of 0 means the buffer
    // is empty.
    if (pa_stream_peek(s, &data, &n) < 0 || n == 0) break;
    if (data) {
      lane->mixer_.push(lane->lane_, data, n);
    } else {
      lane->mixer_.push_silence(lane->lane_, n);  // a hole in the stream
    }
    pa_stream_drop(s);
  }
}

bool DeviceSource::start() {
  lane_ = std::make_unique<RecordLane>(mixer_);
  if (!lane_->open(conn_.ctx(), source_)) return false;
  const auto deadline = std::chrono::steady_clock::now() + kServerTimeout;
  while (lane_->state() == PA_STREAM_CREATING) {
    if (conn_.stopping() || std::chrono::steady_clock::now() >= deadline) return false;
    conn_.iterate(100);
  }
  return lane_->state() == PA_STREAM_READY;
}

AppSource::~AppSource() { stop(); }

bool AppSource::start() {
  // The callback is set before subscribing, and existing inputs are listed only after the
  // subscription is in place.
  pa_context_set_subscribe_callback(conn_.ctx(), on_event, this);
  if (!conn_.finish(pa_context_subscribe(conn_.ctx(), PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr))) {
    return false;
  }
  return conn_.finish(pa_context_get_sink_input_info_list(conn_.ctx(), on_input, this));
}

void AppSource::stop() {
  if (stopped_) return;
  stopped_ = true;
  pa_context_set_subscribe_callback(conn_.ctx(), nullptr, nullptr);
  monitors_.clear();
}

void AppSource::wait(int timeout_ms) {
  conn_.iterate(timeout_ms);
  // A monitor the server ended (its stream moved or went) is dropped; a
  // move reports the stream again, which attaches a new one.
  std::erase_if(monitors_, [](const auto& m) { return m.second.lane->dead(); });
}

void AppSource::on_event(pa_context* c, pa_subscription_event_type_t t, uint32_t index, void* self) {
  auto* src = static_cast<AppSource*>(self);
  if ((t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT || src->stopped_) return;
  if ((t & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE) {
    src->monitors_.erase(index);
    src->decided_.erase(index);
    return;
  }
  if (pa_operation* op = pa_context_get_sink_input_info(c, index, on_input, self)) pa_operation_unref(op);
}

void AppSource::on_input(pa_context*, const pa_sink_input_info* info, int eol, void* self) {
  auto* src = static_cast<AppSource*>(self);
  if (eol == 0 && info && !src->stopped_) src->consider(*info);
}

bool AppSource::wanted(uint32_t pid) {
  // A fresh snapshot each time: the tree may have grown since the start.
  const bool in_tree = pid != 0 && process_tree(processes(), target_).contains(pid);
  // pid 0 is never in the tree, so a stream without a process id is skipped in include mode and
  // captured in exclude mode.
  return mode_ == PL_MODE::include ? in_tree : !in_tree;
}

void AppSource::consider(const pa_sink_input_info& info) {
  auto known = decided_.find(info.index);
  // The verdict is cached per sink input, so the tree is rebuilt only for inputs not seen before.
  if (known == decided_.end()) known = decided_.emplace(info.index, wanted(stream_pid(info.proplist))).first;
  if (!known->second) return;
  auto m = monitors_.find(info.index);
  // An input already monitored on the same sink needs nothing more; a different sink means it
  // moved.
  if (m != monitors_.end() && m->second.sink == info.sink) return;

  struct Pending {
    AppSource* src;
    uint32_t input;
  };
  auto on_sink = [](pa_context*, const pa_sink_info* sink, int eol, void* data) {
    auto* p = static_cast<Pending*>(data);
    if (eol == 0 && sink && sink->monitor_source_name && !p->src->stopped_) {
      p->src->attach(p->input, sink->index, sink->monitor_source_name);
    }
    if (eol != 0) delete p;
  };
  // Heap-allocated because the sink query answers after consider returns; the callback frees it on
  // its closing call, or it is freed here when no operation was made.
  auto* pending = new Pending{this, info.index};
  pa_operation* op = pa_context_get_sink_info_by_index(conn_.ctx(), info.sink, on_sink, pending);
  if (op) {
    pa_operation_unref(op);
  } else {
    delete pending;
  }
}

void AppSource::attach(uint32_t input, uint32_t sink, const std::string& monitor_source) {
  // A remove event that came while the sink lookup was pending erased the verdict, so nothing is
  // attached.
  if (!decided_.contains(input)) return;  // went away meanwhile
  auto old = monitors_.find(input);
  if (old != monitors_.end() && old->second.sink == sink && !old->second.lane->dead()) return;
  auto lane = std::make_unique<RecordLane>(mixer_);
  if (!lane->open(conn_.ctx(), monitor_source, input)) return;
  // Assigning destroys any old lane; when open fails, the new lane is destroyed on return and any
  // old entry stays.
  monitors_[input] = Monitor{sink, std::move(lane)};
}

}  // namespace vorlek::audio
