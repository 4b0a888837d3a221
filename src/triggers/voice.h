// Voice commands: with `voiceClip` on, a recogniser helper (vorlek-voice)
// listens to the default microphone for the phrase `voicePhrase` and writes
// one line per event (LOAD, INFO:, OK:, ERR:, HIT:). Three threads per
// listener read its output and error streams and watch its start; a heard
// phrase calls the voice-command hook, every change of the situation the
// voice-state hook with a Dutch status text.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/hook_slot.h"
#include "core/store.h"
#include "core/thread_group.h"
#include "platform/process.h"

namespace vorlek {

struct VoiceListenerRun;  // one started process and its threads

struct VoiceState {
  explicit VoiceState(std::shared_ptr<SettingsStore> settings);

  const std::shared_ptr<SettingsStore> settings;
  HookSlot<> voice_command_hook;
  HookSlot<const std::string&> voice_state_hook;

  // Starts and stops one at a time: two overlapping restarts must not leave
  // a listener behind that nobody stops.
  std::mutex start_mu;
  std::mutex listener_mu;  // guards `listener`
  std::shared_ptr<VoiceListenerRun> listener;

  std::mutex hit_mu;
  std::optional<std::chrono::steady_clock::time_point> last_hit;

  // The recogniser's command line for a phrase; tests put a scripted helper
  // here. Default: vorlek-voice from the helper folder, VORLEK_PHRASE set.
  std::function<platform::SpawnOptions(const std::string& phrase)> command;
  std::chrono::milliseconds watchdog_delay{25000};

  // The listener's readers and watchdog. Last, so it is joined before the
  // rest goes; its stop ends the recogniser, which ends the readers.
  ThreadGroup threads{"voice"};
};

// The phrase as the recogniser gets it: the setting's text ("clip dat" when
// it is empty), trimmed, lower case.
std::string voice_phrase(const std::string& setting);

// One trimmed output line of the recogniser.
enum class VoiceLineKind { load = 1, info, ok, err, hit, other };
struct VoiceLine {
  VoiceLineKind kind = VoiceLineKind::other;
  std::string rest;  // after the "XXX:" prefix
};
VoiceLine classify_voice_line(std::string_view trimmed);

// Status texts.
inline constexpr const char* kVoiceOff = "Uit";
inline constexpr const char* kVoiceStarting = "Starten…";
inline constexpr const char* kVoiceLoading = "Spraakherkenning laden…";
inline constexpr const char* kVoiceStartFailed = "Kon spraakherkenning niet starten";
inline constexpr const char* kVoiceEndedEarly = "Spraakherkenning kon niet starten (details in het logbestand)";
inline constexpr const char* kVoiceNoAnswer =
    "Spraakherkenning reageert niet. Staat je microfoon aan en niet gedempt in de geluidsinstellingen?";

// Stops a running listener and, with `voiceClip` on, starts one for the
// phrase. Safe to call from several threads at once.
void restart_voice_listener(VoiceState& voice);
// Ends the listener's process and waits for it; then status "Uit".
void stop_voice_listener(VoiceState& voice);
void set_voice_state(VoiceState& voice, const std::string& text);

}  // namespace vorlek
