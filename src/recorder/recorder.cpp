/*
 * The recorder's small shared entry points: construction, reads of the state, the "rec:status"
 * snapshot, the close flag and event delivery. Every read here takes state_mu once, so the values
 * it returns come from a single moment of the state. close_recorder sets `closed` under that same
 * lock, while ignored_after_close reads it without the lock.
 */
#include "recorder/recorder.h"

#include "core/log.h"
#include "core/store.h"
#include "recorder/capture_services.h"

namespace vorlek {

Recorder::Recorder(std::shared_ptr<SettingsStore> settings_store, std::shared_ptr<CaptureServices> capture_services)
    : settings(std::move(settings_store)), services(std::move(capture_services)) {}

std::string recorder_state_name(Recorder& rec) {
  std::lock_guard<std::mutex> g(rec.state_mu);
  return rec.state.state;
}

bool is_long_recording(Recorder& rec) {
  std::lock_guard<std::mutex> g(rec.state_mu);
  return rec.state.long_recording != nullptr;
}

json recorder_status(Recorder& rec) {
  // Turns an empty optional into JSON null, so every key is present whether or not its value is.
  auto opt_text = [](const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); };
  std::lock_guard<std::mutex> g(rec.state_mu);
  const RecorderState& s = rec.state;
  json tracks = json::array();
  for (const auto& t : s.tracks) tracks.push_back(t.label);
  json disabled = json::array();
  for (const auto& key : s.disabled_audio) disabled.push_back(key);  // std::set: byte order
  json status = json::object();
  status["state"] = s.state;
  status["error"] = opt_text(s.error);
  // The object is built under one hold of state_mu, so "recording" and "recordingSince" always
  // agree, and "bufferSince" is a number exactly when "state" is "buffering".
  status["mode"] = "encode";
  status["recording"] = s.long_recording != nullptr;
  status["recordingSince"] = s.long_recording ? json(s.long_recording->started_ms) : json(nullptr);
  // The settings store is read while state_mu is held, which is the lock order the Recorder
  // declares: state_mu first, then the settings store's lock.
  status["clipSeconds"] = rec.settings ? rec.settings->get("clipSeconds") : json(nullptr);
  status["kbps"] = s.kbps;
  status["game"] = opt_text(s.game);
  status["bufferSince"] = s.state == "buffering" ? json(s.started_at_ms) : json(nullptr);
  status["tracks"] = std::move(tracks);
  status["perApp"] = s.per_app_audio;
  status["camera"] = s.camera_on;
  status["cameraMsg"] = opt_text(s.camera_msg);
  status["degraded"] = s.fallback_level;
  status["disabled"] = std::move(disabled);
  status["lastError"] = opt_text(s.last_error);
  status["gpu"] = s.gpu_path;
  status["source"] = s.window_active ? "window" : "screen";
  return status;
}

void close_recorder(Recorder& rec) {
  // Under the state lock, so a start that commits under it sees the close.
  std::lock_guard<std::mutex> g(rec.state_mu);
  rec.closed.store(true);
}

bool ignored_after_close(Recorder& rec, std::string_view what) {
  // A read without the lock. Once close_recorder has stored true nothing here clears it, so a
  // caller that gets true keeps getting true.
  if (!rec.closed.load()) return false;
  log_info("[recorder] afsluiten: {} genegeerd", what);
  return true;
}

// The event is delivered on the calling thread, so a caller holding state_mu would call into the
// hook with the lock still taken.
void recorder_emit(Recorder& rec, const RecorderEvent& event) { rec.recorder_hook.report(event); }

}  // namespace vorlek
