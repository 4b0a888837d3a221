/*
 * Plays one WAV cue at a time through the PulseAudio simple API on a single background thread.
 * play_wav and stop_sound raise a shared generation counter under the mutex. play_wav also stores
 * the image as pending, replacing one not yet started, and wakes the thread. The thread takes the
 * pending image with the generation of that moment and writes it in 10 ms periods. Before each
 * period it checks whether the generation changed or quitting began, and if so it flushes instead
 * of draining.
 */
#include "platform/sound_player.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "core/log.h"
#include "core/thread_group.h"

namespace vorlek::platform {
namespace {

// data points into the WAV vector and is valid only while that vector lives.
struct Pcm {
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  const std::uint8_t* data = nullptr;
  std::size_t bytes = 0;
};

std::uint32_t u32_at(const std::uint8_t* p) {
  // Little-endian; p[3] is widened first so the shift by 24 does not overflow int.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint16_t u16_at(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

// The PCM 16-bit stream of a RIFF/WAVE image; nullopt for anything else.
std::optional<Pcm> parse_wav(const std::vector<std::uint8_t>& wav) {
  if (wav.size() < 12 || std::memcmp(wav.data(), "RIFF", 4) != 0 || std::memcmp(wav.data() + 8, "WAVE", 4) != 0) {
    return std::nullopt;
  }
  Pcm pcm;
  bool have_fmt = false;
  std::size_t pos = 12;
  while (pos + 8 <= wav.size()) {
    const std::uint8_t* chunk = wav.data() + pos;
    // A declared size beyond the end is clamped, so a truncated file still yields what it holds.
    std::size_t size = u32_at(chunk + 4);
    std::size_t body = pos + 8;
    if (size > wav.size() - body) size = wav.size() - body;
    if (std::memcmp(chunk, "fmt ", 4) == 0 && size >= 16) {
      // Format tag 1 (integer PCM) and 16 bits per sample are required; any other format rejects
      // the whole file.
      if (u16_at(wav.data() + body) != 1 || u16_at(wav.data() + body + 14) != 16) return std::nullopt;
      pcm.channels = u16_at(wav.data() + body + 2);
      pcm.rate = u32_at(wav.data() + body + 4);
      have_fmt = true;
    } else if (std::memcmp(chunk, "data", 4) == 0 && have_fmt) {
      pcm.data = wav.data() + body;
      // Rounded down to whole frames: stereo has 4-byte frames, so a 1001-byte body plays 1000
      // bytes.
      pcm.bytes = size - size % (2u * pcm.channels);
      if (pcm.channels == 0 || pcm.channels > 8 || pcm.rate == 0) return std::nullopt;
      return pcm;
    }
    // Chunks are padded to an even length: a 7-byte chunk is followed by one pad byte.
    pos = body + size + (size & 1);
  }
  return std::nullopt;
}

struct Player {
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<const std::vector<std::uint8_t>> pending;
  std::uint64_t generation = 0;  // raised by every play and stop
  // A connection failure is logged only once per process.
  bool warned = false;
  bool stopping = false;  // quitting: what plays is cut off, nothing new starts
  ThreadGroup thread{"sound"};

  void run() {
    for (;;) {
      std::shared_ptr<const std::vector<std::uint8_t>> image;
      std::uint64_t gen = 0;
      {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return pending != nullptr || stopping; });
        if (stopping) return;
        image = std::move(pending);
        pending.reset();
        // The generation is read together with the image; any later play_wav or stop_sound makes
        // superseded(gen) true for this cue.
        gen = generation;
      }
      try {
        play(*image, gen);
      } catch (...) {
      }
    }
  }

  bool superseded(std::uint64_t gen) {
    std::lock_guard<std::mutex> g(mu);
    return generation != gen || stopping;
  }

  void play(const std::vector<std::uint8_t>& wav, std::uint64_t gen) {
    std::optional<Pcm> pcm = parse_wav(wav);
    if (!pcm) return;
    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_S16LE;
    spec.rate = pcm->rate;
    spec.channels = static_cast<std::uint8_t>(pcm->channels);
    const std::size_t frame = 2u * pcm->channels;
    // Example: 44100 Hz stereo gives 4 × 441 = 1764 bytes per period.
    const std::size_t period = frame * (pcm->rate / 100);  // 10 ms
    // A short server buffer, so a newer cue cuts in within a few periods.
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    // A target of four periods (about 40 ms) keeps little audio queued; -1 leaves the other values
    // to the server.
    attr.tlength = static_cast<std::uint32_t>(period * 4);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    int error = 0;
    pa_simple* s = pa_simple_new(nullptr, "Vorlek", PA_STREAM_PLAYBACK, nullptr, "cue", &spec, nullptr, &attr, &error);
    if (!s) {
      std::lock_guard<std::mutex> g(mu);
      if (!warned) log_warn("[geluid] afspelen niet gelukt: {}", pa_strerror(error));
      warned = true;
      return;
    }
    bool cut = false;
    for (std::size_t pos = 0; pos < pcm->bytes; pos += period) {
      // Checked once per period, so a newer cue or a stop cuts in after at most one blocking write
      // plus the queued audio.
      if (superseded(gen)) {
        cut = true;
        break;
      }
      std::size_t n = std::min(period, pcm->bytes - pos);
      if (pa_simple_write(s, pcm->data + pos, n, &error) < 0) break;
    }
    if (cut) {
      // Flush drops the queued audio so a cut is immediate; drain waits until everything written
      // has played.
      pa_simple_flush(s, &error);
    } else {
      pa_simple_drain(s, &error);
    }
    pa_simple_free(s);
  }
};

Player& player() {
  // Created on the first play_wav or stop_sound; the static initialisation runs once even with
  // concurrent callers.
  static Player* p = [] {
    auto* created = new Player();  // lives as long as the process; quitting stops its thread
    created->thread.on_stop([created] {
      {
        std::lock_guard<std::mutex> g(created->mu);
        created->stopping = true;
      }
      created->cv.notify_all();
    });
    created->thread.start([created] { created->run(); });
    return created;
  }();
  return *p;
}

}  // namespace

void play_wav(std::vector<std::uint8_t> wav) {
  Player& p = player();
  auto image = std::make_shared<const std::vector<std::uint8_t>>(std::move(wav));
  {
    std::lock_guard<std::mutex> g(p.mu);
    // A raised generation makes the cue that is playing stop at its next period, even before the
    // thread takes the new image.
    ++p.generation;
    p.pending = std::move(image);
  }
  p.cv.notify_all();
}

void stop_sound() {
  Player& p = player();
  // No notify is needed: nothing is pending, and a playing cue notices the new generation by
  // itself.
  std::lock_guard<std::mutex> g(p.mu);
  ++p.generation;
  p.pending.reset();
}

}  // namespace vorlek::platform
