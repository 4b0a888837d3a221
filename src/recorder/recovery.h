// Keeping the buffer running: the watchdog of one buffer process, the
// handling of a failure (one recovery step, a notice, a restart), and the
// reset and restart the channels and settings ask for.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "recorder/buffer.h"
#include "recorder/capture_services.h"
#include "recorder/recorder.h"

namespace vorlek {

// Thread body, one per committed buffer process. Ends when the generation
// moves on or the state leaves "buffering"; hands an ended process to
// handle_recorder_failure.
void buffer_watchdog(std::shared_ptr<Recorder> rec, std::uint64_t generation, std::shared_ptr<StderrTail> stderr_tail,
                     std::optional<std::string> game_exe, PixelSize watched, std::filesystem::path session_dir);

// One failure: records it, steps the recovery level up, tears the buffer
// down, and asks for a restart (RestartBuffer). In the quiet period it only
// sets the state "off".
void handle_recorder_failure(Recorder& rec, const std::string& reason, const std::string& error_text);

// Clears every recovery measure; sends nothing.
void reset_recorder_fallbacks(Recorder& rec);

// stop, 1.2 s, start; a second request while one runs is dropped.
void restart_recorder_now(Recorder& rec);

}  // namespace vorlek
