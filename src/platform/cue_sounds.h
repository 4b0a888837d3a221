// Short sound cues that confirm an action to a player in a full-screen game.
// Each cue is synthesised on the spot into a 16-bit mono 44.1 kHz WAV image
// (105,884 bytes) and played through the sound player; a new cue cuts off the
// one playing.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace vorlek {

// The cues: "ok", "err", "clip", "shot", "recStart", "recStop" (exact,
// case-sensitive). nullopt for another name or a volume of 0 or less; the
// volume counts up to 1.
std::optional<std::vector<std::uint8_t>> cue_wav_bytes(std::string_view cue, double volume);

// Synthesises the cue and starts playing it; returns at once. Nothing for an
// unknown cue or a volume of 0 or less.
void make_cue_wav(std::string_view cue, double volume);

// What the actions call: plays the cue at `soundVolume` (fallback 0.7) when
// `clipSound` is on. Nothing before the context is published.
void play_ui_sound(std::string_view cue);

}  // namespace vorlek
