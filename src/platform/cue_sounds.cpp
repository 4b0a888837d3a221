/*
 * Synthesises named sound cues into complete WAV images in memory and hands them to the sound
 * player. cue_notes maps a cue name to its notes; cue_wav_bytes renders each note as three
 * decaying partials into one buffer, adds a feedback echo, then writes a 44-byte header and 16-bit
 * samples. play_ui_sound reads the settings from the app context and calls make_cue_wav.
 */
#include "platform/cue_sounds.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>

#include "core/ctx.h"
#include "platform/sound_player.h"

namespace vorlek {
namespace {

constexpr int kRate = 44100;
constexpr std::size_t kSamples = 52920;  // 1.2 s
constexpr std::size_t kEchoDelay = 3969;  // 90 ms
constexpr double kAttack = 0.006;

struct Note {
  double freq;
  double start;
  double decay;
  double level;
};
struct Partial {
  double mult;
  double weight;
};
constexpr Partial kPartials[] = {{1, 1}, {2.01, 0.28}, {3, 0.08}};

std::span<const Note> cue_notes(std::string_view cue) {
  static constexpr Note ok[] = {{1975.5, 0, 0.35, 0.5}};
  static constexpr Note err[] = {{392, 0, 0.7, 1}, {311, 0.13, 0.7, 1}};
  static constexpr Note clip[] = {{1318.5, 0, 0.7, 1}, {1975.5, 0.075, 0.7, 1}};
  static constexpr Note shot[] = {{2093, 0, 0.7, 1}};
  static constexpr Note rec_start[] = {{880, 0, 0.7, 1}, {1318.5, 0.11, 0.7, 1}};
  static constexpr Note rec_stop[] = {{1318.5, 0, 0.7, 1}, {880, 0.11, 0.7, 1}};
  if (cue == "ok") return ok;
  if (cue == "err") return err;
  if (cue == "clip") return clip;
  if (cue == "shot") return shot;
  if (cue == "recStart") return rec_start;
  if (cue == "recStop") return rec_stop;
  return {};
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_tag(std::vector<std::uint8_t>& out, const char* tag) { out.insert(out.end(), tag, tag + 4); }

}  // namespace

std::optional<std::vector<std::uint8_t>> cue_wav_bytes(std::string_view cue, double volume) {
  std::span<const Note> notes = cue_notes(cue);
  // The negated test also rejects a NaN volume, which compares false against 0.
  if (notes.empty() || !(volume > 0)) return std::nullopt;

  std::vector<double> mix(kSamples, 0.0);
  for (const Note& n : notes) {
    // Each note starts 10 ms in; a start of 0.13 s lands on sample (0.14 × 44100) = 6174.
    const std::size_t first = static_cast<std::size_t>((n.start + 0.01) * kRate);
    for (const Partial& p : kPartials) {
      // Higher partials die faster: with a decay of 0.7, the 2.01 partial lasts about 0.348 s, so
      // its tau is about 0.05 s.
      const double length = n.decay / p.mult;
      const std::size_t count = static_cast<std::size_t>((length + 0.05) * kRate);
      const double tau = length / 6.9;  // about -60 dB after `length`
      // Rendering runs 50 ms past `length` but stops at the buffer's end, so late or long notes
      // are cut off.
      for (std::size_t j = 0; j < count && first + j < kSamples; ++j) {
        const double s = static_cast<double>(j) / kRate;
        // A 6 ms linear ramp up to full level before the exponential decay avoids a click at the
        // start.
        const double env = s < kAttack ? n.level * p.weight * s / kAttack
                                       : n.level * p.weight * std::exp(-(s - kAttack) / tau);
        mix[first + j] += std::sin(2.0 * M_PI * n.freq * p.mult * s) * env;
      }
    }
  }
  // Runs forward over samples that already carry echo, so the echo repeats.
  for (std::size_t i = kEchoDelay; i < kSamples; ++i) mix[i] += 0.18 * mix[i - kEchoDelay];

  // Volume is capped at 1. The 0.22 factor leaves headroom for overlapping notes and the echo,
  // whose repeats fall to 0.18, then 0.0324, and so on.
  const double gain = std::min(volume, 1.0) * 0.22 * 32767.0;
  // 52920 samples × 2 bytes = 105840 data bytes; the RIFF size field is 36 + 105840 = 105876.
  const std::uint32_t data_bytes = static_cast<std::uint32_t>(kSamples * 2);
  std::vector<std::uint8_t> wav;
  wav.reserve(44 + data_bytes);
  put_tag(wav, "RIFF");
  put_u32(wav, 36 + data_bytes);
  put_tag(wav, "WAVE");
  put_tag(wav, "fmt ");
  put_u32(wav, 16);
  put_u16(wav, 1);  // PCM
  put_u16(wav, 1);  // mono
  put_u32(wav, kRate);
  put_u32(wav, kRate * 2);
  put_u16(wav, 2);
  put_u16(wav, 16);
  put_tag(wav, "data");
  put_u32(wav, data_bytes);
  for (double x : mix) {
    // Clamping keeps any peak that the gain still overshoots within the 16-bit range.
    const double scaled = std::clamp(x * gain, -32767.0, 32767.0);
    // Going through int16 turns a negative sample into its two's-complement bit pattern, which
    // put_u16 writes little-endian.
    put_u16(wav, static_cast<std::uint16_t>(static_cast<std::int16_t>(scaled)));
  }
  return wav;
}

void make_cue_wav(std::string_view cue, double volume) {
  std::optional<std::vector<std::uint8_t>> wav = cue_wav_bytes(cue, volume);
  if (wav) platform::play_wav(std::move(*wav));
}

void play_ui_sound(std::string_view cue) {
  std::shared_ptr<AppCtx> ctx = try_app_ctx();
  if (!ctx || !ctx->store || !ctx->store->get_bool("clipSound")) return;
  make_cue_wav(cue, ctx->store->get_f64("soundVolume", 0.7));
}

}  // namespace vorlek
