// Audio sources of the replay buffer and the bridge that carries their sound
// into the buffer's FFmpeg. Each source runs one vorlek-audio whose raw PCM
// (s16le, 48 kHz, stereo) is relayed, unchanged, into a Unix socket in a
// private folder. Only the buffer's own FFmpeg may take the stream: the
// connection's peer process is checked, so no other local program can listen
// in on a source (the microphone included).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "recorder/recorder.h"

namespace vorlek {

// One audio input of the buffer.
struct AudioSource {
  std::string key;    // "system", "all", "game", "discord", "app:<exe>" or "mic"
  std::string label;  // "Systeem", "Geluid", "Game", "Discord", the app's name, "Microfoon"
  std::vector<std::string> helper_args;  // vorlek-audio's arguments
  bool operator==(const AudioSource&) const = default;
};

// The sources for a buffer start, in track order: "game", "system" or "all"
// (at most one of them), "discord", the "app:" sources in `extraApps` order,
// "mic". `settings` is the start's settings copy; per-application sources
// only when `per_app`. A configured microphone that `microphones` (the
// list_microphones form) does not list falls back to the default one.
std::vector<AudioSource> audio_capture_args(const json& settings, const std::optional<std::string>& game_exe,
                                            bool per_app);
std::vector<AudioSource> audio_capture_args(const json& settings, const std::optional<std::string>& game_exe,
                                            bool per_app, const std::function<json()>& microphones);

struct AudioRelayState;

// One running source: its vorlek-audio and the relay into the socket.
// Sound produced before FFmpeg connected is dropped, so the track starts
// live; when vorlek-audio ends by itself the track goes on as silence at the
// stream's rate until the source is stopped. Destroying the handle stops it.
class AudioHelperProcess : public AudioHelper {
 public:
  explicit AudioHelperProcess(std::shared_ptr<AudioRelayState> state);
  ~AudioHelperProcess() override;
  AudioHelperProcess(const AudioHelperProcess&) = delete;
  AudioHelperProcess& operator=(const AudioHelperProcess&) = delete;

  const std::string& key() const;
  const std::string& label() const;
  // FFmpeg's input for this source ("unix:<socket path>").
  const std::string& input_url() const override;
  // The one process whose connection is taken (the buffer's FFmpeg). A
  // connection that comes before this is called waits for it; one from any
  // other process is closed and the source goes on listening.
  void allow_peer(pid_t pid) override;
  // FFmpeg's connection has been accepted (never cleared).
  bool connected() const;

  const std::shared_ptr<AudioRelayState>& state() const { return state_; }

 private:
  std::shared_ptr<AudioRelayState> state_;
};

// Starts the source with vorlek-audio from the helper folder; the error is
// the listening socket's. A missing program gives a silent track.
Result<std::unique_ptr<AudioHelperProcess>> start_audio_helper(const AudioSource& source);
// The same with the program given (none: silence only).
Result<std::unique_ptr<AudioHelperProcess>> start_audio_helper_with(
    const AudioSource& source, const std::optional<std::filesystem::path>& program);
// Stops the source: its vorlek-audio is ended and reaped, the relay ends.
// Safe to call more than once and while the source is still starting.
void stop_audio_helper(AudioHelperProcess& helper);

// vorlek-audio in the helper folder, if it is there.
std::optional<std::filesystem::path> audio_helper_program();

// One short run of vorlek-audio with one argument: its standard output, or
// "geen helper", the start's error, "time-out" (after 6 s) or "code N".
Result<std::string> run_audio_helper(std::string_view argument);
Result<std::string> run_audio_helper_with(const std::optional<std::filesystem::path>& program,
                                          std::string_view argument);

// Whether per-application capture works ("--probe" answers "ok"). Asked once
// per process; every later call gets the same answer.
bool audio_helper_available();

// The pages' list of programs playing sound: [{"name", "active"}], one entry
// per name (active when any of its streams is), active ones first, then by
// name. Our own process and system services are left out.
json list_audio_apps();
json audio_apps_from_listing(std::string_view listing);

// The microphones: [{"id", "name", "default"}] in the helper's order.
json list_microphones();
json microphones_from_listing(std::string_view listing);
// One listing line as a JSON value; none when it is not JSON.
std::optional<json> parse_mic_line(std::string_view line);

class ChannelTable;
// "audio:apps", "audio:available" and "settings:devices".
void register_audio_channels(ChannelTable& table);

}  // namespace vorlek
