// Plays in-memory WAV images through PulseAudio on one player thread. A new
// image stops the one playing, so cues never pile up.
#pragma once

#include <cstdint>
#include <vector>

namespace vorlek::platform {

// Queues the image (RIFF/WAVE, PCM 16-bit) and returns at once. What is
// playing stops at the next period. An image the player cannot read, or a
// missing sound server, plays nothing (logged once per failure kind).
void play_wav(std::vector<std::uint8_t> wav);

// Stops what is playing (if anything).
void stop_sound();

}  // namespace vorlek::platform
