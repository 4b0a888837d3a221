// What the capture pump reads from: one record stream on a device (a
// microphone or an output's monitor), or one monitor stream per playback
// stream of a process tree (or of everything but it), mixed into one.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mixer.h"
#include "pulse.h"

namespace vorlek::audio {

class Source {
 public:
  virtual ~Source() = default;
  // False when capture cannot start.
  virtual bool start() = 0;
  // Waits at most timeout_ms for sound, then handles what arrived.
  virtual void wait(int timeout_ms) = 0;
  // Appends the captured frames that are complete to the backlog.
  virtual void drain(std::vector<uint8_t>& backlog) = 0;
  virtual void stop() = 0;
};

// One record stream feeding one mixer lane.
class RecordLane {
 public:
  explicit RecordLane(Mixer& mixer);
  ~RecordLane();
  RecordLane(const RecordLane&) = delete;
  RecordLane& operator=(const RecordLane&) = delete;

  // Connects to the source; monitor_input limits it to that playback stream.
  bool open(pa_context* ctx, const std::string& source, uint32_t monitor_input = PA_INVALID_INDEX);
  pa_stream_state_t state() const;
  bool dead() const;

 private:
  static void on_read(pa_stream* s, size_t, void* self);
  Mixer& mixer_;
  int lane_ = 0;
  pa_stream* stream_ = nullptr;
};

class DeviceSource : public Source {
 public:
  DeviceSource(PulseConn& conn, std::string source) : conn_(conn), source_(std::move(source)) {}
  bool start() override;
  void wait(int timeout_ms) override { conn_.iterate(timeout_ms); }
  void drain(std::vector<uint8_t>& backlog) override { mixer_.take(backlog); }
  void stop() override { lane_.reset(); }

 private:
  PulseConn& conn_;
  std::string source_;
  Mixer mixer_;
  std::unique_ptr<RecordLane> lane_;
};

enum class PL_MODE { include = 0, exclude = 1 };

// Follows the server's playback streams: a stream of a wanted process gets a
// monitor stream when it appears (or moves to another output) and loses it
// when it goes.
class AppSource : public Source {
 public:
  AppSource(PulseConn& conn, uint32_t target, PL_MODE mode) : conn_(conn), target_(target), mode_(mode) {}
  ~AppSource() override;
  bool start() override;
  void wait(int timeout_ms) override;
  void drain(std::vector<uint8_t>& backlog) override { mixer_.take(backlog); }
  void stop() override;

 private:
  struct Monitor {
    uint32_t sink = PA_INVALID_INDEX;
    std::unique_ptr<RecordLane> lane;
  };
  static void on_event(pa_context* c, pa_subscription_event_type_t t, uint32_t index, void* self);
  static void on_input(pa_context* c, const pa_sink_input_info* info, int eol, void* self);
  void consider(const pa_sink_input_info& info);
  bool wanted(uint32_t pid);
  void attach(uint32_t input, uint32_t sink, const std::string& monitor_source);

  PulseConn& conn_;
  uint32_t target_;
  PL_MODE mode_;
  Mixer mixer_;
  std::map<uint32_t, bool> decided_;     // playback stream -> capture it or not
  std::map<uint32_t, Monitor> monitors_;  // playback stream -> its monitor
  bool stopped_ = false;
};

}  // namespace vorlek::audio
